// AppControlRecord: the values of one kind-99 or kind-199 line whose
// detection code the log store merges. The process-record and the
// application-control writers fill it from the line they are about to write
// and hand it to the store (CLogStore::MergeAppControlRecord): the first
// record of a key is written at once, repeats are counted there and written
// back at the store's flush as one line of the record (WriteMergedRecordLine).
// Texts are UTF-8; escaped texts are escaped already.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

struct AppControlRecord {
  uint32_t kind = 0;                  // 99 or 199
  uint32_t constantFive = 0;          // field 2 of the line (5)
  std::string item01012050;
  std::string agentVersion;           // item 0x01012019
  std::string item03078003;
  std::string productVersion;         // item 0x04009015
  std::string processMd5;
  std::string processBlake2s;
  std::string processPath;            // canonical, escaped
  uint64_t processFlags = 0;
  std::string objectMd5;
  std::string objectBlake2s;
  std::string objectPath;             // canonical object or object text, escaped
  uint64_t objectFlags = 0;
  std::string objectTime;             // "%m/%d/%Y %H:%M:%S" UTC
  std::string commandLine;            // escaped
  int32_t classification = 0;
  uint32_t detectionCode = 0;
  int32_t resultCode = 0;
  uint8_t monitoringMode = 0;
  std::string user;                   // the escaped user field of the line (field 24)
  std::string historyText;            // UTF-8, not Base64 yet (the store encodes it)
  std::string historyBase64;          // a second history text, Base64 already (empty from the writers)
  uint64_t processUid = 0;
  std::string controllerStartTime;
  uint64_t objectSize = 0;
  uint8_t state = 0;
  std::string objectSha256;
  uint32_t repeatCount = 0;           // 0 from the writers; the store counts repeats
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
  uint32_t threadValue = 0;
  std::string ruleId;
  std::string processSha256;
  std::string discardText;
  // The store's own values; zero from the writers.
  uint64_t storeValue1 = 0;
  uint32_t storeValue2 = 0;
  uint64_t storeValue3 = 0;
};

}  // namespace Vexo::Controller
