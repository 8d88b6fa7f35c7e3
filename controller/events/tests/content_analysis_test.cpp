// Content requests: the parameters they send, the callback once per result
// that carries a path and confidential data and once at the finish, the
// indexed result, and the failures that leave no handle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "controller/events/content_analysis.h"
#include "controller/events/tests/analysis_test_support.h"
#include "host/analysis_objects_service.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

using AnalysisTest::Bytes;
using Host::AnalysisObjectsScript;
using Host::ScriptedAnalysisResult;
using ::testing::ElementsAre;

// What the callback saw, copied while the bytes are valid.
struct Seen {
  std::string path;
  std::string data;
  uint32_t state;
  uint32_t indexed;
  uint8_t finished;
  uint32_t dataSize;
};

// result is the buffer that the request's context points at. seen holds copies made inside the
// callback, and mutex guards seen against concurrent callbacks.
struct Recorder {
  ContentAnalysisResult result;
  std::mutex mutex;
  std::vector<Seen> seen;
};

// The recorder of the running test.
std::atomic<Recorder*> g_recorder{nullptr};

// The callback receives only the context, so it reaches the recorder through g_recorder. It copies
// path and data into strings at once because the result's buffers are freed after the calls; the
// first test sees both pointers null afterwards. A null pointer becomes an empty string.
void OnContent(void* context) {
  Recorder* recorder = g_recorder.load();
  const ContentAnalysisResult& r = *static_cast<ContentAnalysisResult*>(context);
  Seen seen{r.pathData != nullptr ? std::string(reinterpret_cast<const char*>(r.pathData), r.pathSize) : "",
            r.confidentialData != nullptr
                ? std::string(reinterpret_cast<const char*>(r.confidentialData), r.confidentialDataSize)
                : "",
            r.state,
            r.indexedResult,
            r.finished,
            r.confidentialDataSize};
  std::lock_guard lock(recorder->mutex);
  recorder->seen.push_back(seen);
}

// Only the parts given become property values. An empty path or empty data leaves that name out
// entirely, and indexed adds a 4-byte INDEXED_RESULT. So ContentResult("", "data") carries no Path
// at all.
ScriptedAnalysisResult ContentResult(std::string path, std::string data, std::optional<uint32_t> indexed = {}) {
  ScriptedAnalysisResult result;
  if (!path.empty()) result.values[u"Path"] = std::vector<uint8_t>(path.begin(), path.end());
  if (!data.empty()) result.values[u"ConfidentialInfoData"] = std::vector<uint8_t>(data.begin(), data.end());
  if (indexed) result.values[u"INDEXED_RESULT"] = Bytes<uint32_t>(*indexed);
  return result;
}

class ContentAnalysisTest : public ::testing::Test {
 protected:
  // The callback and context are set before any request is made. g_recorder points at this
  // fixture's recorder so that OnContent, which only receives the context, can find it.
  void SetUp() override {
    holder->Bind(service.get());
    request.kind = 5;
    request.parameterB = 0x30;
    request.callback = OnContent;
    request.context = &recorder.result;
    g_recorder = &recorder;
  }
  // Marks the holder unavailable before shutting the service down, then deletes whatever handle
  // the test left behind; deleting a null handle does nothing.
  void TearDown() override {
    holder->MarkUnavailable();
    service->Shutdown();
    delete handle;
  }
  // The script is registered under 22, the id the host log later shows for CreateAnalysis. The run
  // asserts success and a non-null handle, then waits for delivery so that recorder.seen is
  // complete before the test reads it.
  void Run(std::vector<ScriptedAnalysisResult> results) {
    AnalysisObjectsScript script;
    script.results = std::move(results);
    service->Script(22, u"", script);
    ASSERT_EQ(RequestContentAnalysis(holder, {u"C:\\a.doc", u"C:\\b.doc"}, &request, &handle), VEXO_OK);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(service->AwaitDelivered());
  }

  Os::ScopedManualClock clock;
  std::shared_ptr<Host::CallLog> log = std::make_shared<Host::CallLog>();
  VexoPtr<Host::AnalysisObjectsService> service = Host::AnalysisObjectsService::Create(log);
  SharedAnalysisServiceHolder holder = std::make_shared<AnalysisServiceHolder>();
  AnalysisRequest request;
  Recorder recorder;
  ContentAnalysisHandle* handle = nullptr;
};

TEST_F(ContentAnalysisTest, EachCompleteResultAndTheFinishReachTheCallback) {
  // Of the four results, only p1 and p3 carry both a path and data: p2 has no data and the third
  // has no path. Those two become seen[0] and seen[1]. The third callback is the finish, with
  // finished 1 and a data size of 0.
  Run({ContentResult("p1", "secret"), ContentResult("p2", ""), ContentResult("", "data"), ContentResult("p3", "x")});
  ASSERT_EQ(recorder.seen.size(), 3u);
  EXPECT_EQ(recorder.seen[0].path, "p1");
  EXPECT_EQ(recorder.seen[0].data, "secret");
  EXPECT_EQ(recorder.seen[0].state, 1u);
  EXPECT_EQ(recorder.seen[1].path, "p3");
  EXPECT_EQ(recorder.seen[2].finished, 1);
  EXPECT_EQ(recorder.seen[2].dataSize, 0u);
  EXPECT_EQ(recorder.result.pathData, nullptr);  // freed after the calls
  EXPECT_EQ(recorder.result.confidentialData, nullptr);
  // Flattens the host log to each operation plus its first argument. There is one SetText per
  // requested file, and request.parameterB 0x30 shows up as SetRequestParameterB 48.
  std::vector<std::string> calls;
  for (const Host::HostCall& call : log->Calls()) {
    calls.push_back(call.operation + (call.arguments.empty() ? "" : " " + std::to_string(call.arguments[0])));
  }
  EXPECT_THAT(calls, ElementsAre("IHostAnalysisService::CreateAnalysis 22", "IHostAnalysis::SetText 10",
                                 "IHostAnalysis::SetText 10", "IHostAnalysis::SetRequestParameterC 5",
                                 "IHostAnalysis::SetRequestParameterA 20", "IHostAnalysis::SetRequestParameterB 48",
                                 "IHostAnalysis::Start"));
}

TEST_F(ContentAnalysisTest, AskingForTheIndexedResultKeepsTheState) {
  // A state set before the run is what every callback sees and what remains afterwards. The
  // indexed value is 7 only for the result that carried INDEXED_RESULT; the result without one
  // reads 0.
  recorder.result.state = 2;
  Run({ContentResult("p1", "d", 7), ContentResult("p2", "d")});
  ASSERT_EQ(recorder.seen.size(), 3u);
  EXPECT_EQ(recorder.seen[0].state, 2u);
  EXPECT_EQ(recorder.seen[0].indexed, 7u);
  EXPECT_EQ(recorder.seen[1].indexed, 0u);  // absent
  EXPECT_EQ(recorder.result.state, 2u);
}

TEST_F(ContentAnalysisTest, FailuresLeaveNoHandle) {
  AnalysisObjectsScript refused;
  refused.refuseStart = true;
  service->Script(22, u"", refused);
  // The handle is preset to a non-null value so the next check shows that the failing call writes
  // nullptr into it.
  handle = reinterpret_cast<ContentAnalysisHandle*>(0x1);
  EXPECT_EQ(RequestContentAnalysis(holder, {u"C:\\a"}, &request, &handle), VEXO_E_FAIL);
  EXPECT_EQ(handle, nullptr);
  // Covers four failure paths in turn: a scripted refusal to start, a request with no callback, a
  // service that refuses, and a holder marked unavailable. Each returns VEXO_E_FAIL.
  AnalysisRequest noCallback = request;
  noCallback.callback = nullptr;
  EXPECT_EQ(RequestContentAnalysis(holder, {u"C:\\a"}, &noCallback, &handle), VEXO_E_FAIL);
  service->SetRefuse(true);
  EXPECT_EQ(RequestContentAnalysis(holder, {u"C:\\a"}, &request, &handle), VEXO_E_FAIL);
  holder->MarkUnavailable();
  EXPECT_EQ(RequestContentAnalysis(holder, {u"C:\\a"}, &request, &handle), VEXO_E_FAIL);
  EXPECT_EQ(handle, nullptr);
}

TEST_F(ContentAnalysisTest, AfterTheStopBeganEventsAreIgnored) {
  AnalysisObjectsScript late;
  late.results = {ContentResult("p", "d")};
  // Late timing holds the result until the manual clock moves 50 ms. AwaitWaiters(1) makes sure
  // the delivery is already waiting on the clock before Advance. Because the holder was marked
  // unavailable first, the delivery lands after the stop and must reach no callback.
  late.timing = AnalysisObjectsScript::Timing::Late;
  late.lateMs = 50;
  service->Script(22, u"", late);
  ASSERT_EQ(RequestContentAnalysis(holder, {u"C:\\a"}, &request, &handle), VEXO_OK);
  holder->MarkUnavailable();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(50);
  ASSERT_TRUE(service->AwaitDelivered());
  EXPECT_TRUE(recorder.seen.empty());
}

// Bool property 3 is accepted and read back, while bool 6 and uint 1 are refused both ways.
// QueryInterface for IAnalysisBehaviour fails and leaves the output pointer at its preset 0x5.
TEST(GenericAnalysisBehaviourTest, HoldsOnlyTheFiveEventTypes) {
  auto behaviour = VexoPtr<CGenericAnalysisBehaviour>::Adopt(new CGenericAnalysisBehaviour(nullptr, nullptr, nullptr));
  uint8_t value = 9;
  EXPECT_TRUE(behaviour->SetBoolProperty(3, 1));
  EXPECT_TRUE(behaviour->GetBoolProperty(3, &value));
  EXPECT_EQ(value, 1);
  EXPECT_FALSE(behaviour->SetBoolProperty(6, 1));
  EXPECT_FALSE(behaviour->GetBoolProperty(6, &value));
  uint32_t number = 0;
  EXPECT_FALSE(behaviour->SetUIntProperty(1, 1));
  EXPECT_FALSE(behaviour->GetUIntProperty(1, &number));
  void* out = reinterpret_cast<void*>(0x5);
  EXPECT_EQ(behaviour->QueryInterface(IAnalysisBehaviour::kIid, &out), VEXO_E_FAIL);
  EXPECT_EQ(out, reinterpret_cast<void*>(0x5));
}

}  // namespace
}  // namespace Vexo::Controller
