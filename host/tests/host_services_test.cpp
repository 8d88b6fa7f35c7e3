// The stand-in's services of the IOA road: the notification-object service,
// the detection-report sink and the time service, each answering by its id
// and recording its calls.
#include <atomic>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/vexo_ptr.h"
#include "host/stand_in_host.h"
#include "platform/os/manual_clock.h"

namespace {

using ::testing::ElementsAre;
using Vexo::Host::StandInHost;

template <class Service>
VexoPtr<Service> Ask(StandInHost& host) {
  VexoPtr<Service> service;
  EXPECT_EQ(service.QueryFrom(host.Interface()), 0u);
  return service;
}

TEST(HostServicesTest, NotificationObjectsAreTheNotificationsThemselves) {
  StandInHost host;
  const VexoPtr<NotificationObjectService> objects = Ask<NotificationObjectService>(host);
  auto notification = Vexo::Host::NotificationObject::Make(0x200014, host.SharedLog());
  const auto object = VexoPtr<IVexoInterface>::Adopt(objects->ObjectOfNotification(notification.get()));
  VexoPtr<HostNotification> data;
  ASSERT_EQ(data.QueryFrom(object.get()), 0u);
  EXPECT_EQ(data.get(), static_cast<HostNotification*>(notification.get()));

  host.Objects().SetRefuse(true);
  EXPECT_EQ(objects->ObjectOfNotification(notification.get()), nullptr);
  EXPECT_EQ(host.Log().Count("NotificationObjectService::ObjectOfNotification"), 2u);
}

TEST(HostServicesTest, TheSinkKeepsACopyOfEveryReport) {
  StandInHost host;
  const VexoPtr<DetectionReportSink> sink = Ask<DetectionReportSink>(host);
  {
    std::u16string json = u"{\"RuleID\":\"R\"}";
    const uint64_t processes[] = {10, 20};
    const uint64_t events[] = {1, 2};
    host.Reports().SetAnswer(0x80000000);
    EXPECT_EQ(sink->Report(2, u"R", u"I", json.c_str(), 2, processes, events), 0x80000000u);
  }
  ASSERT_EQ(host.Reports().ReportCount(), 1u);
  const Vexo::Host::DetectionReport report = host.Reports().Reports()[0];
  EXPECT_EQ(report.json, u"{\"RuleID\":\"R\"}");
  EXPECT_THAT(report.processIds, ElementsAre(10u, 20u));
  EXPECT_THAT(report.eventIds, ElementsAre(1u, 2u));
  EXPECT_THAT(host.Log().CallsOf("DetectionReportSink::Report")[0].arguments, ElementsAre(2, 2));
}

TEST(HostServicesTest, TheEventTimeBaseIsTheProcessClockUnlessScripted) {
  Vexo::Os::ScopedManualClock clock;
  StandInHost host;
  const VexoPtr<HostTimeService> time = Ask<HostTimeService>(host);
  uint64_t value = 1;
  uint64_t fileTime = 0;
  uint32_t status = 0;
  clock.Advance(1500);
  time->GetEventTimeBase(nullptr, &value, &fileTime, &status);
  EXPECT_EQ(status, kEventTimeIsFileTime);
  EXPECT_EQ(fileTime, Vexo::Os::ManualClock::kDefaultFileTime + 1500 * 10'000);

  host.Time().SetAnswer(123, 0, 0);
  time->GetEventTimeBase(nullptr, &value, &fileTime, &status);
  EXPECT_EQ(value, 123u);
  EXPECT_EQ(status, 0u);

  // Without the script again, the clock answers again.
  host.Time().ClearAnswer();
  clock.Advance(500);
  time->GetEventTimeBase(nullptr, &value, &fileTime, &status);
  EXPECT_EQ(status, kEventTimeIsFileTime);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(fileTime, Vexo::Os::ManualClock::kDefaultFileTime + 2000 * 10'000);
  EXPECT_EQ(host.Log().Count("HostTimeService::GetEventTimeBase"), 3u);
}

TEST(HostServicesTest, EventStampsAreKeptByTheTimeService) {
  Vexo::Os::ScopedManualClock clock;
  StandInHost host;
  const VexoPtr<HostTimeService> time = Ask<HostTimeService>(host);
  constexpr uint64_t kStart = Vexo::Os::ManualClock::kDefaultFileTime;
  constexpr uint64_t kStartNs = 1'704'067'200ull * 1'000'000'000;
  uint64_t fileTime = 0;
  uint64_t ns = 0;
  uint32_t source = 0;

  time->GetCurrentEventTime(&fileTime, &ns, &source);
  EXPECT_EQ(fileTime, kStart);
  EXPECT_EQ(ns, kStartNs);
  EXPECT_EQ(source, 1u);

  // An unknown stamp converts to the clock and is not kept.
  clock.Advance(1000);
  time->ConvertEventStamp(7, &fileTime, &ns, &source);
  EXPECT_EQ(fileTime, kStart + 10'000'000);
  EXPECT_EQ(ns, kStartNs + 1'000'000'000);

  // The first look-up keeps the current time, the second finds it.
  EXPECT_FALSE(time->LookUpEventStamp(7, &fileTime, &ns, &source));
  clock.Advance(5000);
  fileTime = 0;
  EXPECT_TRUE(time->LookUpEventStamp(7, &fileTime, &ns, &source));
  EXPECT_EQ(fileTime, kStart + 10'000'000);
  time->ConvertEventStamp(7, &fileTime, &ns, &source);
  EXPECT_EQ(fileTime, kStart + 10'000'000);

  // Staged stamps with a scripted source code.
  host.Time().SetEventTimeSource(2);
  host.Time().StageEventStamp(9, kStart - 10'000'000);
  EXPECT_TRUE(time->LookUpEventStamp(9, &fileTime, &ns, &source));
  EXPECT_EQ(ns, kStartNs - 1'000'000'000);
  EXPECT_EQ(source, 2u);

  EXPECT_EQ(host.Log().Count("HostTimeService::GetCurrentEventTime"), 1u);
  EXPECT_THAT(host.Log().CallsOf("HostTimeService::LookUpEventStamp")[1].arguments, ElementsAre(7, 1));
  EXPECT_THAT(host.Log().CallsOf("HostTimeService::ConvertEventStamp")[0].arguments, ElementsAre(7, 1));
}

// Many threads looking up one new stamp at once: one of them keeps it, the
// others find it, and all answer the same time.
TEST(HostServicesTest, AStampLookedUpFromManyThreadsAtOnceIsKeptOnce) {
  Vexo::Os::ScopedManualClock clock;
  StandInHost host;
  const VexoPtr<HostTimeService> time = Ask<HostTimeService>(host);
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> kept{0};
  std::vector<uint64_t> times(kThreads, 0);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      uint64_t ns = 0;
      uint32_t source = 0;
      if (!time->LookUpEventStamp(42, &times[static_cast<size_t>(thread)], &ns, &source)) kept.fetch_add(1);
      clock.Advance(1);  // a later keeper would keep another time
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kept.load(), 1);
  for (const uint64_t keptTime : times) EXPECT_EQ(keptTime, times[0]);
}

}  // namespace

// The two controllers speak different shapes of the analysis service under
// one id: each gets its own through its view of the host; every other id is
// answered alike, and a withheld id is gone from both views.
TEST(HostServicesTest, EachControllerGetsItsShapeOfTheAnalysisService) {
  StandInHost host;
  const auto answerOf = [](IVexoInterface* view, const VexoIID& id) {
    IVexoInterface* given = nullptr;
    const uint32_t code = view->QueryInterface(id, reinterpret_cast<void**>(&given));
    const auto held = VexoPtr<IVexoInterface>::Adopt(given);
    return code == 0 ? static_cast<const void*>(given) : nullptr;
  };
  const VexoIID analysisId = HostAnalysisService::kIid;
  EXPECT_EQ(answerOf(host.Interface(), analysisId), static_cast<HostAnalysisService*>(&host.Analysis()));
  EXPECT_EQ(answerOf(host.ControllerInterface(), analysisId),
            static_cast<Vexo::Analysis::IHostAnalysisService*>(&host.AnalysisObjects()));
  EXPECT_EQ(answerOf(host.ControllerInterface(), HostTimeService::kIid),
            answerOf(host.Interface(), HostTimeService::kIid));

  for (const VexoIID& id : {analysisId, HostTimeService::kIid}) {
    host.Withhold(id);
    EXPECT_EQ(answerOf(host.Interface(), id), nullptr);
    EXPECT_EQ(answerOf(host.ControllerInterface(), id), nullptr);
  }
}
