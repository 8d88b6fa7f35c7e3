// The agent path service's two checks and the record store's
// network-source forwarder's version test.
#include "controller/core/shared/agent_path_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Vexo::Controller {
namespace {

// Statuses the checks are expected to answer: kTooOld when no usable path service is present, and
// kFalse when the service answers 0.
constexpr int32_t kTooOld = static_cast<int32_t>(0x80000109u);
constexpr int32_t kFalse = static_cast<int32_t>(0x80000000u);

// Records each path the service callback receives, so a test can see what reached the service
// after prefix handling.
std::vector<std::u16string>& AskedPaths() {
  static std::vector<std::u16string> paths;
  return paths;
}
// Both callbacks return this shared answer; tests set it before the calls they make.
uint8_t g_answer = 1;
uint8_t IsPathKnown(const char16_t* path) {
  AskedPaths().emplace_back(path);
  return g_answer;
}
uint8_t IsReady() { return g_answer; }

TEST(AgentPathChecksTest, PathsReachTheServiceWithoutTheLongPathPrefix) {
  AgentPathService service{&IsPathKnown, &IsReady, nullptr, nullptr, nullptr};
  AgentInterfaceTable table;
  table.pathService = &service;
  table.pathServiceVersion = 1;
  struct Case {
    const char16_t* path;
    const char16_t* asked;
  } cases[] = {
      {u"\\\\?\\C:\\Data\\a.doc", u"C:\\Data\\a.doc"},
      {u"\\??\\C:\\Data\\a.doc", u"C:\\Data\\a.doc"},
      {u"\\\\.\\C:\\Data\\a.doc", u"\\\\.\\C:\\Data\\a.doc"},
      {u"C:\\Data\\a.doc", u"C:\\Data\\a.doc"},
      {u"\\\\?", u"\\\\?"},
  };
  for (const Case& c : cases) {
    AskedPaths().clear();
    g_answer = 1;
    EXPECT_EQ(AgentCheckPath(&table, c.path), 0);
    ASSERT_EQ(AskedPaths().size(), 1u);
    EXPECT_EQ(AskedPaths()[0], c.asked);
  }
  // An answer of 0 from the service becomes kFalse for both checks; an answer of 1 gives 0.
  g_answer = 0;
  EXPECT_EQ(AgentCheckPath(&table, u"C:\\x"), kFalse);
  EXPECT_EQ(AgentCheckState(&table), kFalse);
  g_answer = 1;
  EXPECT_EQ(AgentCheckState(&table), 0);
}

TEST(AgentPathChecksTest, WithoutAPathServiceBothChecksAnswerTooOld) {
  AgentPathService service{&IsPathKnown, &IsReady, nullptr, nullptr, nullptr};
  AgentInterfaceTable versionZero;
  versionZero.pathService = &service;
  AgentInterfaceTable none;
  // A table of version 0, a table with no service and a null table all answer kTooOld without ever
  // calling the service.
  const AgentInterfaceTable* tables[] = {&versionZero, &none, nullptr};
  for (const AgentInterfaceTable* table : tables) {
    AskedPaths().clear();
    EXPECT_EQ(AgentCheckPath(table, u"C:\\x"), kTooOld);
    EXPECT_EQ(AgentCheckState(table), kTooOld);
    EXPECT_TRUE(AskedPaths().empty());
  }
}

TEST(AgentPathChecksTest, NetworkSourceFindNeedsAStoreOfVersionEight) {
  AgentRecordStore store{};
  AgentInterfaceTable table;
  table.recordStore = &store;
  table.recordStoreVersion = 7;
  uint32_t id = 0;
  uint8_t found = 0;
  // Version 7 with a store and version 8 without one both give kTooOld, so the forwarder needs
  // both a store and version 8.
  EXPECT_EQ(StoreFindNetworkSource(table, &id, 1, &found, 1, 2), kTooOld);
  table.recordStore = nullptr;
  table.recordStoreVersion = 8;
  EXPECT_EQ(StoreFindNetworkSource(table, &id, 1, &found, 1, 2), kTooOld);
}

// A null operation gives 0.
TEST(AgentPathChecksTest, NoOperationLearnsNothing) { EXPECT_EQ(RequestTargetAnalysis(nullptr), 0); }

}  // namespace
}  // namespace Vexo::Controller
