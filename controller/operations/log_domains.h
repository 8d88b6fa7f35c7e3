// The preparation of a DNS operation's lines: the raw DNS items folded into
// one group per process image (per-domain counts of failed resolutions and
// the image's MD5), the image MD5 of every DNS-tunnelling item, and the
// canonical process path of a tunnelling item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "controller/events/dns_records.h"

namespace Vexo::Controller {

struct FileRecord;

// The file record of a path (made when absent), by the file's identity
// without a token: 0 and a record whose reference the caller releases, or
// the negative status of the identity or of the tables.
int32_t FindFileRecordByPath(std::u16string_view path, FileRecord** out);

// Folds the holder's items into its groups (adds to groups made before).
void MergeLogDomains(const CDNSStatistics& holder);
// Adds one item's domains to a group.
void MergeDomainCounts(DnsLogGroup& group, const std::vector<std::shared_ptr<CDomainItem>>& domains);

// Fills the image MD5 of every tunnelling item.
void FillTunnelingItemMd5s(const CDNSTunnelingReport& holder);

// The canonical process path of a tunnelling item for its process's user;
// "0|UNKNOWN" for an empty path or a lone line feed.
std::u16string GetTunnelingItemProcessPath(const CProcessTunnelingItem& item);

}  // namespace Vexo::Controller
