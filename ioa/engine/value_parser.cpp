/*
 * Turns a value reference in a rule stream into a CIValue. ParseValue reads a field id and, for
 * sided fields, a selector that may swap in the other side's row. Plain fields become CValueItem
 * readers of an event field code; computed ones become CValueFunc wrappers around the row's
 * accessor. Count and IsLike read their own arguments and then a nested text value, parsed by the
 * same path one level deeper, with kMaxValueNesting capping the recursion. Failures yield nullptr,
 * mostly with a warning trace.
 */
#include "ioa/engine/value_parser.h"

#include "ioa/engine/engine_trace.h"

namespace Vexo::Ioa {

namespace {

// A row without an accessor for the wanted type gives nullptr. The generic branch of
// CreateComputedValueAt traces that; the per-id branches return it as it is.
template <class T>
std::unique_ptr<CIValue> MakeFunc(const RuleField& row, ValueAccessor<T> accessor, AccessorArgument argument) {
  if (accessor == nullptr) return nullptr;
  return std::make_unique<CValueFunc<T>>(row.name, accessor, argument);
}

// Plain field rows trace with condition id 0, since CreateFieldValue is given none.
void TraceUnsupported(uint32_t message, const RuleField& row, uint32_t conditionId) {
  EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, message,
                        "condition {}: rule field {} of type {} cannot be built", conditionId, row.id,
                        static_cast<uint32_t>(row.type));
}

// Declared ahead because ParseInnerText, CreateComputedValueAt and this function call one another.
std::unique_ptr<CIValue> ParseValueAt(StreamReader& reader, IRuleSetTables& tables, uint32_t conditionId,
                                      uint32_t* cost, uint32_t* width, uint32_t depth);

// The inner value of Count and IsLike: a value reference of a text, one
// level below the function's own.
std::unique_ptr<CIValue> ParseInnerText(StreamReader& reader, IRuleSetTables& tables, const RuleField& row,
                                        uint32_t conditionId, uint32_t depth) {
  // The condition's own value is depth 0. A Count at depth d reads its inner value at d+1, which
  // is refused once d+1 reaches kMaxValueNesting.
  if (depth + 1 >= kMaxValueNesting) {
    // Reading on would recurse once per level, as deep as the stream nests;
    // the condition is dropped.
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceValueNestedTooDeep,
                          "condition {}: {} nests values deeper than {}", conditionId, row.name, kMaxValueNesting);
    return nullptr;
  }
  // No cost or width is asked of the inner value; only the function's own row reports them.
  std::unique_ptr<CIValue> inner = ParseValueAt(reader, tables, conditionId, nullptr, nullptr, depth + 1);
  if (!inner) {
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceMissingInnerValue,
                          "condition {}: {} has no inner value", conditionId, row.name);
    return nullptr;
  }
  if (inner->Type() != ValueType::Text) {
    // Counting characters or scoring look-alikes needs a text.
    EngineTrace().Message(kTraceFlagRules, Os::kTraceLevelWarning, kTraceInnerValueNotText,
                          "condition {}: {} over a value of type {}", conditionId, row.name, inner->GetTypeHash());
    return nullptr;
  }
  return inner;
}

}  // namespace

// Each plain type maps to a CValueItem of the matching C++ type that reads row.fieldCode. A TagSet
// has no plain form and falls through to the trace.
std::unique_ptr<CIValue> CreateFieldValue(const RuleField& row) {
  switch (row.type) {
    case ValueType::Text:
      return std::make_unique<CValueItem<std::u16string>>(row.name, row.fieldCode);
    case ValueType::UInt64:
      return std::make_unique<CValueItem<uint64_t>>(row.name, row.fieldCode);
    case ValueType::UInt32:
      return std::make_unique<CValueItem<uint32_t>>(row.name, row.fieldCode);
    case ValueType::Int32:
      return std::make_unique<CValueItem<int32_t>>(row.name, row.fieldCode);
    case ValueType::UInt16:
      return std::make_unique<CValueItem<uint16_t>>(row.name, row.fieldCode);
    case ValueType::UInt8:
      return std::make_unique<CValueItem<uint8_t>>(row.name, row.fieldCode);
    case ValueType::Bool:
      return std::make_unique<CValueItem<bool>>(row.name, row.fieldCode);
    case ValueType::TagSet:
      break;
  }
  TraceUnsupported(kTraceUnsupportedFieldType, row, 0);
  return nullptr;
}

namespace {

// A computed value whose reference lies `depth` functions deep (0 for a
// condition's own value).
std::unique_ptr<CIValue> CreateComputedValueAt(StreamReader& reader, const RuleField& row, int32_t side,
                                               uint32_t conditionId, IRuleSetTables& tables, uint32_t depth) {
  // Ids that carry stream arguments are handled first; all others get the accessor chosen by the
  // row's type below.
  switch (row.id) {
    case kFieldIdTagSet:
      return MakeFunc<TagSet>(row, row.accessor.tagSet, {side, 0});

    case kFieldIdCountedTags:
    case kFieldIdHasTag: {
      uint32_t key = 0;
      if (!reader.ReadUInt32(key)) return nullptr;
      // The key is registered under this condition as soon as it is read, before the value is
      // built.
      tables.AddKeyReader(conditionId, key);
      return MakeFunc<uint32_t>(row, row.accessor.uint32, {side, key});
    }

    case kFieldIdCount: {
      uint64_t digits = 0;
      if (!reader.ReadVarint(digits)) return nullptr;
      // The low byte, signed, widened: 0x80-0xFF name U+FF80-U+FFFF.
      const auto character = static_cast<char16_t>(static_cast<int16_t>(static_cast<int8_t>(digits & 0xFF)));
      std::unique_ptr<CIValue> inner = ParseInnerText(reader, tables, row, conditionId, depth);
      if (!inner) return nullptr;
      return std::make_unique<CFunc_Count>(row.name, std::move(inner), character);
    }

    case kFieldIdIsLike: {
      uint32_t threshold = 0;
      std::vector<std::u16string> references;
      // The stream order is threshold, then reference list, then the inner value reference.
      if (!reader.ReadUInt32(threshold) || !reader.ReadWStringList(references)) return nullptr;
      std::unique_ptr<CIValue> inner = ParseInnerText(reader, tables, row, conditionId, depth);
      if (!inner) return nullptr;
      return std::make_unique<CFunc_IsLike>(row.name, std::move(inner), threshold, std::move(references));
    }

    default:
      break;
  }

  std::unique_ptr<CIValue> value;
  switch (row.type) {
    case ValueType::Text:
      value = MakeFunc<std::u16string>(row, row.accessor.text, {side, 0});
      break;
    case ValueType::Int32:
      value = MakeFunc<int32_t>(row, row.accessor.int32, {side, 0});
      break;
    case ValueType::UInt32:
      value = MakeFunc<uint32_t>(row, row.accessor.uint32, {side, 0});
      break;
    case ValueType::Bool:
      value = MakeFunc<bool>(row, row.accessor.boolean, {side, 0});
      break;
    // 64-bit variables exist only per side; u8 and u16 ones not at all.
    case ValueType::UInt64:
      // A UInt64 row without a side builds nothing and is traced below.
      if (row.side) value = MakeFunc<uint64_t>(row, row.accessor.uint64, {side, 0});
      break;
    case ValueType::UInt8:
    case ValueType::UInt16:
    case ValueType::TagSet:
      break;
  }
  // One trace covers both a type with no accessor and a row whose accessor is null.
  if (!value) TraceUnsupported(kTraceUnsupportedComputedType, row, conditionId);
  return value;
}

std::unique_ptr<CIValue> ParseValueAt(StreamReader& reader, IRuleSetTables& tables, uint32_t conditionId,
                                      uint32_t* cost, uint32_t* width, uint32_t depth) {
  uint32_t id = 0;
  if (!reader.ReadUInt32(id)) return nullptr;
  const RuleField* row = FindRuleField(id);
  // An unknown id gives nullptr with no trace.
  if (row == nullptr) return nullptr;

  int32_t side = 0;
  if (row->side) {
    uint32_t selector = 0;
    if (!reader.ReadUInt32(selector)) return nullptr;
    side = static_cast<int32_t>(selector);
    // Selector 0 keeps the row read. Any other selector swaps in the row at id + kOtherSideOffset
    // when one exists. Either way, the selector becomes the accessor's side.
    if (selector != 0) {
      if (const RuleField* otherSide = FindRuleField(id + kOtherSideOffset)) row = otherSide;
    }
  }

  std::unique_ptr<CIValue> value = row->IsComputed()
                                       ? CreateComputedValueAt(reader, *row, side, conditionId, tables, depth)
                                       : CreateFieldValue(*row);
  // Cost and width come from the row finally chosen, and they are written even when no value was
  // built.
  if (cost != nullptr) *cost = row->cost;
  if (width != nullptr) *width = ValueWidth(row->type);
  return value;
}

}  // namespace

// The public entry points start at depth 0, the condition's own value.
std::unique_ptr<CIValue> CreateComputedValue(StreamReader& reader, const RuleField& row, int32_t side,
                                             uint32_t conditionId, IRuleSetTables& tables) {
  return CreateComputedValueAt(reader, row, side, conditionId, tables, 0);
}

std::unique_ptr<CIValue> ParseValue(StreamReader& reader, IRuleSetTables& tables, uint32_t conditionId, uint32_t* cost,
                                    uint32_t* width) {
  return ParseValueAt(reader, tables, conditionId, cost, width, 0);
}

}  // namespace Vexo::Ioa
