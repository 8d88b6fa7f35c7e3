// The goodware request to the host's analysis service: its parameters, the
// answers with and without a hash, a late answer in one-second steps of the
// process clock, and a stop that ends a request the host never answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <thread>

#include "host/host_interface.h"
#include "host/stand_in_host.h"
#include "ioa/controller/analysis_requests.h"
#include "ioa/controller/library_state.h"
#include "platform/os/manual_clock.h"

namespace Vexo::IoaController {
namespace {

using ::testing::ElementsAre;

constexpr std::u16string_view kPath = u"2|\\PROGRAM FILES\\Tool\\tool.exe";
constexpr std::array<uint8_t, 16> kHash = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The requests run as in a library between its start and its stop; a test
// that finalised the library before leaves the library's stop flag set.
class RunningLibraryScope {
 public:
  RunningLibraryScope() { Library().stopping.store(false); }
  ~RunningLibraryScope() { Library().stopping.store(false); }
  RunningLibraryScope(const RunningLibraryScope&) = delete;
  RunningLibraryScope& operator=(const RunningLibraryScope&) = delete;
};

class AnalysisRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(holder->Bind(host.Interface()), 0u); }
  std::vector<std::string> RequestCalls() {
    std::vector<std::string> calls;
    for (const Host::HostCall& call : host.Log().Calls()) {
      if (call.operation.rfind("HostAnalysis", 0) == 0) calls.push_back(call.operation);
    }
    return calls;
  }

  RunningLibraryScope running;
  Os::ScopedManualClock clock;
  Host::StandInHost host;
  std::shared_ptr<AnalysisServiceHolder> holder = AnalysisServiceHolder::Create();
  std::array<uint8_t, 16> digest{};
};

TEST_F(AnalysisRequestTest, AnAnsweredRequestGivesTheFilesHash) {
  host.Analysis().Script(std::u16string(kPath), {kHash});
  EXPECT_TRUE(holder->RequestGoodwareClassification(kPath, 0x1C4, digest));
  EXPECT_EQ(digest, kHash);
  EXPECT_THAT(RequestCalls(), ElementsAre("HostAnalysisService::CreateRequest", "HostAnalysisRequest::SetFlags",
                                          "HostAnalysisRequest::SetTextItem", "HostAnalysisRequest::SetUserToken",
                                          "HostAnalysisRequest::SetAnalysisKind", "HostAnalysisRequest::SetPriority",
                                          "HostAnalysisRequest::Submit"));
  const auto calls = host.Log().Calls();
  const auto of = [&](const std::string& operation) {
    for (const Host::HostCall& call : calls) {
      if (call.operation == operation) return call;
    }
    return Host::HostCall{};
  };
  EXPECT_EQ(of("HostAnalysisService::CreateRequest").arguments, std::vector<int64_t>{3});
  EXPECT_EQ(of("HostAnalysisRequest::SetFlags").arguments, std::vector<int64_t>{0});
  EXPECT_EQ(of("HostAnalysisRequest::SetTextItem").arguments, std::vector<int64_t>{10});
  EXPECT_EQ(of("HostAnalysisRequest::SetTextItem").name, kPath);
  EXPECT_EQ(of("HostAnalysisRequest::SetUserToken").arguments, std::vector<int64_t>{0x1C4});
  EXPECT_EQ(of("HostAnalysisRequest::SetAnalysisKind").arguments, std::vector<int64_t>{1});
  EXPECT_EQ(of("HostAnalysisRequest::SetPriority").arguments, std::vector<int64_t>{0});
}

TEST_F(AnalysisRequestTest, AnAnswerWithoutAHashIsNoAnswer) {
  digest.fill(0xEE);
  EXPECT_FALSE(holder->RequestGoodwareClassification(kPath, 0, digest));
  EXPECT_EQ(digest, (std::array<uint8_t, 16>{}));
}

TEST_F(AnalysisRequestTest, NothingIsAskedForAnEmptyPathOrWhenUnavailable) {
  digest.fill(0xEE);
  EXPECT_FALSE(holder->RequestGoodwareClassification(u"", 0, digest));
  holder->MarkUnavailable();
  EXPECT_FALSE(holder->RequestGoodwareClassification(kPath, 0, digest));
  EXPECT_TRUE(RequestCalls().empty());
  EXPECT_EQ(digest[0], 0xEE);
}

TEST_F(AnalysisRequestTest, ALateAnswerIsAwaitedInOneSecondSteps) {
  host.Analysis().Script(std::u16string(kPath), {kHash, Host::AnalysisScript::Timing::Late, 2500});
  auto answer = std::async(std::launch::async, [&] { return holder->RequestGoodwareClassification(kPath, 0, digest); });
  for (int step = 0; step < 3; ++step) {
    // The requester and the service's thread both wait on the clock.
    ASSERT_TRUE(clock.Manual().AwaitWaiters(2));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    clock.Manual().Advance(1000);
    if (step == 2) break;
  }
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(digest, kHash);
}

TEST_F(AnalysisRequestTest, TheStopEndsARequestTheHostNeverAnswers) {
  host.Analysis().Script(std::u16string(kPath), {kHash, Host::AnalysisScript::Timing::Never});
  auto answer = std::async(std::launch::async, [&] { return holder->RequestGoodwareClassification(kPath, 0, digest); });
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  clock.Manual().Advance(5000);  // five steps pass without an answer
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  // The stop, without any more time passing, ends the wait and cancels.
  holder->MarkUnavailable();
  EXPECT_FALSE(answer.get());
  EXPECT_EQ(RequestCalls().back(), "HostAnalysisRequest::Cancel");
}

// An analysis service that keeps every request's behaviour and answers only
// when the test says, on a thread of its own, whatever became of the
// request: as a host may answer after the requester gave up.
class KeepingAnalysisService final : public Vexo::VexoObject<KeepingAnalysisService, HostAnalysisService> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<HostAnalysisService>>;

  HostAnalysisRequest* CreateRequest(uint32_t, IAnalysisBehaviour* behaviour) override {
    m_behaviours.emplace_back(behaviour);
    return new Request();
  }
  // Answers every kept request with a hash from another thread.
  void AnswerLate() {
    std::thread answering([this] {
      HostAnalysisAnswer answer;
      answer.hasFileHash = true;
      for (const VexoPtr<IAnalysisBehaviour>& behaviour : m_behaviours) behaviour->LoadAnalysisResult(&answer);
    });
    answering.join();
  }

 private:
  // Submitted at once, never finished, a cancellation refused.
  class Request final : public Vexo::VexoObject<Request, HostAnalysisRequest> {
   public:
    using VexoInterfaces = Vexo::InterfaceMap<>;
    void SetFlags(uint32_t) override {}
    void SetTextItem(uint32_t, const char16_t*) override {}
    void SetUserToken(uint32_t) override {}
    void SetAnalysisKind(VexoIID, uint32_t) override {}
    void SetPriority(uint32_t) override {}
    bool Submit(IVexoInterface*) override { return true; }
    bool Cancel() override { return false; }
    bool GetState(uint32_t* state) override {
      if (state != nullptr) *state = 1;
      return true;
    }

   private:
    ~Request() override = default;
  };
  ~KeepingAnalysisService() override = default;

  std::vector<VexoPtr<IAnalysisBehaviour>> m_behaviours;
};

// The library lets its holder go at finalisation while the host still holds
// a request: the host's late answer must not reach a freed holder.
TEST(AnalysisRequestLifetimeTest, AnAnswerAfterTheHolderWasLetGoReachesNoFreedHolder) {
  RunningLibraryScope running;
  Os::ScopedManualClock clock;
  auto service = VexoPtr<KeepingAnalysisService>::Adopt(new KeepingAnalysisService());
  const VexoPtr<Host::HostInterface> host = Host::HostInterface::Create();
  host->Install(HostAnalysisService::kIid, service.get());
  std::shared_ptr<AnalysisServiceHolder> holder = AnalysisServiceHolder::Create();
  ASSERT_EQ(holder->Bind(host.get()), 0u);
  std::array<uint8_t, 16> digest{};
  auto answer = std::async(std::launch::async, [&] { return holder->RequestGoodwareClassification(kPath, 0, digest); });
  ASSERT_TRUE(clock.Manual().AwaitWaiters(1));
  holder->MarkUnavailable();
  EXPECT_FALSE(answer.get());
  const std::weak_ptr<AnalysisServiceHolder> watched = holder;
  holder.reset();
  // The request the host keeps still holds the holder.
  EXPECT_FALSE(watched.expired());
  service->AnswerLate();
  host->WithdrawAll();
  service = nullptr;
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace Vexo::IoaController
