// Helpers of the rule-set tests: loading a written stream into a fresh rule
// set, and describing test events in one line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "framework/vexo_ptr.h"
#include "ioa/engine/rule_set.h"
#include "ioa/engine/tests/stream_writer.h"
#include "ioa/engine/tests/test_event.h"

namespace Vexo::Ioa::Testing {

// Rule fields the tests name (value references).
inline constexpr uint32_t kRowOperation = 0;    // computed: operation class
inline constexpr uint32_t kRowCommandLine = 1;  // text, event field 10
inline constexpr uint32_t kRowParentPath = 3;   // text, side: field 7 (0) or 9 (1)
inline constexpr uint32_t kRowFileName = 4;     // computed text, side
inline constexpr uint32_t kRowFlags = 6;        // computed u32, side selector picks the entity
inline constexpr uint32_t kRowTagSet = 7;       // computed tag set, side selector picks the entity
inline constexpr uint32_t kRowCountedTags = 8;  // computed u32, side selector and key
inline constexpr uint32_t kRowDirection = 11;   // u32, event field 156
inline constexpr uint32_t kRowHasTag = 63;      // computed u32, side selector and key
inline constexpr uint32_t kRowIsLike = 95;      // computed bool: threshold, references, inner text

// Event fields.
inline constexpr uint32_t kEventCommandLine = 10;

// Parameter kinds and operator words.
inline constexpr uint32_t kParamNumber = 0;
inline constexpr uint32_t kParamText = 4;
inline constexpr uint32_t kParamNamedList = 6;
inline constexpr uint32_t kParamTagId = 8;
inline constexpr uint32_t kWordEquals = 0x00;
inline constexpr uint32_t kWordContains = 0x03;
inline constexpr uint32_t kWordGreaterEqual = 0x06;

inline constexpr uint64_t kSecond = 1'000'000'000;

// A fresh rule set with the stream compiled into it; what the load answered
// is stored in `version` when given.
inline VexoPtr<CSystem> LoadRuleSet(const StreamWriter& stream, IControllerServices* services = nullptr,
                                    std::optional<uint32_t>* version = nullptr) {
  auto ruleSet = VexoPtr<CSystem>::Adopt(new CSystem(services));
  // An exact copy: reads past the stream's end hit the allocation's end.
  const std::vector<uint8_t> bytes = stream.Bytes();
  const std::optional<uint32_t> loaded = ruleSet->LoadSignatures(bytes.data(), bytes.size());
  if (version != nullptr) *version = loaded;
  return ruleSet;
}

// Sets the fields every evaluated event carries.
inline TestEvent& Describe(TestEvent& event, uint32_t operation, uint64_t eventKey, uint64_t actingProcess,
                           uint64_t time) {
  return event.Set(kFieldOperationType, operation)
      .Set(kFieldEventKey, eventKey)
      .Set(kFieldActingProcessKey, actingProcess)
      .SetTime(time);
}

// Evaluates one event; the reports it produced (none when it produced none).
inline std::vector<MatchReport> EvaluateEvent(CSystem& ruleSet, TestEvent& event) {
  std::vector<MatchReport> reports;
  ruleSet.Evaluate(event, reports);
  return reports;
}

}  // namespace Vexo::Ioa::Testing
