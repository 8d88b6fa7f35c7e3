// The decoy notification 0x20003A: its values, the decision whether the
// process that touched the decoys is offending (or which directory task the
// change asks for), and the evidence record handed to the analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "decoy/notification_records.h"
#include "hostapi/notification.h"

namespace Vexo::Decoy {

inline constexpr uint32_t kOperationCreate = 0x12001;
inline constexpr uint32_t kOperationDelete = 0x12002;
inline constexpr uint32_t kOperationRename = 0x12003;
inline constexpr uint32_t kOperationModify = 0x12004;
inline constexpr uint32_t kOperationInvalid = 0xFFFFFFFF;

// The host denies the operation when the consumer answers this.
inline constexpr uint32_t kResponseDeny = 5;

// "CREATE", "DELETE", "RENAME", "MODIFY", "INVALID" (for -1) or "UNKNOWN".
const char* OperationCodeToText(uint32_t operation);

// The text before the last backslash, keeping the backslash of a drive root
// ("x:\", also after "\\?\"); empty without a backslash.
std::u16string ParentDirectory(std::u16string_view path);

// One decoy notification as read from the host; absent or wrongly sized
// values have their defaults. The paths are lower-cased.
struct DecoyEvent {
  uint32_t tag = 0;
  uint64_t processId = 0;
  uint32_t operation = kOperationInvalid;
  uint64_t timestamp = 0;  // 100-ns units
  uint64_t threadId = 0;
  std::u16string target;  // T: the object touched, the new name of a rename
  std::u16string path;    // P: the object before a rename
  uint32_t interceptionId = 0;
  std::vector<uint8_t> remoteAddress;
  uint32_t interceptedOperation = 0;
};

DecoyEvent ReadDecoyEvent(HostNotification& notification);

// A text value ("" when absent or not a text).
std::u16string ReadTextValue(HostNotification& notification, const char16_t* name);

// Writes "Response" (failures are ignored).
void SetNotificationResponse(HostNotification& notification, uint32_t response);

// What the decision needs to know of paths.
struct DecisionTests {
  std::function<bool(std::u16string_view)> isDecoyDirectory;
  std::function<bool(std::u16string_view)> isDecoyFile;
  std::function<bool(std::u16string_view)> isUserDesktopDirectory;
  // True when the decoy file is intact.
  std::function<bool(std::u16string_view path, uint32_t tag)> isDecoyFileIntact;
};

struct DecoyDecision {
  enum class Kind { Nothing, Offending, DirectoryRenamed, DirectoryDeleted, DesktopCreated };
  Kind kind = Kind::Nothing;
  // The offending path (the decoy file to restore; may be empty) or the
  // directory of a task.
  std::u16string path;
};

// Decides on one event; a rename into the recycle bin becomes a deletion
// (the event's operation and target change accordingly). The rate rule runs
// on `records` with the window in milliseconds.
DecoyDecision DecideDecoyEvent(DecoyEvent& event, const DecisionTests& tests, RateRecords& records, uint64_t windowMs);

// The byte record of the evidence analysis: header, target path, image path,
// the remote address when there is one, and the end item.
std::vector<uint8_t> BuildDecoyEvidenceRecord(const DecoyEvent& event, std::u16string_view imagePath);

}  // namespace Vexo::Decoy
