// Small steps the registry, network, session and report acts share: the
// record state the behaviour log line reports, the local-address test of
// the remote-login tracking and the pseudo files of reporting features.
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;

// The log state taken from the operation's records: its own file record
// when it prefers one and has it, else the object file record, else 0.
void TakeRecordLogState(COperationInfoBase& operation);

// Whether an address text is a loopback, link-local or private address
// (IPv4 or IPv6); a text that is no address counts as local.
bool IsLocalNetworkAddress(std::u16string_view address);

// A reporting feature as a file: its pseudo path and the fixed substitute
// MD5, BLAKE2s and SHA-256 texts the lines carry as its identity (the
// hashes of the pseudo path's UTF-16 text, fixed here). A hash the feature
// does not give is empty.
struct PseudoFile {
  std::u16string_view path;
  std::u16string_view md5;
  std::u16string_view blake2s;
  std::u16string_view sha256;
};

// The current time in seconds since 1970 (the process clock).
int64_t ActUnixSeconds();

}  // namespace Vexo::Controller
