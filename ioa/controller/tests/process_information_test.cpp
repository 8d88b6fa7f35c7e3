// Facts of an event's process, through the exports. The user token: the
// synchronous generation takes it from the library's process-user cache,
// the queued generation from the host's process-information service; the
// enrichment hands it to the host's canonizer with the event's paths. The
// remote-session flag of the rules: from the host's process tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/util/files/account_names.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "host/report_sink.h"
#include "hostapi/process_info_service.h"
#include "ioa/controller/tests/controller_test_support.h"
#include "platform/os/machine.h"
#include "platform/os/system_info.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {
namespace {

using namespace Testing;

constexpr uint32_t kProcessInformationItemAgentVersion = 0x01012019;
constexpr char16_t kUserSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr uint64_t kProcessInformationParent = 4000;  // runs as WS\alice
constexpr uint64_t kStranger = 4242;                  // unknown to the machine
constexpr uint64_t kProcessInformationChild = 4100;

Os::HANDLE AsHandle(int64_t value) { return reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(value)); }

class ProcessInformationTest : public ::testing::Test {
 protected:
  ProcessInformationTest()
      : machine(Os::SimMachineBuilder()
                    .User(kUserSid, u"alice", u"WS")
                    .Process({.id = static_cast<Os::DWORD>(kProcessInformationParent),
                              .imagePath = u"C:\\Windows\\explorer.exe",
                              .sessionId = 1,
                              .userSid = kUserSid})
                    .Install()) {}

  void UseQueuedGeneration() {
    controller.Host().Config().SetText(0, kProcessInformationItemAgentVersion, u"03.20.00.0000");
  }

  void CreateProcess(uint64_t parent, uint64_t eventId) {
    auto notification = controller.MakeNotification(kBehaviourNotification, eventId,
                                                    ProcessCreationRecord(parent, kProcessInformationChild, u"x"));
    EXPECT_EQ(controller.Deliver(notification.get()), 0u);
  }

  // The tokens the canonizer was given with the acting process's image path.
  std::vector<int64_t> ImagePathTokens() {
    std::vector<int64_t> tokens;
    for (const Host::HostCall& call : controller.Host().Log().CallsOf("PathCanonizer::Canonicalize")) {
      if (call.name == u"C:\\Windows\\explorer.exe") tokens.push_back(call.arguments.at(0));
    }
    return tokens;
  }

  std::vector<int64_t> ProcessIdsOf(const char* operation) {
    std::vector<int64_t> ids;
    for (const Host::HostCall& call : controller.Host().Log().CallsOf(operation)) {
      ids.push_back(call.arguments.empty() ? -1 : call.arguments[0]);
    }
    return ids;
  }

  Os::SimMachineScope machine;
  LoadedController controller;
};

TEST_F(ProcessInformationTest, TheSynchronousGenerationCachesTheUsersTokenUntilFinalisation) {
  controller.Start();
  CreateProcess(kProcessInformationParent, 1);
  CreateProcess(kProcessInformationParent, 2);
  const std::vector<int64_t> tokens = ImagePathTokens();
  ASSERT_EQ(tokens.size(), 2u);
  // One cached token of the process's user serves both events.
  ASSERT_NE(tokens[0], 0);
  EXPECT_EQ(tokens[1], tokens[0]);
  EXPECT_EQ(Controller::GetTokenUserName(AsHandle(tokens[0]), 0), u"WS\\alice");
  // The host's service is not the synchronous generation's.
  EXPECT_EQ(controller.Host().Log().Count("HostProcessInfoService::AcquireProcessInfo"), 0u);

  // A process the machine does not know has no token.
  controller.Host().Log().Clear();
  CreateProcess(kStranger, 3);
  EXPECT_EQ(ImagePathTokens(), std::vector<int64_t>{0});

  // The end of the process makes the cache forget it: later events get a
  // new entry (the old one is parked, its token still open).
  auto end =
      controller.MakeNotification(kBehaviourNotification, 4,
                                  OlEventBuilder(kOperationTypeEndProcess, 0, kProcessInformationParent, 1).Record());
  EXPECT_EQ(controller.Deliver(end.get()), 0u);
  controller.Host().Log().Clear();
  CreateProcess(kProcessInformationParent, 5);
  const std::vector<int64_t> renewed = ImagePathTokens();
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0], tokens[0]);
  EXPECT_EQ(Controller::GetTokenUserName(AsHandle(renewed[0]), 0), u"WS\\alice");
  EXPECT_EQ(Controller::GetTokenUserName(AsHandle(tokens[0]), 0), u"WS\\alice");

  // The cache goes with the library, and its tokens are closed, parked or
  // not.
  controller.PreStopAndFinalize();
  EXPECT_EQ(Controller::GetTokenUserName(AsHandle(tokens[0]), 0), Controller::kUnknownAccount);
  EXPECT_EQ(Controller::GetTokenUserName(AsHandle(renewed[0]), 0), Controller::kUnknownAccount);
}

TEST_F(ProcessInformationTest, TheQueuedGenerationTakesTheTokenFromTheHostAndGivesItBack) {
  UseQueuedGeneration();
  controller.Start();
  // The test holds the process's entry, so the library is handed the same.
  HostProcessInfo* held = controller.Host().ProcessInfo().AcquireProcessInfo(kProcessInformationParent);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(held->userToken, 0u);
  EXPECT_EQ(Controller::GetTokenUserName(AsHandle(held->userToken), 0), u"WS\\alice");
  controller.Host().Log().Clear();

  CreateProcess(kProcessInformationParent, 1);
  CreateProcess(kStranger, 2);
  controller.PreStopAndFinalize();

  // Each event asked for its acting process once and gave back what it got.
  const std::vector<int64_t> acquired = ProcessIdsOf("HostProcessInfoService::AcquireProcessInfo");
  ASSERT_FALSE(acquired.empty());
  size_t parentAcquired = 0;
  for (int64_t id : acquired) parentAcquired += id == static_cast<int64_t>(kProcessInformationParent);
  EXPECT_GE(parentAcquired, 1u);
  EXPECT_NE(std::find(acquired.begin(), acquired.end(), static_cast<int64_t>(kStranger)), acquired.end());
  const std::vector<int64_t> released = ProcessIdsOf("HostProcessInfoService::ReleaseProcessInfo");
  EXPECT_EQ(released, std::vector<int64_t>(parentAcquired, static_cast<int64_t>(kProcessInformationParent)));
  // The parent's events carried the host's token; the stranger's none.
  const std::vector<int64_t> tokens = ImagePathTokens();
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), int64_t{held->userToken}), static_cast<ptrdiff_t>(parentAcquired));
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 0) + static_cast<ptrdiff_t>(parentAcquired),
            static_cast<ptrdiff_t>(tokens.size()));

  controller.Host().ProcessInfo().ReleaseProcessInfo(held);
  EXPECT_EQ(controller.Host().ProcessInfo().HeldCount(), 0u);
}

TEST_F(ProcessInformationTest, WithoutTheHostsServiceTheQueuedGenerationHasNoToken) {
  UseQueuedGeneration();
  controller.Host().Withhold(HostProcessInfoService::kIid);
  controller.Start();
  CreateProcess(kProcessInformationParent, 1);
  controller.PreStopAndFinalize();
  const std::vector<int64_t> tokens = ImagePathTokens();
  EXPECT_FALSE(tokens.empty());
  EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 0), static_cast<ptrdiff_t>(tokens.size()));
}

// A rule reporting every process creation with its acting process's
// remote-session flag (rule row 93, side 0).
Ioa::Testing::StreamWriter SessionFlagRule() {
  using Ioa::Testing::StreamWriter;
  StreamWriter stream;
  stream.VersionRecord(1);
  stream.ConditionRecord(1, StreamWriter().Field(0), 0x00, 0, StreamWriter().Varint(0));
  stream.RuleRecord("1", Ioa::Testing::WriteReportAction(MakeRuleId(3), {StreamWriter().SideField(93, 0)}));
  stream.EndRecord();
  return stream;
}

TEST(ProcessTreeTest, TheRemoteSessionFlagComesFromTheHostsProcessTree) {
  const Os::SimMachineScope machine =
      Os::SimMachineBuilder()
          .User(kUserSid, u"alice", u"WS")
          .Session(2, Os::WTS_PROTOCOL_TYPE_RDP)
          .Process({.id = 4000, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 2, .userSid = kUserSid})
          .Process({.id = 4001, .imagePath = u"C:\\Windows\\explorer.exe", .sessionId = 1, .userSid = kUserSid})
          .Process({.id = 4002, .imagePath = u"C:\\Windows\\services.exe", .sessionId = 0})
          .Install();
  LoadedController controller;
  controller.Start();
  ASSERT_EQ(controller.UpdateSignatures(SessionFlagRule()), 0u);
  const struct {
    uint64_t parent;
    const char* flag;
  } cases[] = {
      {4000, "1"},  // a Remote Desktop session
      {4001, "0"},  // the console session
      {4002, "0"},  // session 0
      {4242, "0"},  // a process the host does not know
  };
  uint64_t eventId = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent);
    const size_t before = controller.Host().Reports().ReportCount();
    auto notification = controller.MakeNotification(kBehaviourNotification, ++eventId,
                                                    ProcessCreationRecord(c.parent, kProcessInformationChild, u"x"));
    ASSERT_EQ(controller.Deliver(notification.get()), 0u);
    const std::vector<Host::DetectionReport> reports = controller.Host().Reports().Reports();
    ASSERT_EQ(reports.size(), before + 1);
    EXPECT_NE(Text::Utf16ToUtf8(reports.back().json).find("\"IsSessionRemote\":\"" + std::string(c.flag) + "\""),
              std::string::npos)
        << Text::Utf16ToUtf8(reports.back().json);
  }
  std::vector<int64_t> asked;
  for (const Host::HostCall& call : controller.Host().Log().CallsOf("HostTimeService::FindProcessTreeNode")) {
    asked.push_back(call.arguments.at(0));
  }
  EXPECT_EQ(asked, (std::vector<int64_t>{4000, 4001, 4002, 4242}));
}

}  // namespace
}  // namespace Vexo::IoaController
