// An evaluation context for the engine's tests: reads and caches the test
// event's texts as the rule-set evaluation's context does, and keeps entity
// state as plain tables that a test fills in.
//
// Tag stores (CTags) belong to the entity half of the engine; here a tag set
// is a plain list of live tag ids that the context recognises by address.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "ioa/engine/eval_context.h"
#include "ioa/engine/tests/test_event.h"

namespace Vexo::Ioa::Testing {

class TestEvalContext final : public IEvalContext {
 public:
  explicit TestEvalContext(TestEvent& event, IControllerServices* services = nullptr)
      : m_event(event), m_services(services) {}

  IRuleEvent& Event() override { return m_event; }
  IControllerServices* Services() override { return m_services; }
  uint32_t OperationType() override { return GetOperationType(m_event); }
  const std::u16string& GetText(uint32_t code, bool upper) override;
  uint64_t GetUInt64Value(uint32_t code) override { return ReadField<uint64_t>(m_event, code); }
  const std::u16string& GetFileName(uint32_t which, bool upper) override;
  const std::u16string& GetExtension(uint32_t which, bool upper) override;
  bool InternalNameMatches() override { return internalNameMatches; }
  bool InternalExtensionMatches() override { return internalExtensionMatches; }
  const std::u16string& GetImageMd5Text(uint32_t which, bool upper) override;
  uint32_t GetEntityFlags(int32_t selector) override;
  TagSet GetTags(int32_t selector) override;
  bool HasTag(int32_t selector, uint32_t tagId) override;
  uint32_t CountTags(int32_t selector, uint32_t key) override;
  bool TagSetHolds(CTags& tags, uint32_t tagId) override;

  // A tag set holding `liveTags`.
  TagSet MakeTagSet(std::set<uint32_t> liveTags);

  // What a test sets up.
  bool internalNameMatches = false;
  bool internalExtensionMatches = false;
  std::u16string imageMd5[2];
  std::map<int32_t, uint32_t> entityFlags;
  std::map<int32_t, TagSet> entityTags;
  std::map<std::pair<int32_t, uint32_t>, uint32_t> countedTags;
  std::map<std::pair<int32_t, uint32_t>, bool> heldTags;

  // What a test observes: every tag id asked of a tag set, in order.
  std::vector<uint32_t> tagQueries;

 private:
  TestEvent& m_event;
  IControllerServices* m_services;
  std::map<std::pair<uint32_t, bool>, std::u16string> m_texts;
  std::map<std::pair<uint32_t, bool>, std::u16string> m_pathParts;
  std::u16string m_upperMd5[2];
  std::deque<std::set<uint32_t>> m_tagStores;
};

}  // namespace Vexo::Ioa::Testing
