// The flat records the log writers write lines from: the process record of
// the kind-99 and kind-199 lines, filled field by field by its caller, and
// the network record of the kind-22 lines and the network-activity
// summaries. Both are plain values that own their texts.
#pragma once

#include <cstdint>
#include <string>

#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

struct ProcessLogRecord {
  std::u16string processMd5;
  std::u16string processBlake2s;
  std::u16string processSha256;
  std::u16string processPath;
  uint64_t processFlags = 0;
  std::u16string objectMd5;
  std::u16string objectBlake2s;
  std::u16string objectSha256;
  std::u16string objectPath;
  uint64_t objectFlags = 0;
  uint64_t objectSize = 0;
  uint64_t objectFileTime = 0;
  uint8_t state = 0;
  int32_t classification = 0;
  int32_t resultCode = 26;
  // 0xFFFFFFFF: no detection.
  uint32_t detectionCode = 0xFFFFFFFF;
  std::u16string remoteAddress;
  std::u16string remoteHost;
  std::u16string remoteUser;
  std::u16string historyText;
  uint64_t processId = 0;
  uint32_t threadId = 0;
  uint64_t objectProcessUid = 0;
  std::u16string user;
  std::u16string alternatePath;
  uint32_t number = 0;
  std::string narrowText;
  std::u16string owner;
  std::u16string commandLine;
  std::u16string ruleId;
  std::string discardText;
};

struct NetworkLogRecord {
  uint64_t eventTime = 0;  // whole seconds since 1970
  uint64_t processUid = 0;
  std::u16string processMd5;
  std::u16string canonicalImagePath;
  int32_t protocol = 0;
  uint16_t localPort = 0;
  int32_t direction = 0;
  std::u16string sourceAddress;
  std::u16string user;
  uint8_t item2FFlag = 0;
  uint32_t detectionCode = 0;
  std::u16string extraText;
  std::u16string destinationAddress;
  uint16_t remotePort = 0;
  uint64_t matchCounter = 0;
  uint8_t firstSeen = 0;
  uint32_t item40Value = 0;
  uint32_t item41Value = 0;
  uint32_t item42Value1 = 0;
  uint32_t item42Value2 = 0;
  uint32_t item3FValue = 0;
  uint8_t item3EFlag = 0;
  uint32_t action = 0;
  uint32_t dpifRuleType = 0;
  std::u16string processBlake2s;
  uint32_t attacker = 0;
  uint32_t sessionDirection = 0;
  uint32_t operationKind = kOperationLast;  // until the record is filled
  std::u16string remoteMachineDeviceId;
  uint32_t connectionDenyReason = 0;
  std::u16string ruleId;
  uint32_t classification = 0;
  uint32_t resultCode = 0;
  std::u16string objectMd5;
  std::u16string canonicalObjectPath;
  std::u16string objectBlake2s;
  std::u16string objectSha256;
  uint32_t treeId = 0;
  uint16_t sessionShortId = 0;
  uint32_t threadValue = 0;
  uint16_t item42Count = 0;
  std::u16string item42Text2;
  std::u16string item42Text3;
  // Set by the socket writer when the event filter marked the line
  // filterable; the flushed activity line then carries mark 2.
  uint8_t filterMark = 0;
};

}  // namespace Vexo::Controller
