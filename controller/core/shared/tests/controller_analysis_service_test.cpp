// The controller's counted holder of the host's analysis service, against
// the stand-in host's view for this controller: the host's answer decides
// whether requests may go out, requests reach the stand-in's analysis
// objects, and the stop never frees the holder under a waiting request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>

#include "controller/core/shared/controller_analysis_service.h"
#include "host/stand_in_host.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

using Host::AnalysisObjectsScript;
using Host::ScriptedAnalysisResult;

constexpr char16_t kPath[] = u"C:\\Tools\\tool.exe";
constexpr uint32_t kKind = 3;

AnalysisObjectsScript DetectionAnswer(uint32_t detectionId, AnalysisObjectsScript::Timing timing) {
  ScriptedAnalysisResult result;
  std::vector<uint8_t> value(4);
  std::memcpy(value.data(), &detectionId, 4);
  result.values = {{u"DetectionID", value}};
  AnalysisObjectsScript script;
  script.results = {result};
  script.timing = timing;
  return script;
}

class ControllerAnalysisServiceTest : public ::testing::Test {
 protected:
  ~ControllerAnalysisServiceTest() override {
    slot.MarkUnavailable();
    slot.Free();
    host.AnalysisObjects().Shutdown();
  }

  uint32_t Request(const SharedAnalysisServiceHolder& holder, CAnalysisBehaviourGoodware2** behaviour) {
    AnalysisRequest request;
    return RequestGoodwareAnalysis(holder, kPath, kKind, 0, &request, behaviour);
  }

  Os::ScopedManualClock clock;
  Host::StandInHost host;
  ControllerAnalysisServiceSlot slot;
};

TEST_F(ControllerAnalysisServiceTest, ARequestThroughTheHoldersServiceReachesTheStandIn) {
  host.AnalysisObjects().Script(kKind, kPath, DetectionAnswer(0x21, AnalysisObjectsScript::Timing::AtOnce));
  slot.Open(host.ControllerInterface());
  ASSERT_NE(slot.Holder(), nullptr);
  EXPECT_TRUE(slot.Holder()->IsAvailable());

  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  ASSERT_EQ(Request(slot.Holder(), &behaviour), VEXO_OK);
  const auto held = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(behaviour);
  EXPECT_EQ(held->GetDetectionID(), 0x21u);
  EXPECT_EQ(host.Log().Count("IHostAnalysisService::CreateAnalysis"), 1u);
  // The other controller's shape of the service is not asked.
  EXPECT_EQ(host.Log().Count("HostAnalysisService::CreateRequest"), 0u);
}

TEST_F(ControllerAnalysisServiceTest, WithoutAnAvailableServiceRequestsAreRefused) {
  struct Case {
    const char* name;
    bool withhold;
    bool nullHost;
    bool freed;
  };
  const Case cases[] = {
      {"host without the service", true, false, false},
      {"no host", false, true, false},
      {"freed by the stop", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host::StandInHost local;
    if (c.withhold) local.Withhold(Analysis::IHostAnalysisService::kIid);
    ControllerAnalysisServiceSlot localSlot;
    localSlot.Open(c.nullHost ? nullptr : local.ControllerInterface());
    if (c.freed) {
      localSlot.MarkUnavailable();
      localSlot.Free();
      EXPECT_EQ(localSlot.Holder(), nullptr);
    } else {
      ASSERT_NE(localSlot.Holder(), nullptr);
      EXPECT_FALSE(localSlot.Holder()->IsAvailable());
    }
    CAnalysisBehaviourGoodware2* behaviour = nullptr;
    EXPECT_EQ(Request(localSlot.Holder(), &behaviour), VEXO_E_NOT_READY);
    EXPECT_EQ(behaviour, nullptr);
    EXPECT_EQ(local.Log().Count("IHostAnalysisService::CreateAnalysis"), 0u);
  }
}

TEST_F(ControllerAnalysisServiceTest, TheStopNeverFreesTheHolderUnderAWaitingRequest) {
  host.AnalysisObjects().Script(kKind, kPath, DetectionAnswer(0x21, AnalysisObjectsScript::Timing::Never));
  slot.Open(host.ControllerInterface());
  std::weak_ptr<AnalysisServiceHolder> watched = slot.Holder();
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  auto answer = std::async(std::launch::async, [&] { return Request(slot.Holder(), &behaviour); });
  ASSERT_TRUE(clock.AwaitWaiters(1));

  // The stop: unavailable, service released, the library's reference gone.
  slot.MarkUnavailable();
  slot.Free();
  EXPECT_EQ(slot.Holder(), nullptr);
  EXPECT_FALSE(watched.expired());  // the waiting request still holds it

  clock.Advance(1000);  // the request's next step sees the mark and cancels
  EXPECT_EQ(answer.get(), VEXO_E_FAIL);
  EXPECT_EQ(behaviour, nullptr);
  EXPECT_EQ(host.Log().Count("IHostAnalysis::Cancel"), 1u);
  // Once the stand-in lets go of the behaviour, nothing holds the holder.
  host.AnalysisObjects().Shutdown();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace Vexo::Controller
