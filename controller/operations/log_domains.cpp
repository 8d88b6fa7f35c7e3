/*
 * Prepares DNS statistics and tunnelling reports for logging. MergeLogDomains walks the holder's
 * items, finds or appends a group per exact process path, and lets MergeDomainCounts add each
 * domain's failed count to the group's total and to a per-name entry. A new group's image MD5 is
 * computed once by GroupImageMd5, which prefers the file record found through FindFileRecordByPath
 * and falls back to hashing the file. Tunnelling items get their MD5s hashed straight from their
 * paths, and their process paths are canonicalized with a user token.
 */
#include "controller/operations/log_domains.h"

#include <array>
#include <bit>
#include <cstring>

#include "controller/operations/operation_services.h"
#include "controller/util/files/account_names.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {

namespace {

// The record key of a file identity: its words little-endian, in order.
std::array<uint8_t, 16> FileIdentityKey(const FileUid& uid) {
  // Word n fills bytes 4n to 4n+3, low byte first; for example, a word 0x0A0B0C0D fills key[0] to
  // key[3] with 0x0D, 0x0C, 0x0B, 0x0A.
  std::array<uint8_t, 16> key{};
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t shift = 0; shift < 4; ++shift) key[word * 4 + shift] = static_cast<uint8_t>(uid[word] >> (8 * shift));
  }
  return key;
}

bool IsZeroMd5(const std::array<uint8_t, 16>& md5) {
  for (const uint8_t byte : md5) {
    if (byte != 0) return false;
  }
  return true;
}

// The image MD5 the records know, else hashed from the file (zero when
// nothing could be read).
std::array<uint8_t, 16> GroupImageMd5(std::u16string_view path) {
  OperationServices& services = TheOperationServices();
  std::array<uint8_t, 16> md5{};
  FileRecord* record = nullptr;
  // The record's reference is released as soon as its MD5 has been copied.
  if (FindFileRecordByPath(path, &record) >= 0 && record != nullptr) {
    md5 = services.FileRecordMd5(record);
    services.ReleaseFileRecord(record, 0);
  }
  // An all-zero MD5 from the record, or having no record, means the file itself is hashed.
  if (IsZeroMd5(md5)) {
    md5.fill(0);
    services.ComputeFileHashes(path, md5.data(), nullptr, nullptr, nullptr, false);
  }
  return md5;
}

}  // namespace

int32_t FindFileRecordByPath(std::u16string_view path, FileRecord** out) {
  *out = nullptr;
  // The identity is computed without a process token; a negative status is passed back with *out
  // still null.
  FileUid uid{};
  const uint32_t status = ComputeFileUid(nullptr, path, uid);
  if (static_cast<int32_t>(status) < 0) return static_cast<int32_t>(status);
  uint8_t found = 0;
  return TheOperationServices().FindOrCreateFileRecord(FileIdentityKey(uid), out, 0, &found);
}

void MergeDomainCounts(DnsLogGroup& group, const std::vector<std::shared_ptr<CDomainItem>>& domains) {
  for (const std::shared_ptr<CDomainItem>& domain : domains) {
    if (domain == nullptr) continue;
    // The total grows by every domain's count, duplicates included; for example, domains a:2 and
    // a:3 give entry a a count of 5 and add 5 to the total.
    group.totalCount += domain->failed;
    std::shared_ptr<CLogDomain> kept;
    for (const std::shared_ptr<CLogDomain>& candidate : group.domains) {
      // Names match exactly; an unmatched name gets a new entry holding its count.
      if (candidate->name == domain->domainName) {
        kept = candidate;
        break;
      }
    }
    if (kept != nullptr) {
      kept->count += domain->failed;
    } else {
      group.domains.push_back(std::make_shared<CLogDomain>(CLogDomain{domain->domainName, domain->failed}));
    }
  }
}

void MergeLogDomains(const CDNSStatistics& holder) {
  for (const std::shared_ptr<CDNSItem>& item : holder.items) {
    if (item == nullptr) continue;
    // Grouped by the process path as it stands (no case folding).
    DnsLogGroup* group = nullptr;
    for (DnsLogGroup& candidate : holder.groups) {
      // The first item of a path fixes the group's process key and user; later items with the same
      // path but another process merge into that group.
      if (candidate.processPath == item->processPath) {
        group = &candidate;
        break;
      }
    }
    if (group == nullptr) {
      DnsLogGroup made;
      made.processKey = item->processId;
      made.userName = item->userName;
      made.processPath = item->processPath;
      made.imageMd5 = GroupImageMd5(item->processPath);
      holder.groups.push_back(std::move(made));
      group = &holder.groups.back();
    }
    MergeDomainCounts(*group, item->domains);
  }
}

void FillTunnelingItemMd5s(const CDNSTunnelingReport& holder) {
  for (const std::unique_ptr<CProcessTunnelingItem>& item : holder.items) {
    if (item == nullptr) continue;
    item->imageMd5.fill(0);
    TheOperationServices().ComputeFileHashes(item->processPath, item->imageMd5.data(), nullptr, nullptr, nullptr,
                                             false);
  }
}

std::u16string GetTunnelingItemProcessPath(const CProcessTunnelingItem& item) {
  if (item.processPath.empty() || item.processPath == u"\n") return u"0|UNKNOWN";
  CCanonizer* canonizer = TheCanonizer();
  if (canonizer == nullptr) return u"0|UNKNOWN";
  Os::HANDLE token = canonizer->GetUserToken(item.userName);
  Os::HANDLE opened = nullptr;
  if (token == nullptr) {
    opened = OpenProcessImpersonationToken(item.processId);
    token = opened;
  }
  std::u16string canonical = canonizer->CanonicalizeForProcess(item.processPath, token, item.userName, item.processId);
  if (opened != nullptr) Os::CloseHandle(opened);
  return canonical;
}

}  // namespace Vexo::Controller
