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

// Whether an address text is a private or link-local address: IPv4
// 10/8, 172.16/12, 192.168/16 and 169.254/16; IPv6 unique-local, link-local
// and above, multicast of the narrower scopes and the discard prefix 100::/64
// (loopback addresses are not local). A text that is no address is not
// local, and with `countLocalToo` no address is.
bool IsLocalNetworkAddressText(std::u16string_view address, bool countLocalToo);
// The same with the network-attack tracker's setting (no tracker: off).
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
