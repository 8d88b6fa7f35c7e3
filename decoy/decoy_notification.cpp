/*
 * Reads the values of a decoy notification, decides from its operation and paths whether the
 * process is offending or a directory task is due, and serializes the evidence record.
 * ReadDecoyEvent fills a DecoyEvent, with defaults for absent values. DecideDecoyEvent judges it
 * with path tests supplied by the caller and may rewrite it. BuildDecoyEvidenceRecord then encodes
 * the possibly rewritten event as little-endian fields and items.
 */
#include "decoy/decoy_notification.h"

#include "decoy/decoy_text.h"
#include "framework/vexo_result.h"

namespace Vexo::Decoy {
namespace {

constexpr uint32_t kItemTargetPath = 0xF0000003;
constexpr uint32_t kItemImagePath = 0xF0000000;
constexpr uint32_t kItemRemoteAddress = 0xF000003D;
constexpr uint32_t kItemTypeText = 4;
constexpr uint32_t kItemTypeBytes = 7;
constexpr uint32_t kEndItemCode = 0xFFFFFFFD;
constexpr uint32_t kEndItemType = 14;

// A failed read or a size other than sizeof(T) gives `absent`, so a 4-byte value read as uint64_t
// counts as missing.
template <class T>
T ReadFixed(HostNotification& notification, const char16_t* name, T absent) {
  T value{};
  uint32_t size = sizeof(T);
  if (Failed(notification.ReadFixedValue(name, &value, &size)) || size != sizeof(T)) {
    return absent;
  }
  return value;
}

// Copies the bytes of any non-object value and frees the host field after every successful
// GetValue; a failed get or null data gives an empty vector.
std::vector<uint8_t> ReadBytesValue(HostNotification& notification, const char16_t* name) {
  HostValueField field{kHostValueUnset, 0, nullptr};
  if (Failed(notification.GetValue(name, &field))) {
    return {};
  }
  std::vector<uint8_t> bytes;
  if (field.data != nullptr && field.type != kHostValueObject) {
    const auto* data = static_cast<const uint8_t*>(field.data);
    bytes.assign(data, data + field.size);
  }
  notification.FreeValue(&field);
  return bytes;
}

// Little-endian: 0x12003 is written as 03 20 01 00.
void Put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

void Put64(std::vector<uint8_t>& out, uint64_t value) {
  Put32(out, static_cast<uint32_t>(value));
  Put32(out, static_cast<uint32_t>(value >> 32));
}

// An item is size, code, type, then data; the size counts the UTF-16 bytes plus the two-byte
// terminator, so "c:\a" (4 units) gives 10.
void PutTextItem(std::vector<uint8_t>& out, uint32_t code, std::u16string_view text) {
  Put32(out, static_cast<uint32_t>(text.size() * 2 + 2));
  Put32(out, code);
  Put32(out, kItemTypeText);
  for (const char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

DecoyDecision Offending(std::u16string path) { return {DecoyDecision::Kind::Offending, std::move(path)}; }

}  // namespace

const char* OperationCodeToText(uint32_t operation) {
  switch (operation) {
    case kOperationCreate:
      return "CREATE";
    case kOperationDelete:
      return "DELETE";
    case kOperationRename:
      return "RENAME";
    case kOperationModify:
      return "MODIFY";
    case kOperationInvalid:
      return "INVALID";
    default:
      return "UNKNOWN";
  }
}

// Example: "c:\x" gives "c:\" and "\\?\c:\x" gives "\\?\c:\", because the drive test looks at the
// text without the long-path prefix.
std::u16string ParentDirectory(std::u16string_view path) {
  const size_t cut = path.rfind(u'\\');
  if (cut == std::u16string_view::npos) {
    return {};
  }
  std::u16string parent(path.substr(0, cut));
  const std::u16string bare = StripLongPathPrefix(parent);
  if (bare.size() == 2 && bare[1] == u':') {
    parent.push_back(u'\\');
  }
  return parent;
}

std::u16string ReadTextValue(HostNotification& notification, const char16_t* name) {
  HostValueField field{kHostValueUnset, 0, nullptr};
  if (Failed(notification.GetValue(name, &field))) {
    return {};
  }
  std::u16string text;
  if (field.type == kHostValueText && field.data != nullptr) {
    const auto* units = static_cast<const char16_t*>(field.data);
    // field.size is taken as a count of UTF-16 units here; copying also stops at the first null.
    for (uint32_t i = 0; i < field.size && units[i] != 0; ++i) {
      text.push_back(units[i]);
    }
  }
  notification.FreeValue(&field);
  return text;
}

void SetNotificationResponse(HostNotification& notification, uint32_t response) {
  HostValueField field{kHostValueNumber32, sizeof(response), &response};
  notification.SetValue(u"Response", &field);
}

DecoyEvent ReadDecoyEvent(HostNotification& notification) {
  DecoyEvent event;
  event.tag = notification.GetTag();
  event.processId = ReadFixed<uint64_t>(notification, u"ProcessPID", 0);
  event.operation = ReadFixed<uint32_t>(notification, u"DecoyNotifId", kOperationInvalid);
  event.timestamp = ReadFixed<uint64_t>(notification, u"Timestamp", 0);
  event.threadId = ReadFixed<uint64_t>(notification, u"ThreadID", 0);
  // Lower-cased as the decoy directory set spells its paths (ASCII letters).
  event.target = ToLowerWide(ReadTextValue(notification, u"TargetPath"));
  event.path = ToLowerWide(ReadTextValue(notification, u"Path"));
  event.interceptionId = ReadFixed<uint32_t>(notification, u"InterceptionUniqueID", 0);
  event.remoteAddress = ReadBytesValue(notification, u"InterceptionRemoteIpAddress");
  event.interceptedOperation = ReadFixed<uint32_t>(notification, u"InterceptedOperation", 0);
  return event;
}

DecoyDecision DecideDecoyEvent(DecoyEvent& event, const DecisionTests& tests, RateRecords& records, uint64_t windowMs) {
  // Both directories are computed before the switch because the rename branch may replace
  // targetDir when it turns the event into a deletion.
  std::u16string targetDir = ParentDirectory(event.target);
  const std::u16string pathDir = ParentDirectory(event.path);
  switch (event.operation) {
    case kOperationModify:
      if (tests.isDecoyDirectory(targetDir) && tests.isDecoyFile(event.target) &&
          !tests.isDecoyFileIntact(event.target, event.tag)) {
        return Offending(event.target);
      }
      return {};
    case kOperationRename:
      // A decoy file renamed within its own directory to a non-decoy name is offending and is
      // reported by its old path; renames to other decoy names or to other places are ignored
      // unless they land in the recycle bin.
      if (tests.isDecoyDirectory(pathDir) && tests.isDecoyFile(event.path)) {
        if (targetDir == pathDir && !tests.isDecoyFile(event.target)) {
          return Offending(event.path);
        }
        if (!IsInRecycleBin(targetDir)) {
          return {};
        }
        // Moved into the recycle bin: the decoy file is as good as deleted.
        event.operation = kOperationDelete;
        event.target = event.path;
        targetDir = pathDir;
        break;
      }
      // Otherwise the renamed object may be a decoy directory itself; its old path goes to the
      // directory task.
      if (tests.isDecoyDirectory(event.path)) {
        return {DecoyDecision::Kind::DirectoryRenamed, event.path};
      }
      return {};
    case kOperationDelete:
    case kOperationCreate:
      break;
    default:
      return {};
  }
  if (event.operation == kOperationDelete) {
    // A deleted decoy file is judged by the deletion rate rule of records; only a path that Check
    // returns makes the event offending.
    if (tests.isDecoyDirectory(targetDir) && tests.isDecoyFile(event.target)) {
      if (auto offending = records.Check(RateKind::Deletion, event.processId, targetDir, event.timestamp, event.tag,
                                         event.target, windowMs)) {
        return Offending(std::move(*offending));
      }
      return {};
    }
    if (tests.isDecoyDirectory(event.target)) {
      return {DecoyDecision::Kind::DirectoryDeleted, event.target};
    }
    return {};
  }
  // CREATE
  if (tests.isDecoyDirectory(targetDir)) {
    // Creating a file with a decoy name inside a decoy directory is offending at once; the empty
    // path means no decoy file is restored afterwards.
    if (tests.isDecoyFile(event.target)) {
      return Offending(u"");
    }
    // Any other creation in a decoy directory goes through the creation rate rule.
    if (auto offending = records.Check(RateKind::Creation, event.processId, targetDir, event.timestamp, event.tag,
                                       event.target, windowMs)) {
      return Offending(std::move(*offending));
    }
    return {};
  }
  // A creation outside decoy directories only matters when its target is a user Desktop, which
  // asks for a planting task.
  if (tests.isUserDesktopDirectory(event.target)) {
    return {DecoyDecision::Kind::DesktopCreated, event.target};
  }
  return {};
}

// The header is 32 bytes: operation and intercepted operation take 4 bytes each, then process id,
// thread id and timestamp take 8 bytes each.
std::vector<uint8_t> BuildDecoyEvidenceRecord(const DecoyEvent& event, std::u16string_view imagePath) {
  std::vector<uint8_t> out;
  Put32(out, event.operation);
  Put32(out, event.interceptedOperation);
  Put64(out, event.processId);
  Put64(out, event.threadId);
  Put64(out, event.timestamp);
  PutTextItem(out, kItemTargetPath, event.target);
  PutTextItem(out, kItemImagePath, imagePath);
  // The address item is written only when the notification carried one; its size is the plain byte
  // count, with no terminator.
  if (!event.remoteAddress.empty()) {
    Put32(out, static_cast<uint32_t>(event.remoteAddress.size()));
    Put32(out, kItemRemoteAddress);
    Put32(out, kItemTypeBytes);
    out.insert(out.end(), event.remoteAddress.begin(), event.remoteAddress.end());
  }
  // The end item has size 0 and no data.
  Put32(out, 0);
  Put32(out, kEndItemCode);
  Put32(out, kEndItemType);
  return out;
}

}  // namespace Vexo::Decoy
