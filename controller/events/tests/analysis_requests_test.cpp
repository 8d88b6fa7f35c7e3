// The requests to the host's analysis service against the threaded scripted
// stand-in: the exact parameters each request sends, its waits in steps of
// the process clock, its cancellation when the service goes away or its
// bound passes, and the numbered result fields read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "controller/events/analysis_requests.h"
#include "controller/events/tests/analysis_test_support.h"
#include "host/analysis_objects_service.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Controller {
namespace {

using AnalysisTest::Bytes;
using Host::AnalysisObjectsScript;
using Host::ScriptedAnalysisResult;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

constexpr char16_t kPath[] = u"C:\\Tools\\tool.exe";
using Results = std::vector<ScriptedAnalysisResult>;

// One scripted result: the detection id and MD5, and as many items.
ScriptedAnalysisResult Result(uint32_t detectionId, uint8_t md5First = 0xA0, uint32_t items = 0) {
  // The detection id and the first MD5 byte let a test tell results apart. The item count sets how
  // many items are delivered for the result.
  ScriptedAnalysisResult result;
  std::vector<uint8_t> md5(16, 0);
  md5[0] = md5First;
  result.values = {{u"DetectionID", Bytes<uint32_t>(detectionId)}, {u"Md5", md5}};
  result.itemCount = items;
  return result;
}

// By default the script answers at once with no delay.
AnalysisObjectsScript Answer(Results results,
                             AnalysisObjectsScript::Timing timing = AnalysisObjectsScript::Timing::AtOnce,
                             uint32_t lateMs = 0) {
  AnalysisObjectsScript script;
  script.results = std::move(results);
  script.timing = timing;
  script.lateMs = lateMs;
  return script;
}

class AnalysisRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override { holder->Bind(service.get()); }
  void TearDown() override {
    holder->MarkUnavailable();
    service->Shutdown();
  }

  // "<operation> <numbers> <name>" of every analysis call, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const Host::HostCall& call : log->Calls()) {
      // Everything up to and including "::" is dropped, so "IHostAnalysis::Start" is logged as
      // "Start". Numbers and then the name are appended after spaces, and the name is copied one
      // character at a time.
      std::string line = call.operation.substr(call.operation.find("::") + 2);
      for (const int64_t argument : call.arguments) line += " " + std::to_string(argument);
      if (!call.name.empty()) line += " " + std::string(call.name.begin(), call.name.end());
      calls.push_back(line);
    }
    return calls;
  }
  // Moves the clock on in one-second steps while the request waits, until
  // it has answered.
  template <class T>
  void RunClockUntilReady(std::future<T>& answer) {
    // The loop polls each millisecond. It moves the clock only while someone waits on it, so time
    // never runs ahead of a request that has not yet begun waiting. Each move is the one-second
    // step the requests wait in.
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (clock.Manual().WaiterCount() > 0) clock.Advance(1000);
    }
  }
  size_t CountOf(const std::string& operation) const { return log->Count("IHostAnalysis::" + operation); }

  // The requests and Os::MonotonicMilliseconds read this manual clock, so time passes only when a
  // test advances it.
  Os::ScopedManualClock clock;
  std::shared_ptr<Host::CallLog> log = std::make_shared<Host::CallLog>();
  VexoPtr<Host::AnalysisObjectsService> service = Host::AnalysisObjectsService::Create(log);
  SharedAnalysisServiceHolder holder = std::make_shared<AnalysisServiceHolder>();
};

// Ids as the stand-in records them (the id's bytes in memory order).
std::string IdOf(const VexoIID& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&id);
  for (size_t i = 0; i < sizeof(id); ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

// Kind 12 sends every detail. number1 to number3 go out as three id numbers, text1 as "one" and
// the unset second text as "<null>". parameterB 0x40 is logged as 64, and flags E and F each send
// the number 1. The flags wantsType2 and wantsType4 come back as flags 2 and 4 set, while 1, 3 and
// 5 stay clear.
TEST_F(AnalysisRequestsTest, GoodwareRequestOfKind12SendsItsDetailsAndHandsOutTheResults) {
  service->Script(12, kPath, Answer({Result(0x11, 0xA1), Result(0x22, 0xA2)}));
  AnalysisRequest request;
  InitAnalysisRequest(&request);
  request.number1 = 101;
  request.number2 = 102;
  request.number3 = 103;
  request.parameterB = 0x40;
  request.wantsType2 = 1;
  request.wantsType4 = 1;
  request.sendFlagE = 1;
  request.sendFlagF = 1;
  request.text1 = u"one";
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  ASSERT_EQ(RequestGoodwareAnalysis(holder, kPath, 12, 7, &request, &behaviour), VEXO_OK);
  ASSERT_NE(behaviour, nullptr);
  const auto held = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(behaviour);
  EXPECT_EQ(held->ResultCount(), 2u);
  EXPECT_EQ(held->GetDetectionID(), 0x11u);  // the first result
  uint8_t flag = 9;
  for (const auto& [id, wanted] : std::vector<std::pair<uint32_t, uint8_t>>{{1, 0}, {2, 1}, {3, 0}, {4, 1}, {5, 0}}) {
    ASSERT_TRUE(held->GetBoolProperty(id, &flag));
    EXPECT_EQ(flag, wanted) << id;
  }
  EXPECT_THAT(Calls(), ElementsAreArray(std::vector<std::string>{
                           "CreateAnalysis 12",
                           "SetRequestParameterA 7",
                           "SetText 10 C:\\Tools\\tool.exe",
                           "SetRequestParameterB 64",
                           "SetIdNumber 101 " + IdOf(Vexo::MakeIid("{04BF0DC7-6534-8EE9-ECD3-58B9D84F5D38}")),
                           "SetIdNumber 102 " + IdOf(Vexo::MakeIid("{87DB8013-4EB9-14B6-474A-D6B74554C774}")),
                           "SetIdNumber 103 " + IdOf(Vexo::MakeIid("{4B5E2A6D-DC2F-93FB-448F-F6C9612CC538}")),
                           "SetIdText " + IdOf(Vexo::MakeIid("{637AAE0F-4B28-DB6C-6460-C9856952C0C0}")) + "=one",
                           "SetIdText " + IdOf(Vexo::MakeIid("{D1485898-4233-3764-A035-1D6363072CA0}")) + "=<null>",
                           "SetIdNumber 1 " + IdOf(Vexo::MakeIid("{E1B41D3A-F141-14E2-325C-461B273F2A51}")),
                           "SetIdNumber 1 " + IdOf(Vexo::MakeIid("{DCBE5F4A-A84C-BE3F-1A5D-641B2AD76787}")),
                           "Start",
                       }));
}

// With kind 3, number1 and the texts are not sent. Only parameters A and B, the path and one id
// number for sendFlagG go out before Start.
TEST_F(AnalysisRequestsTest, GoodwareRequestOfAnotherKindSendsNoDetails) {
  service->Script(3, kPath, Answer({Result(1)}));
  AnalysisRequest request;
  request.number1 = 5;
  request.sendFlagG = 1;
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  ASSERT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour), VEXO_OK);
  VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(behaviour);
  EXPECT_THAT(Calls(),
              ElementsAre("CreateAnalysis 3", "SetRequestParameterA 0", "SetText 10 C:\\Tools\\tool.exe",
                          "SetRequestParameterB 0",
                          "SetIdNumber 1 " + IdOf(Vexo::MakeIid("{12E4F715-60B6-6616-079D-A40DB7EBB654}")), "Start"));
}

// With no script for kind 3, the analysis finishes without results: the call fails and resets the
// preset 0x1 to null. A refused start, a refusing service and a null request fail too. None of
// these four calls polls the analysis state.
TEST_F(AnalysisRequestsTest, AFinishWithoutResultsOrAFailedStartHandsOutNothing) {
  AnalysisRequest request;
  CAnalysisBehaviourGoodware2* behaviour = reinterpret_cast<CAnalysisBehaviourGoodware2*>(0x1);
  EXPECT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour), VEXO_E_FAIL);
  EXPECT_EQ(behaviour, nullptr);

  AnalysisObjectsScript refused;
  refused.refuseStart = true;
  service->Script(3, kPath, refused);
  EXPECT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour), VEXO_E_FAIL);
  service->SetRefuse(true);
  EXPECT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour), VEXO_E_FAIL);
  EXPECT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, nullptr, &behaviour), VEXO_E_FAIL);
  EXPECT_EQ(behaviour, nullptr);
  EXPECT_EQ(CountOf("GetState"), 0u);
}

// The answer comes 2500 ms late. Waiting in one-second steps takes three advances (1000, 2000,
// 3000), so the clock has moved by at least 2500 ms. The request ends without cancelling.
TEST_F(AnalysisRequestsTest, ALateResultIsAwaitedInOneSecondStepsOfTheClock) {
  service->Script(3, kPath, Answer({Result(4)}, AnalysisObjectsScript::Timing::Late, 2500));
  AnalysisRequest request;
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  auto answer = std::async(std::launch::async,
                           [&] { return RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour); });
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the request's step and the late answer
  RunClockUntilReady(answer);
  EXPECT_EQ(answer.get(), VEXO_OK);
  EXPECT_GE(Os::MonotonicMilliseconds() - Os::ManualClock::kDefaultMonotonic, 2500u);
  VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(behaviour);
  EXPECT_EQ(CountOf("Cancel"), 0u);
}

// The analysis never answers. Once the service is marked gone, one clock step makes the request
// cancel once and check the state once. That check finds the analysis ended, so the request fails
// at once with no results handed out.
TEST_F(AnalysisRequestsTest, AServiceGoingAwayCancelsOnceAndEndsAtOnceWhenTheAnalysisEnded) {
  service->Script(3, kPath, Answer({Result(4)}, AnalysisObjectsScript::Timing::Never));
  AnalysisRequest request;
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  auto answer = std::async(std::launch::async,
                           [&] { return RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  holder->MarkUnavailable();
  clock.Advance(1000);
  EXPECT_EQ(answer.get(), VEXO_E_FAIL);
  EXPECT_EQ(behaviour, nullptr);
  EXPECT_EQ(CountOf("Cancel"), 1u);
  EXPECT_EQ(CountOf("GetState"), 1u);
}

// Here cancelling does not end the analysis. The request keeps checking the state once per
// one-second step, eight times, and then fails.
TEST_F(AnalysisRequestsTest, ACancelledAnalysisThatNeverEndsIsGivenEightSeconds) {
  AnalysisObjectsScript script = Answer({}, AnalysisObjectsScript::Timing::Never);
  script.endOnCancel = false;
  service->Script(3, kPath, script);
  AnalysisRequest request;
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  auto answer = std::async(std::launch::async,
                           [&] { return RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  holder->MarkUnavailable();
  RunClockUntilReady(answer);
  EXPECT_EQ(answer.get(), VEXO_E_FAIL);
  EXPECT_EQ(CountOf("Cancel"), 1u);
  EXPECT_EQ(CountOf("GetState"), 8u);
}

// Buffer requests use kind 22 and an empty script path. The name goes out as an id text and the
// path text as "<null>". The buffer size 13 is 8 leading zero bytes plus the 5 data bytes, as the
// recorded buffer shows. Parameter A is 9, from the call, and B is 2.
TEST_F(AnalysisRequestsTest, BufferRequestSendsItsBlobAndHandsOutTheResult) {
  service->Script(22, u"", Answer({Result(0x33)}));
  AnalysisRequest request;
  request.parameterB = 2;
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  ASSERT_EQ(RequestBufferAnalysis(holder, u"name", data, 5, 9, &request, &behaviour), VEXO_OK);
  const auto held = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(behaviour);
  EXPECT_EQ(held->GetDetectionID(), 0x33u);
  EXPECT_THAT(Calls(),
              ElementsAre("CreateAnalysis 22",
                          "SetIdText " + IdOf(Vexo::MakeIid("{FBB7C4FB-4742-A62E-9FF5-52BF8DA16195}")) + "=name",
                          "SetText 12 <null>", "SetBuffer 1 13", "SetRequestParameterA 9", "SetRequestParameterB 2",
                          "Start"));
  EXPECT_THAT(service->Buffers(), ElementsAre(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
}

// The clock jumps straight to the buffer bound and then steps until the request gives up. The
// request cancels once and hands out nothing.
TEST_F(AnalysisRequestsTest, BufferRequestThatIsNeverAnsweredGivesUpAtItsBound) {
  service->Script(22, u"", Answer({Result(1)}, AnalysisObjectsScript::Timing::Never));
  AnalysisRequest request;
  const uint8_t data[1] = {7};
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  auto answer = std::async(std::launch::async,
                           [&] { return RequestBufferAnalysis(holder, nullptr, data, 1, 0, &request, &behaviour); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kBufferAnalysisLimitMs);
  RunClockUntilReady(answer);
  EXPECT_EQ(answer.get(), VEXO_E_FAIL);
  EXPECT_EQ(behaviour, nullptr);
  EXPECT_EQ(CountOf("Cancel"), 1u);
}

// Even though no result arrives and the request is cancelled at its bound, it answers OK. 0x77
// goes out as the id number 119, and the last argument 5 goes out as parameter B. The buffer is 8
// leading bytes plus the 2 data bytes, 10 in all. Only the first 13 calls, up to Cancel, are
// checked.
TEST_F(AnalysisRequestsTest, RequestWithInfoAnswers0EvenWithoutAResult) {
  service->Script(17, u"", Answer({}, AnalysisObjectsScript::Timing::Never));
  const uint8_t data[2] = {0xAB, 0xCD};
  auto answer =
      std::async(std::launch::async, [&] { return RequestAnalysisWithInfo(holder, u"op", 0x77, data, 2, 5); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(kInfoAnalysisLimitMs);
  RunClockUntilReady(answer);
  EXPECT_EQ(answer.get(), VEXO_OK);
  const std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), 13u);
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 13),
              ElementsAreArray(std::vector<std::string>{
                  "CreateAnalysis 17", "SetRequestParameterA 6", "SetRequestParameterC 1",
                  "SetIdNumber 1642 " + IdOf(Vexo::MakeIid("{CB37C06E-1CF3-76EE-F98C-912C2493D808}")),
                  "SetIdNumber 14 " + IdOf(Vexo::MakeIid("{1507C5B9-F5DB-9378-5D42-EF539256567C}")),
                  "SetIdNumber 0 " + IdOf(Vexo::MakeIid("{1DC4B41B-F9DE-4AAD-11B7-D6C381218605}")),
                  "SetIdText " + IdOf(Vexo::MakeIid("{A3B193D3-7A51-12FA-1831-E1BABFDC34D7}")) + "=op",
                  "SetIdNumber 119 " + IdOf(Vexo::MakeIid("{41F103D7-49EA-19B8-060D-4AA39A873F8F}")),
                  "SetText 12 <null>", "SetBuffer 1 10", "SetRequestParameterB 5", "Start", "Cancel"}));
  EXPECT_THAT(service->Buffers(), ElementsAre(std::vector<uint8_t>{0x6A, 0x06, 0, 0, 0x0E, 0, 0, 0, 0xAB, 0xCD}));
}

// The call returns at once, and delivery happens later; AwaitDelivered waits for it. The result's
// two items reach the sink, then "end", then "finished". The operation text goes out as "SetText
// 10" and the argument 3 as parameter B.
TEST_F(AnalysisRequestsTest, OperationRequestDeliversItemsAndTheFinishToTheSink) {
  service->Script(17, u"cmd /c x", Answer({Result(1, 0, 2)}));
  auto sink = VexoPtr<AnalysisTest::Sink>::Adopt(new AnalysisTest::Sink());
  EXPECT_TRUE(RequestOperationAnalysis(holder, u"cmd /c x", 3, sink.get()));
  ASSERT_TRUE(service->AwaitDelivered());
  EXPECT_THAT(sink->Calls(), ElementsAre(EndsWith(" 1"), EndsWith(" 1"), "end", "finished"));
  EXPECT_THAT(Calls(), ElementsAre("CreateAnalysis 17", "SetRequestParameterA 6", "SetRequestParameterC 1",
                                   "SetIdNumber 1640 " + IdOf(Vexo::MakeIid("{CB37C06E-1CF3-76EE-F98C-912C2493D808}")),
                                   "SetIdNumber 9 " + IdOf(Vexo::MakeIid("{1507C5B9-F5DB-9378-5D42-EF539256567C}")),
                                   "SetIdNumber 0 " + IdOf(Vexo::MakeIid("{1DC4B41B-F9DE-4AAD-11B7-D6C381218605}")),
                                   "SetText 10 cmd /c x", "SetRequestParameterB 3", "Start"));
}

TEST_F(AnalysisRequestsTest, ResultsAfterTheServiceWentAwayDoNotReachTheSink) {
  service->Script(17, u"op", Answer({Result(1, 0, 1)}, AnalysisObjectsScript::Timing::Late, 100));
  auto sink = VexoPtr<AnalysisTest::Sink>::Adopt(new AnalysisTest::Sink());
  ASSERT_TRUE(RequestOperationAnalysis(holder, u"op", 0, sink.get()));
  holder->MarkUnavailable();
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(100);
  ASSERT_TRUE(service->AwaitDelivered());
  EXPECT_TRUE(sink->Calls().empty());
}

// The request returns true after Start without waiting for a result. The buffer is 8 leading bytes
// plus "abc", 11 in all.
TEST_F(AnalysisRequestsTest, AmsiBufferRequestStartsWithoutWaiting) {
  const uint8_t data[3] = {'a', 'b', 'c'};
  EXPECT_TRUE(RequestAmsiBufferAnalysis(holder, data, 3));
  EXPECT_THAT(Calls(), ElementsAre("CreateAnalysis 17", "SetRequestParameterA 6", "SetRequestParameterC 1",
                                   "SetIdNumber 1642 " + IdOf(Vexo::MakeIid("{CB37C06E-1CF3-76EE-F98C-912C2493D808}")),
                                   "SetIdNumber 9 " + IdOf(Vexo::MakeIid("{1507C5B9-F5DB-9378-5D42-EF539256567C}")),
                                   "SetIdNumber 0 " + IdOf(Vexo::MakeIid("{1DC4B41B-F9DE-4AAD-11B7-D6C381218605}")),
                                   "SetText 12 <null>", "SetBuffer 1 11", "Start"));
  EXPECT_THAT(service->Buffers(), ElementsAre(std::vector<uint8_t>{0x6A, 0x06, 0, 0, 9, 0, 0, 0, 'a', 'b', 'c'}));
}

TEST_F(AnalysisRequestsTest, WithoutAServiceNothingIsAsked) {
  holder->MarkUnavailable();
  AnalysisRequest request;
  const uint8_t data[1] = {1};
  auto* untouched = reinterpret_cast<CAnalysisBehaviourGoodware2*>(0x10);
  CAnalysisBehaviourGoodware2* behaviour = untouched;
  EXPECT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &behaviour), VEXO_E_NOT_READY);
  EXPECT_EQ(RequestGoodwareAnalysis(nullptr, kPath, 3, 0, &request, &behaviour), VEXO_E_NOT_READY);
  EXPECT_EQ(RequestBufferAnalysis(holder, nullptr, data, 1, 0, &request, &behaviour), VEXO_E_FAIL);
  EXPECT_EQ(behaviour, untouched);
  EXPECT_EQ(RequestAnalysisWithInfo(holder, u"x", 0, data, 1, 0), VEXO_E_FAIL);
  EXPECT_FALSE(RequestOperationAnalysis(holder, u"x", 0, nullptr));
  EXPECT_FALSE(RequestAmsiBufferAnalysis(holder, data, 1));
  EXPECT_TRUE(log->Calls().empty());
}

// ---- result fields

class ResultFieldTest : public AnalysisRequestsTest {
 protected:
  // Three results are scripted for each test, at indexes 0 to 2. Only the first carries the extra
  // values, so index 1 has only a detection id and an MD5.
  void SetUp() override {
    AnalysisRequestsTest::SetUp();
    ScriptedAnalysisResult full = Result(0x10, 0xA1);
    full.values[u"MWType"] = Bytes<uint32_t>(14);
    full.values[u"HasMacros"] = Bytes<uint8_t>(1);
    full.values[u"Publisher"] = {'P', 0, 'u', 0};
    full.values[u"SHA256"] = std::vector<uint8_t>(32, 0x5E);
    full.values[u"MWClass"] = Bytes<uint32_t>(30);
    service->Script(3, kPath, Answer({full, Result(0x20), Result(0x30)}));
    AnalysisRequest request;
    CAnalysisBehaviourGoodware2* raw = nullptr;
    ASSERT_EQ(RequestGoodwareAnalysis(holder, kPath, 3, 0, &request, &raw), VEXO_OK);
    behaviour = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(raw);
  }
  VexoPtr<CAnalysisBehaviourGoodware2> behaviour;
};

TEST_F(ResultFieldTest, FieldsReadBackByKindWithTheirSizes) {
  struct Case {
    uint32_t index, field, size;
    uint32_t code, sizeAfter;
    std::vector<uint8_t> written;  // the first sizeAfter bytes, when written
  };
  // Each case gives the result index, the field, the size passed in, the expected code, the size
  // afterwards and the bytes written. For example, field 7 with room for 8 writes 4 bytes and sets
  // the size to 4. Field 9 with room for only 8 answers "more data" and the 16 it needs. Index 3
  // lies beyond the three results.
  const Case cases[] = {
      // clang-format off
      {0, 0, 4, VEXO_OK, 4, Bytes<uint32_t>(0x10)},
      {1, 0, 4, VEXO_OK, 4, Bytes<uint32_t>(0x20)},
      {0, 5, 4, VEXO_OK, 4, Bytes<uint32_t>(30)},
      {0, 7, 8, VEXO_OK, 4, Bytes<uint32_t>(14)},
      {0, 11, 4, VEXO_OK, 4, Bytes<uint32_t>(3)},
      {2, 12, 4, VEXO_OK, 4, Bytes<uint32_t>(0xFFFFFFFF)},
      {0, 20, 1, VEXO_OK, 1, {1}},
      {0, 9, 16, VEXO_OK, 16, [] { std::vector<uint8_t> md5(16, 0); md5[0] = 0xA1; return md5; }()},
      {0, 31, 32, VEXO_OK, 32, std::vector<uint8_t>(32, 0x5E)},
      {0, 8, 4, VEXO_OK, 4, {'P', 0, 'u', 0}},
      {0, 9, 8, VEXO_E_MORE_DATA, 16, {}},
      {0, 22, 31, VEXO_E_MORE_DATA, 32, {}},
      {0, 3, 3, VEXO_E_MORE_DATA, 4, {}},
      {0, 8, 2, VEXO_E_MORE_DATA, 4, {}},
      {3, 0, 4, VEXO_E_INDEX_BEYOND_RESULTS, 4, {}},
      // clang-format on
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(40, 0xEE);
    uint32_t size = c.size;
    EXPECT_EQ(GetAnalysisResultField(behaviour.get(), c.index, c.field, out.data(), &size), c.code)
        << c.index << "/" << c.field;
    EXPECT_EQ(size, c.sizeAfter) << c.field;
    if (!c.written.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.sizeAfter), c.written) << c.field;
    }
  }
}

TEST_F(ResultFieldTest, AbsentValuesAndUnknownFieldsWriteNothing) {
  // At index 1 fields 2, 13 and 22 have no value, and field 40 is unknown. Each answers OK without
  // writing a byte of the 0xEE-filled output.
  for (const auto& [field, size] : std::vector<std::pair<uint32_t, uint32_t>>{{2, 4}, {13, 1}, {22, 32}, {40, 4}}) {
    std::vector<uint8_t> out(32, 0xEE);
    uint32_t inOut = size;
    EXPECT_EQ(GetAnalysisResultField(behaviour.get(), 1, field, out.data(), &inOut), VEXO_OK) << field;
    EXPECT_EQ(out, std::vector<uint8_t>(32, 0xEE)) << field;
  }
  uint32_t size = 0;
  // A named value missing from the result fails instead of answering OK.
  EXPECT_EQ(GetAnalysisResultField(behaviour.get(), 1, 21, nullptr, &size), VEXO_E_FAIL);  // absent named value
}

TEST_F(ResultFieldTest, ANullOutWithSize0AsksForTheSize) {
  // A null output with size 0 answers "more data" and each field's size: 4 for a number, 1 for a
  // flag, 16 for MD5, and 4 for the value's own length.
  for (const auto& [field, expected] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 4}, {13, 1}, {9, 16}, {8, 4}}) {
    uint32_t size = 0;
    EXPECT_EQ(GetAnalysisResultField(behaviour.get(), 0, field, nullptr, &size), VEXO_E_MORE_DATA) << field;
    EXPECT_EQ(size, expected) << field;
  }
  uint32_t size = 4;
  // A null output with a nonzero size is an invalid argument, and so is a null behaviour.
  EXPECT_EQ(GetAnalysisResultField(behaviour.get(), 0, 0, nullptr, &size), VEXO_E_INVALIDARG);
  EXPECT_EQ(GetAnalysisResultField(nullptr, 0, 0, nullptr, &size), VEXO_E_INVALIDARG);
}

// A behaviour built directly on a holder has no results. Its getters answer defaults and write
// nothing, named reads fail, and index 0 already lies beyond its results.
TEST(GoodwareBehaviourTest, WithoutResultsTheAccessorsAnswerTheirDefaults) {
  auto holder = std::make_shared<AnalysisServiceHolder>();
  auto behaviour = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(new CAnalysisBehaviourGoodware2(holder));
  EXPECT_EQ(behaviour->GetRecommended(), 0xFFFFFFFFu);
  EXPECT_EQ(behaviour->GetMWClass(), 0u);
  uint8_t md5[16] = {0xEE};
  EXPECT_FALSE(behaviour->GetMd5(md5));
  EXPECT_EQ(md5[0], 0xEE);
  uint32_t size = 4;
  EXPECT_EQ(behaviour->GetResultValue(u"Publisher", md5, &size), VEXO_E_FAIL);
  size = 4;
  EXPECT_EQ(GetAnalysisResultField(behaviour.get(), 0, 0, md5, &size), VEXO_E_INDEX_BEYOND_RESULTS);
}

}  // namespace
}  // namespace Vexo::Controller
