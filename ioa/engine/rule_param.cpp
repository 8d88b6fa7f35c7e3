/*
 * Turns a parameter kind read from a rule stream into a typed CTParam. ParseParam dispatches on
 * the kind, reads the bytes through the StreamReader and wraps the result with Make. Number kinds
 * take their C++ type from a width: the reported one for kinds 0 and 10, a fixed 8, 32 or 64 for
 * kinds 1 to 3. Text kinds are upper-cased here when the case flag is set, tag-id kinds register
 * the condition with the tables as a key reader, and named lists are copied out of the tables. A
 * failed read or an unfit width gives null.
 */
#include "ioa/engine/rule_param.h"

#include "ioa/engine/engine_text.h"
#include "ioa/engine/engine_trace.h"
#include "ioa/engine/value_parser.h"

namespace Vexo::Ioa {

namespace {

// These numbers mirror the stream's parameter kinds; ParseParam's default case traces any other.
enum ParamKind : uint32_t {
  kKindNumber = 0,
  kKindBool = 1,
  kKindUInt32 = 2,
  kKindUInt64 = 3,
  kKindText = 4,
  kKindTextList = 5,
  kKindNamedList = 6,
  kKindPattern = 7,
  kKindTagId = 8,
  kKindTagIdList = 9,
  kKindNumberList = 10,
  kKindSecondValue = 11,
};

// Number parameters take the case flag 1 whatever the condition's: it only
// matters to texts.
constexpr bool kNumbersUpper = true;

// ParamClassOf<T> picks the parameter class, so T needs a ParamClassOf specialization or this
// fails to compile.
template <class T>
std::unique_ptr<CParam> Make(T parameter, bool upperCase) {
  return std::make_unique<CTParam<T>>(std::move(parameter), upperCase);
}

void TraceWidth(uint32_t kind, uint32_t width, uint32_t conditionId) {
  EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceParamWidthUnfit,
                        "condition {}: parameter kind {} does not fit a value of width {}", conditionId, kind, width);
}

// Reads one varint and narrows it with static_cast, which keeps the low bits: 0x10005 at width 16
// becomes 5. Width 8 gives bool, so any nonzero number is true.
std::unique_ptr<CParam> ReadNumber(StreamReader& reader, uint32_t kind, uint32_t width, uint32_t conditionId) {
  uint64_t number = 0;
  if (!reader.ReadVarint(number)) return nullptr;
  switch (width) {
    case 8:
      return Make<bool>(number != 0, kNumbersUpper);
    case 16:
      return Make(static_cast<uint16_t>(number), kNumbersUpper);
    case 32:
      return Make(static_cast<uint32_t>(number), kNumbersUpper);
    case 64:
      return Make(number, kNumbersUpper);
    default:
      TraceWidth(kind, width, conditionId);
      return nullptr;
  }
}

// There is no width 8 case, so a width-8 list is traced as unfit like any other width.
std::unique_ptr<CParam> ReadNumberList(StreamReader& reader, uint32_t width, uint32_t conditionId) {
  switch (width) {
    case 16: {
      std::vector<uint16_t> list;
      if (!reader.ReadUInt16List(list)) return nullptr;
      return Make(std::move(list), kNumbersUpper);
    }
    case 32: {
      std::vector<uint32_t> list;
      if (!reader.ReadUInt32List(list)) return nullptr;
      return Make(std::move(list), kNumbersUpper);
    }
    case 64: {
      std::vector<uint64_t> list;
      if (!reader.ReadUInt64List(list)) return nullptr;
      return Make(std::move(list), kNumbersUpper);
    }
    default:
      TraceWidth(kKindNumberList, width, conditionId);
      return nullptr;
  }
}

// Upper-cases each element in place when the flag is set, so later comparisons see the same
// upper-cased form as the value.
std::unique_ptr<CParam> MakeTextList(std::vector<std::u16string> list, bool caseFlag) {
  if (caseFlag) {
    for (std::u16string& text : list) text = ToUpperCopy(text);
  }
  return Make(std::move(list), caseFlag);
}

}  // namespace

std::unique_ptr<CParam> ParseParam(StreamReader& reader, uint32_t kind, bool caseFlag, uint32_t width,
                                   uint32_t conditionId, IRuleSetTables& tables) {
  switch (kind) {
    case kKindNumber:
      return ReadNumber(reader, kind, width, conditionId);
    case kKindBool:
      // Kinds 1 to 3 ignore the reported width and pass their own.
      return ReadNumber(reader, kind, 8, conditionId);
    case kKindUInt32:
      return ReadNumber(reader, kind, 32, conditionId);
    case kKindUInt64:
      return ReadNumber(reader, kind, 64, conditionId);

    case kKindText: {
      std::u16string text;
      if (!reader.ReadStreamWString(text)) return nullptr;
      return Make(caseFlag ? ToUpperCopy(text) : std::move(text), caseFlag);
    }

    case kKindTextList: {
      std::vector<std::u16string> list;
      if (!reader.ReadWStringList(list)) return nullptr;
      return MakeTextList(std::move(list), caseFlag);
    }

    case kKindNamedList: {
      uint32_t listId = 0;
      std::vector<std::u16string> list;
      // A refusal from the tables' CopyNamedList makes the parameter null, the same as a stream
      // that ends early.
      if (!reader.ReadUInt32(listId) || !tables.CopyNamedList(listId, list)) return nullptr;
      return MakeTextList(std::move(list), caseFlag);
    }

    case kKindPattern: {
      std::u16string pattern;
      if (!reader.ReadStreamWString(pattern)) return nullptr;
      // The case flag becomes the regex's case-insensitivity, and the parameter's own flag stays
      // false. An invalid pattern throws out of ParseParam.
      return Make(MyRegEx(std::move(pattern), caseFlag), false);
    }

    case kKindTagId: {
      uint32_t tagId = 0;
      if (!reader.ReadUInt32(tagId)) return nullptr;
      // Records this condition as a reader of the tag key, which ties it to the rules that write
      // that key.
      tables.AddKeyReader(conditionId, tagId);
      return Make(static_cast<int32_t>(tagId), kNumbersUpper);
    }

    case kKindTagIdList: {
      std::vector<int32_t> tagIds;
      if (!reader.ReadInt32List(tagIds)) return nullptr;
      // Each id registers the condition once, so a duplicated id registers it twice.
      for (int32_t tagId : tagIds) tables.AddKeyReader(conditionId, static_cast<uint32_t>(tagId));
      return Make(std::move(tagIds), kNumbersUpper);
    }

    case kKindNumberList:
      return ReadNumberList(reader, width, conditionId);

    case kKindSecondValue: {
      // Parses a whole value from the same stream; its failure is traced here and yields null.
      std::unique_ptr<CIValue> second = ParseValue(reader, tables, conditionId);
      if (!second) {
        EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceParamWithoutValue,
                              "condition {}: the second value cannot be built", conditionId);
        return nullptr;
      }
      return Make(std::move(second), caseFlag);
    }

    default:
      EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceUnknownParamKind,
                            "condition {}: unknown parameter kind {}", conditionId, kind);
      return nullptr;
  }
}

}  // namespace Vexo::Ioa
