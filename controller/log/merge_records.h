// The records the log store keeps in its merge maps until a flush writes
// their summary lines: the values of a kind-1 line of a merged operation
// type, of a kind-99/199 process record line, of a composed kind-45 system
// event line and of a kind-51 blocked-URL line. Each is a plain value that
// owns its texts and is copied into the store's maps.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

// The values of one kind-1 line that the generic operation writer is about
// to write, by the line position each holds. Texts are UTF-8.
struct MergedOperationRecord {
  int32_t typeCode = 0;               // 2: the line operation type
  uint32_t processStatus = 0;         // 3
  uint32_t objectStatus = 0;          // 4
  std::string processMd5;             // 7
  std::string processPathText;        // 8, escaped
  uint64_t processUid = 0;            // 9
  std::string objectMd5;              // 10
  std::string targetText;             // 11, escaped
  uint64_t targetUid = 0;             // 12
  uint32_t item0A = 0;                // 13
  uint64_t processFlags = 0;          // 14
  uint64_t lineFlags = 0;             // 15
  std::string fileSize;               // 16
  std::string extraCodeText;          // 19, not escaped
  uint32_t recordState = 0;           // 22
  int32_t responseReason = 0;         // 23
  uint8_t monitoringSwitch = 0;       // 24: the operation's copy of item 0x01012009
  std::string versionText;            // 25, not escaped
  int32_t classification = 0;         // 27
  uint32_t detectionCode = 0;         // 28
  std::string userText;               // 30, not escaped
  std::string lastSentText = ";;;0";  // directly after the time-source code (36)
  std::string extraText;              // 29
  uint32_t repeatCount = 0;           // kept by the store
  // The session block after field 36.
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
  uint32_t historyValue = 0;
};

// The values of one kind-99/199 line that the application-control and
// process-record writers are about to write, by the position each takes in
// that line and in the merged record line. Texts are UTF-8.
struct AppControlRecord {
  uint32_t lineKind = 0;            // 1: 99 or 199
  uint32_t value3 = 0;              // 3: the writers put 5
  std::string reportTag;            // 4: item 0x01012050
  std::string agentVersion;         // 5
  std::string item03078003;         // 6
  std::string productVersion;       // 7
  std::string processMd5;           // 8
  std::string processBlake2s;       // 9
  std::string processPath;          // 10, escaped
  uint64_t processFlags = 0;        // 11
  std::string objectMd5;            // 12
  std::string objectBlake2s;        // 13
  std::string objectPath;           // 14, escaped
  uint64_t objectFlags = 0;         // 15
  std::string objectTimeText;       // 16, and again 31
  std::string commandLine;          // 17, escaped
  int32_t classification = 0;       // 18
  uint32_t detectionCode = 0;       // 19
  int32_t resultCode = 0;           // 20
  uint8_t monitoringMode = 0;       // 21
  std::string userText;             // 25, escaped
  std::string historyText;          // 27: Base64-encoded when the line is written
  std::string secondHistoryText;    // 28, Base64 already
  uint64_t processUid = 0;          // 29: the process key of the sent-record check
  std::string controllerStartText;  // 30
  uint64_t objectSize = 0;          // 32
  uint8_t state = 0;                // 33
  std::string objectSha256;         // 46
  uint32_t repeatCount = 0;         // 43: kept by the store, 0 from the writers
  uint32_t treeId = 0;              // 51
  uint16_t sessionShortId = 0;      // 52
  uint32_t threadValue = 0;         // 53
  std::string ruleId;               // 48
  std::string processSha256;        // 54
  std::string discardText;          // 55
  // Not written: the store's own use.
  uint64_t storeValue1 = 0;
  uint64_t storeValue2 = 0;
  uint32_t storeValue3 = 0;
};
using MergedProcessRecord = AppControlRecord;

// The session block of a kind-45 line: history value, process-tree id,
// short session id, history key.
struct SystemEventSessionFields {
  uint32_t historyValue = 0;
  uint32_t treeId = 0;  // 0: the block is not filled yet
  uint16_t sessionShortId = 0;
  uint64_t historyKey = 0;
};

// The values of one composed kind-45 line (the WMI monitor's).
struct SystemEventLogRecord {
  uint32_t subKind = 0;
  uint64_t eventTime = 0;  // FILETIME of the date text
  std::u16string operationText;
  std::u16string commandLine;
  uint64_t processUid = 0;
  std::u16string canonicalPath;
  std::u16string clientMachine;
  std::u16string userName;
  uint8_t isLocal = 0;
  uint64_t repeatCount = 0;  // set by the WMI merge
  std::u16string clientAddress;
  SystemEventSessionFields session;
};

// The values of one kind-51 blocked-URL line. Texts are UTF-8.
struct BlockedUrlRecord {
  std::string url;
  std::string processMd5;
  std::string processPath;  // escaped
  uint64_t processUid = 0;
  uint32_t resultCode = 0;
  std::string userName;  // not escaped
  uint32_t classification = 0;
  uint16_t malwareType = 0;
  uint16_t urlCategory = 0;
  uint32_t historyValue = 0;
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
  uint64_t historyKey = 0;
};

}  // namespace Vexo::Controller
