// The analysis of a file through the agent's path service: the block the
// service is handed (its size, version and flag), the long-path prefixes it
// never sees, and the answers without a service, with an old one, and for a
// path it does not fill.
#include <gtest/gtest.h>

#include "controller/operations/path_service_analysis.h"
#include "platform/maker/kvxolag/agent_state.h"

namespace Vexo::Controller {
namespace {

// Asks the agent for the path-service interface through GetOLInterface, with the version it
// reports written to *version; a negative result gives nullptr, and anything else is cast to
// AgentPathService.
AgentPathService* BoundPathService(uint32_t* version) {
  void* service = nullptr;
  if (GetOLInterface(Agent::kPathServiceInterface, &service, version) < 0) return nullptr;
  return static_cast<AgentPathService*>(service);
}

class PathServiceAnalysisTest : public ::testing::Test {
 protected:
  // The agent is reset both before and after each test, so path analyses set and requests recorded
  // in one test never reach the next.
  void SetUp() override { Agent::ResetAgentForTesting(); }
  void TearDown() override { Agent::ResetAgentForTesting(); }
};

TEST_F(PathServiceAnalysisTest, TheServiceFillsTheBlockOfThePathWithoutItsPrefix) {
  std::vector<uint8_t> filled(kPathServiceBlockBytes, 0);
  filled[0] = 4;
  filled[4] = 2;  // two matches
  // Only this exact path has an answer; any other path the service is asked for stays unfilled.
  Agent::SetPathAnalysis(u"C:\\Data\\a.zip", filled);
  struct Case {
    const char* name;
    const char16_t* path;
    const char16_t* asked;
    uint8_t flag;
  };
  const Case cases[] = {
      {"plain", u"C:\\Data\\a.zip", u"C:\\Data\\a.zip", 0},
      {"win32 long path", u"\\\\?\\C:\\Data\\a.zip", u"C:\\Data\\a.zip", 1},
      {"native long path", u"\\??\\C:\\Data\\a.zip", u"C:\\Data\\a.zip", 0},
      {"device path kept", u"\\\\.\\C:\\Data\\a.zip", u"\\\\.\\C:\\Data\\a.zip", 1},
  };
  uint32_t version = 0;
  AgentPathService* service = BoundPathService(&version);
  ASSERT_NE(service, nullptr);
  // The request log is never cleared inside the loop, so after each case it must hold exactly one
  // more entry than before.
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileKnowledgeRecord answer;
    InitFileKnowledgeRecord(answer);
    // Only the device-path case asks for an unfilled path; it must return 0x80000000 and leave
    // confidentialData empty, while the other three get the filled block back.
    const bool known = std::u16string_view(c.asked) == u"C:\\Data\\a.zip";
    EXPECT_EQ(AnalyzeWithPathService(service, version, c.path, answer, c.flag), known ? 0u : 0x80000000u);
    EXPECT_EQ(answer.confidentialData, known ? filled : std::vector<uint8_t>{});
    const std::vector<Agent::PathAnalysisRequest> requests = Agent::PathAnalysisRequests();
    ASSERT_EQ(requests.size(), ++asked);
    EXPECT_EQ(requests.back().path, c.asked);
    // The block handed to the service has an empty second text, kPathServiceBlockBytes as its
    // size, kPathServiceBlockVersion as its leading word and the caller's flag as its trailing
    // word.
    EXPECT_EQ(requests.back().secondText, u"");
    EXPECT_EQ(requests.back().size, kPathServiceBlockBytes);
    EXPECT_EQ(requests.back().leadingWord, kPathServiceBlockVersion);
    EXPECT_EQ(requests.back().trailingWord, c.flag);
  }
}

TEST_F(PathServiceAnalysisTest, WithoutAServiceThatAnalysesNothingIsAsked) {
  uint32_t version = 0;
  AgentPathService* service = BoundPathService(&version);
  ASSERT_NE(service, nullptr);
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  // A null service, and then a bound service reported as version 1, each give 0x80000109.
  EXPECT_EQ(AnalyzeWithPathService(nullptr, 2, u"C:\\a.zip", answer, 0), 0x80000109u);
  EXPECT_EQ(AnalyzeWithPathService(service, 1, u"C:\\a.zip", answer, 0), 0x80000109u);
  // No provider installed, then one that has no service.
  const AgentPathServiceProvider previous = InstallAgentPathServiceProvider(nullptr);
  EXPECT_EQ(AnalyzeWithPathService(u"C:\\a.zip", answer, 0), 0x80000109u);
  InstallAgentPathServiceProvider([](AgentPathService**, uint32_t*) { return false; });
  EXPECT_EQ(AnalyzeWithPathService(u"C:\\a.zip", answer, 0), 0x80000109u);
  InstallAgentPathServiceProvider(previous);
  // None of the failing calls reached the service or wrote into the answer.
  EXPECT_TRUE(Agent::PathAnalysisRequests().empty());
  EXPECT_TRUE(answer.confidentialData.empty());
}

}  // namespace
}  // namespace Vexo::Controller
