// The trust decision and the version rules applied to an operation read from
// a behaviour notification.
#include <gtest/gtest.h>

#include "controller/core/shared/library_state.h"
#include "controller/core/analysis/operation_version_rules.h"
#include "controller/core/analysis/trusted_operation.h"
#include "controller/core/analysis/version_rules.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/files/hash_knowledge_cache.h"

namespace {

using namespace Vexo::Controller;

// Tests IsTrustedOperation's early refusals and its path-based trust through the hash knowledge
// cache's special path, then MatchFileVersionRules against a rule list placed in the library
// state. Operation() from the fixture base builds an operation that carries an event. The cache
// has to be created before anything can be trusted, and it is destroyed at the end. The library's
// rule slot is saved before the version checks and put back after them.
class OperationTrustTest : public OperationsTest::OperationsTestBase {};

TEST_F(OperationTrustTest, SpecialPathOfTheArgumentOrOfTheEvent) {
  auto operation = Operation({});
  ASSERT_NE(operation->GetEvent(), nullptr);
  // A null operation is refused. With no cache created yet, a real operation is refused as well.
  EXPECT_FALSE(IsTrustedOperation(nullptr, nullptr, u"C:\\x", true));
  EXPECT_FALSE(IsTrustedOperation(operation.get(), nullptr, u"C:\\x", true)) << "no cache";

  HashKnowledgeCache* cache = CreateHashKnowledgeCache();
  const std::u16string target = operation->GetEvent()->GetCanonicalTargetPath();
  ASSERT_FALSE(target.empty());
  // Once the event's canonical target path is special, a null path argument falls back to it and
  // the operation is trusted without any hash.
  cache->SetSpecialPath(target);
  EXPECT_TRUE(IsTrustedOperation(operation.get(), nullptr, nullptr, false)) << "the event's path";
  // A path passed in overrides the event's path, so the special marking no longer applies.
  EXPECT_FALSE(IsTrustedOperation(operation.get(), nullptr, u"C:\\Other\\file.doc", false));
  // No MD5 on the operation, nothing computable, no excluded hashes: not
  // trusted by hash either.
  EXPECT_FALSE(IsTrustedOperation(operation.get(), nullptr, u"", true));
  // Destroyed so that later tests start without a cache.
  DestroyHashKnowledgeCache();
}

TEST_F(OperationTrustTest, VersionRulesSeeTheOperationsFacts) {
  auto operation = Operation({.operationType = 3});
  ASSERT_NE(operation->GetEvent(), nullptr);
  // One rule: operation type at least 3 and a canonical path ending in
  // "report.doc" -> 0x33.
  std::vector<uint8_t> bytes;
  // Writes each word as four bytes, low byte first.
  const auto u32 = [&bytes](uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  };
  for (uint32_t word : {1u, 1u, 5u, 0u, 2u, 0x33u, 0u, 0u, 11u, 4u, 6u, 1u, 0u, 3u, 1u, 1u, 2u, 1u, 0u}) u32(word);
  // Each UTF-16 unit is written low byte then high byte. Every unit here is ASCII, so the high
  // byte is 0.
  for (char16_t unit : std::u16string(u"report.doc")) bytes.push_back(static_cast<uint8_t>(unit)), bytes.push_back(0);
  // The NUL unit that ends the text.
  bytes.push_back(0), bytes.push_back(0);

  auto& slot = ControllerLibrary().versionRules;
  // Moving the installed list out leaves the slot empty, so the first match has no rule set and
  // returns 0. The old list is moved back at the end.
  std::unique_ptr<VersionRuleList> previous = std::move(slot);
  EXPECT_EQ(MatchFileVersionRules(operation.get()), 0u) << "no rule set";
  slot = std::make_unique<VersionRuleList>();
  ASSERT_TRUE(slot->ParseVersionRules(bytes));
  EXPECT_EQ(MatchFileVersionRules(operation.get()), 0x33u);
  // Type 2 is below the rule's minimum of 3, so nothing matches and the result is 0.
  auto other = Operation({.operationType = 2});
  EXPECT_EQ(MatchFileVersionRules(other.get()), 0u);
  slot = std::move(previous);
}

}  // namespace
