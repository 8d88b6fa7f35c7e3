// The operation record: reference counting, Init's exclusions, what the
// destructor gives back, the event-log scope, the event time and the shared
// process maps.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "controller/operations/other_product_exclusions.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The manual clock's starting file time, in 100 ns units since 1601.
constexpr uint64_t kStart = Vexo::Os::ManualClock::kDefaultFileTime;
// The same instant as kStart in nanoseconds since 1970. The "now" cases below expect kStartNs +
// 250 ms to match kStart + 250 ms.
constexpr uint64_t kStartNs = 1'704'067'200ull * 1'000'000'000;

// Counts its destruction.
class CountedOperation final : public COperationInfoBase {
 public:
  // The base arguments are zero with both flags off. The counter must outlive the operation, since
  // the destructor writes to it.
  explicit CountedOperation(std::atomic<int>& destroyed)
      : COperationInfoBase(0, false, false), m_destroyed(destroyed) {}
  ~CountedOperation() override { ++m_destroyed; }

 private:
  std::atomic<int>& m_destroyed;
};

// Every test starts with an empty repeat window: the clock of each test
// starts at the same instant, so an operation of an earlier test would
// count as a repeat.
class OperationInfoTest : public OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    Vexo::Controller::ClearRepeatKeys();
  }
};

TEST_F(OperationInfoTest, TheLastReleaseDestroysTheOperationOnce) {
  std::atomic<int> destroyed{0};
  auto* operation = new CountedOperation(destroyed);
  // A new operation starts with one reference. AddRef and Release answer the count after their
  // change.
  EXPECT_EQ(operation->ReferenceCount(), 1);
  EXPECT_EQ(operation->AddRef(), 2);
  EXPECT_EQ(operation->Release(), 1);
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(operation->Release(), 0);
  EXPECT_EQ(destroyed, 1);
}

TEST_F(OperationInfoTest, ReferencesTakenAndDroppedOnManyThreadsFreeTheOperationOnce) {
  std::atomic<int> destroyed{0};
  auto* operation = new CountedOperation(destroyed);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    // Each thread's reference is taken before the thread starts. The count therefore stays above
    // zero while any thread runs, and only the main reference is left after the joins.
    operation->AddRef();
    threads.emplace_back([operation] {
      for (int round = 0; round < 1000; ++round) {
        operation->AddRef();
        operation->Release();
      }
      // Gives back the reference taken for this thread.
      operation->Release();
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(destroyed, 0);
  // The last reference: its release is the one that destroys the operation.
  operation->Release();
  EXPECT_EQ(destroyed, 1);
}

TEST_F(OperationInfoTest, ANotificationWithoutEventGivesNoEventAndReleasesOnlyTheScope) {
  {
    // Event id 41 with both flags set, so its scope logs "pending 41" and closes unlogged.
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    auto notification = Vexo::Host::NotificationObject::Make(0x12345678);
    // A notification carrying no event: Init answers kOperationNoEvent and leaves the kind at
    // kOperationLast.
    EXPECT_EQ(operation->Init(notification.get(), 0x12345678), kOperationNoEvent);
    EXPECT_EQ(operation->GetEvent(), nullptr);
    EXPECT_EQ(operation->GetKind(), Vexo::kOperationLast);
  }
  // No record was looked up, so nothing is released and the event log shows only the scope.
  EXPECT_TRUE(services.released.empty());
  EXPECT_EQ(services.eventLog, (std::vector<std::string>{"pending 41", "not logged 41 scope"}));
}

TEST_F(OperationInfoTest, PerUserPathRulesDropTheOperationBeforeItsFill) {
  OperationTraceLines traces;
  // One rule matches the default target and one the image. Both are upper case, so the match
  // ignores letter case.
  const char16_t* rules[] = {u"C:\\DATA\\REPORT.DOC", u"C:\\WINDOWS\\EXPLORER.EXE"};
  for (const char16_t* rule : rules) {
    services.userRulePath = rule;
    traces.Clear();
    uint32_t status = 0;
    auto operation = Operation({.operationType = 9}, &status);
    EXPECT_EQ(status, kOperationNotHandled);
    EXPECT_TRUE(operation->IsDiscarded());
    EXPECT_TRUE(operation->GetEvent()->IsExcluded());
    // The drop comes before the fill, so no path record is looked up and no event time is taken.
    EXPECT_EQ(traces.Count("FindOrCreatePathRecordByText"), 0u);
    EXPECT_EQ(operation->GetEventTimeSource(), 3u);  // no time was taken
  }
  // A rule matching neither path lets the operation through, and its fill makes exactly one path
  // lookup. The loop left the count at zero.
  services.userRulePath = u"C:\\ELSEWHERE";
  uint32_t status = 0;
  auto operation = Operation({.operationType = 9}, &status);
  EXPECT_FALSE(operation->IsDiscarded());
  EXPECT_EQ(traces.Count("FindOrCreatePathRecordByText"), 1u);
}

TEST_F(OperationInfoTest, TheDestructorGivesRecordsBackWithTheirWriteBackState) {
  struct Case {
    const char* name;
    bool found;
    bool modified;
    bool fileChanged;
    bool writeBack;
    uint32_t objectState;   // file and data-control records
    uint32_t processState;  // process image record (no file-changed mark)
  };
  // The object state is 1 only with write-back on, a new or modified record and no file-changed
  // mark. The process record ignores the mark, so the changed-file case releases the image with 1
  // and the object with 0.
  const Case cases[] = {
      {"new record", false, false, false, true, 1, 1},
      {"found and unchanged", true, false, false, true, 0, 0},
      {"found and modified", true, true, false, true, 1, 1},
      {"new record of a changed file", false, false, true, true, 0, 1},
      {"write-back off", false, true, false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.released.clear();
    FakeRecord object{.modified = c.modified};
    FakeRecord image{.modified = c.modified};
    FakeRecord firstPath, secondPath;
    FakeRecord dataControl{.modified = c.modified};
    FakeRecord own;
    {
      // The operation ends at the closing brace, so its destructor releases the records before
      // `expected` is checked.
      auto operation = Operation({});
      operation->SetObjectRecord(object.AsFile(), c.found);
      operation->SetProcessRecord(image.AsFile(), c.found);
      operation->SetPathRecords(firstPath.AsPath(), secondPath.AsPath());
      operation->SetDataControlRecord(dataControl.AsDataControl(), c.found);
      operation->SetOwnRecord(own.AsFile());
      operation->SetWriteBack(c.writeBack, c.writeBack, c.writeBack, false, c.writeBack);
      if (c.fileChanged) operation->SetFileChanged();
    }
    // Release order is object, image, first path, second path, data control, own record. The
    // second path and the own record are always given back with 0.
    const std::vector<Released> expected = {
        {"file", &object, c.objectState},
        {"file", &image, c.processState},
        {"path", &firstPath, c.writeBack ? 1u : 0u},
        {"path", &secondPath, 0},
        {"data-control", &dataControl, c.writeBack && !(c.found && !c.modified) ? 1u : 0u},
        {"own", &own, 0},
    };
    EXPECT_EQ(services.released, expected);
  }
}

TEST_F(OperationInfoTest, TheNewerGenerationRelogsOnDestructionAndAnUncommittedScopeIsNotLogged) {
  for (const bool newer : {false, true}) {
    services.newerGeneration = newer;
    services.eventLog.clear();
    // Without the advance, the same operation from the previous iteration would make this one a
    // repeat, and Init would drop it.
    clock.Advance(250);  // past the repeat window of the same operation before
    { auto operation = Operation({.eventId = 7}); }
    std::vector<std::string> expected = {"pending 7"};
    // Only the newer generation relogs the event on destruction, between the pending line and the
    // scope's close.
    if (newer) expected.push_back("relog 7");
    expected.push_back("not logged 7 scope");
    EXPECT_EQ(services.eventLog, expected);
  }
  services.eventLog.clear();
  {
    // Second flag on, third off: the scope commits without a pending line.
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(8, true, false));
    operation->GetEventLogScope().Commit(true);
    operation->GetEventLogScope().Commit(false);  // only the first written commit counts
  }
  { auto inactive = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(9, false, true)); }
  {
    // A not-written commit leaves the scope open: its close marks it again.
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(10, true, true));
    operation->GetEventLogScope().Commit(false);
    EXPECT_FALSE(operation->GetEventLogScope().IsCommitted());
  }
  // Only a primary scope makes its event pending.
  EXPECT_EQ(services.eventLog,
            (std::vector<std::string>{"logged 8", "pending 10", "not logged 10 scope", "not logged 10 scope"}));
}

// The whole seconds of `fileTime` since 1970 in nanoseconds, with the
// sub-second part of `currentNs`, modulo 2^64.
uint64_t WrappedUnixNanoseconds(uint64_t fileTime, uint64_t currentNs) {
  // File times count 100 ns units since 1601. Dividing by 10^7 gives seconds, and subtracting
  // 11,644,473,600 moves the origin to 1970. The unsigned arithmetic wraps: for fileTime 1 the
  // seconds are 0 − 11,644,473,600, taken modulo 2^64.
  const uint64_t seconds = fileTime / 10'000'000 - 11'644'473'600ull;
  // The sub-second part comes from currentNs, matching what the own-time cases below expect.
  return seconds * 1'000'000'000ull + currentNs % 1'000'000'000ull;
}

TEST_F(OperationInfoTest, EventTimeComesFromTheHostsTimeService) {
  clock.Advance(250);
  const uint64_t now = kStart + 250 * 10'000;
  const uint64_t nowNs = kStartNs + 250'000'000;
  // Stamp 41 converts to one second (10^7 units) before kStart.
  services.timeService->StageEventStamp(41, kStart - 10'000'000);
  struct Case {
    const char* name;
    bool withService;
    bool newer;
    uint64_t stamp;  // the event stamp asked about
    uint64_t time;
    bool answer;
    uint64_t fileTime, ns;
    uint32_t source;
  };
  // A time of ~0 asks for the current time and 0 asks for the stamp's time. Source 1 is a time the
  // host gave, 2 a time of the operation's own, 3 no time. A newer generation that knows the stamp
  // answers true and keeps the operation's time. A time of its own ten seconds before kStart gives
  // nowNs − 10 s: the whole seconds move back ten while now's 250 ms part stays.
  const Case cases[] = {
      {"no time service", false, false, 41, ~0ull, false, 0, 0, 3},
      {"now", true, false, 41, ~0ull, false, now, nowNs, 1},
      {"older generation converts the stamp", true, false, 41, 0, false, kStart - 10'000'000, kStartNs - 1'000'000'000,
       1},
      {"newer generation: a known stamp keeps the operation's time", true, true, 41, 0, true, 0, 0, 3},
      {"newer generation: an unknown stamp takes the time the host keeps", true, true, 42, 0, false, now, nowNs, 1},
      {"a time of its own keeps the current sub-second part", true, false, 41, kStart - 10 * 10'000'000, false,
       kStart - 10 * 10'000'000, nowNs - 10'000'000'000, 2},
      // Times centuries from now: their nanoseconds since 1970 wrap modulo 2^64.
      {"the latest time of its own", true, false, 41, ~0ull - 1, false, ~0ull - 1,
       WrappedUnixNanoseconds(~0ull - 1, nowNs), 2},
      {"a time of its own in 1601", true, false, 41, 1, false, 1, WrappedUnixNanoseconds(1, nowNs), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.withTimeService = c.withService;
    services.newerGeneration = c.newer;
    // An operation whose Init took no time: dropped by a path rule.
    services.userRulePath = u"C:\\DATA\\REPORT.DOC";
    auto operation = Operation({.eventId = c.stamp});
    services.userRulePath.clear();
    EXPECT_EQ(operation->SetEventTime(c.time), c.answer);
    EXPECT_EQ(operation->GetEventFileTime(), c.fileTime);
    EXPECT_EQ(operation->GetEventUnixNanoseconds(), c.ns);
    EXPECT_EQ(operation->GetEventTimeSource(), c.source);
  }
}

TEST_F(OperationInfoTest, InitTakesTheCurrentTimeOrAsksAboutTheStampOfAnImportantKind) {
  // An ordinary kind takes the current time once at Init, which is kStart because the clock has
  // not moved.
  auto ordinary = Operation({.operationType = 1});
  EXPECT_EQ(ordinary->GetEventFileTime(), kStart);
  EXPECT_EQ(services.log->Count("HostTimeService::GetCurrentEventTime"), 1u);

  clock.Advance(250);  // past the repeat window of the same operation
  // Marking kind 1 as important makes Init convert the operation's event stamp, 77, instead of
  // taking the current time.
  services.importantKind = 1;
  auto important = Operation({.operationType = 1, .eventId = 77});
  EXPECT_EQ(services.log->Count("HostTimeService::ConvertEventStamp"), 1u);
  EXPECT_EQ(services.log->CallsOf("HostTimeService::ConvertEventStamp")[0].arguments[0], 77);
}

TEST_F(OperationInfoTest, ProcessMapsLinkRemoteThreadTargetsAndRegisteredProcesses) {
  constexpr uint64_t kTarget = 3100;
  constexpr uint64_t kOther = 3200;
  struct Case {
    const char16_t* l1Folder;
    bool flagged;
  };
  for (const Case& c : {Case{u"C:\\Windows\\", true}, Case{u"", false}, Case{u"C:\\Program Files\\", false}}) {
    services.l1Folder = c.l1Folder;
    auto remoteThread = Operation({.operationType = 17});
    remoteThread->GetEvent()->SetTargetProcessKey(kTarget);
    // The remote thread's link writes the target's entry, which the next operation in that process
    // reads.
    EXPECT_EQ(FillTargetProcessLink(*remoteThread), 0u);
    auto inTarget = Operation({.operationType = 1, .processId = kTarget});
    EXPECT_EQ(inTarget->GetProcessFlags(), c.flagged);
    EXPECT_EQ(TheOperationGlobals()->processFlags.Get(kTarget), c.flagged ? 1u : 0u);
  }
  // Registration ORs into an entry that exists and adds none.
  auto inTarget = Operation({.operationType = 1, .processId = kTarget});
  inTarget->RegisterProcessState();
  EXPECT_EQ(TheOperationGlobals()->processFlags.Get(kTarget), 2u);
  auto elsewhere = Operation({.operationType = 1, .processId = kOther});
  elsewhere->RegisterProcessState();
  // kOther has no entry, so registration adds none.
  EXPECT_FALSE(TheOperationGlobals()->processFlags.Get(kOther).has_value());

  // Marks go into a separate map, where kOther gets 8.
  inTarget->SetProcessMark(kOther);
  EXPECT_EQ(TheOperationGlobals()->processMarks.Get(kOther), 8u);
}

TEST_F(OperationInfoTest, OperationsOnManyThreadsShareTheProcessMaps) {
  services.l1Folder = u"C:\\Windows\\";
  constexpr int kThreads = 4;
  constexpr uint64_t kProcesses = 50;
  // Each thread links every target, marks it and registers it; the
  // operations themselves stay on their thread.
  std::vector<VexoPtr<COperationInfoBase>> remoteThreads;
  // Fifty remote-thread operations with targets 5000 to 5049, built before any thread starts.
  for (uint64_t process = 0; process < kProcesses; ++process) {
    remoteThreads.push_back(Operation({.operationType = 17}));
    remoteThreads.back()->GetEvent()->SetTargetProcessKey(5000 + process);
  }
  std::vector<std::thread> threads;
  std::atomic<int> registered{0};
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (uint64_t process = 0; process < kProcesses; ++process) {
        // Offset by the thread index, so the threads start on different operations and overlap on
        // every target.
        COperationInfoBase& operation = *remoteThreads[(process + thread) % kProcesses];
        FillTargetProcessLink(operation);
        operation.SetProcessMark(operation.GetEvent()->GetTargetProcessKey());
        // OrInto answers true only for an existing entry. The link just before made one, so all 4
        // × 50 calls count.
        if (TheOperationGlobals()->processFlags.OrInto(operation.GetEvent()->GetTargetProcessKey(), 2)) ++registered;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(registered, kThreads * static_cast<int>(kProcesses));
  // Every link ends with its own OR, so each target keeps bit 1 whatever
  // the interleaving; a later link may have cleared an earlier bit 2.
  for (uint64_t process = 0; process < kProcesses; ++process) {
    const std::optional<uint32_t> flags = TheOperationGlobals()->processFlags.Get(5000 + process);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & 1u, 1u);
  }
  // The links made by Init itself (no target process yet) share key 0.
  EXPECT_EQ(TheOperationGlobals()->processFlags.Size(), kProcesses + 1);
  // Marks were set only for the fifty targets.
  EXPECT_EQ(TheOperationGlobals()->processMarks.Size(), kProcesses);
}

TEST_F(OperationInfoTest, ScriptHostsAreKeptByTheirMd5WhileTheGlobalsLive) {
  // The Python host is found by its md5 while the globals live; an md5 not registered gives empty
  // text.
  EXPECT_EQ(LookupScriptHostByMd5(services.pythonMd5), u"C:\\Python\\python.exe");
  EXPECT_EQ(LookupScriptHostByMd5(std::array<uint8_t, 16>{}), u"");
  // Freeing the globals drops the script host table and the event registries.
  FreeOperationGlobals();
  EXPECT_EQ(LookupScriptHostByMd5(services.pythonMd5), u"");
  // The event registries went with them.
  auto notification = Notification({});
  EXPECT_EQ(CreateEventForCode(notification.get(), kBehaviourCode), nullptr);
  // Rebuilt so the rest of the fixture finds registries and globals again.
  InitEventRegistries();
  InitOperationGlobals();
}

TEST(OperationKindSetsTest, FileObjectKinds) {
  // Exactly these twelve kinds count as file object kinds; every other kind from -1 to 600 must
  // not.
  const std::set<int32_t> fileObjectKinds = {9, 10, 19, 26, 36, 37, 64, 65, 66, 67, 96, 206};
  for (int32_t kind = -1; kind <= 600; ++kind) {
    EXPECT_EQ(COperationInfoBase::IsFileObjectKind(kind), fileObjectKinds.count(kind) == 1) << kind;
  }
}

TEST_F(OperationInfoTest, NeutralAnswersWithoutAnEventAndTheMonitoringSwitchDefault) {
  // No Init, so there is no event, and each getter answers its fallback value.
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(0, false, false));
  EXPECT_EQ(operation->GetMonitoringSwitch(), 1u);
  EXPECT_EQ(operation->GetNetTimestamp(), 0u);
  EXPECT_EQ(operation->GetAmsiContent(), u"");
  EXPECT_EQ(operation->GetUserName(), u"<unknown>\\<unknown>");
  EXPECT_EQ(operation->GetTargetUserName(), u"<unknown>\\<unknown>");
  EXPECT_EQ(operation->ReservedTwoArgumentOperation(1, 2), kOperationUnsupported);
  EXPECT_EQ(operation->ReservedOperation(), kOperationNotHandled);
  EXPECT_FALSE(operation->HasAct());
}

// Init drops the same operation of the same program again within 200 ms;
// a process creation is never dropped as a repeat.
TEST_F(OperationInfoTest, InitDropsARepeatWithin200MsButNeverAProcessCreation) {
  struct Step {
    uint64_t advanceMs;  // before the operation
    uint32_t repeatedKindStatus;
    uint32_t processCreationStatus;
  };
  // The advances add up. The operation at +199 ms comes 199 ms after the one at the same instant,
  // and +300 ms leaves the window.
  const Step steps[] = {
      {0, 0, 0},
      {0, kOperationNotHandled, 0},    // the same instant
      {199, kOperationNotHandled, 0},  // still within 200 ms of the last sighting
      {300, 0, 0},                     // past the window
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    clock.Advance(step.advanceMs);
    for (const auto& [kind, expected] :
         {std::pair{58u, step.repeatedKindStatus}, std::pair{0u, step.processCreationStatus}}) {
      uint32_t status = 0;
      auto operation = Operation({.operationType = kind,
                                  .target = u"C:\\Users\\bob\\Documents\\report.docx",
                                  .image = u"C:\\Tools\\writer.exe"},
                                 &status);
      EXPECT_EQ(status, expected) << "kind " << kind;
    }
  }
}

// The own file record stands for the object where the operation prefers it
// or its kind works on a file object (9), never for another kind (1) that
// merely holds it.
TEST_F(OperationInfoTest, TheOwnRecordStandsForTheObjectWhenPreferredOrOfAFileObjectKind) {
  FakeRecord own;
  // Kind 9 is a file object kind, so the own record stands for its object even when not preferred.
  // For kind 1 it does only when preferred.
  for (const uint32_t kind : {1u, 9u}) {
    for (const bool preferred : {false, true}) {
      auto operation = Operation({.operationType = kind, .target = u"C:\\Data\\report.doc"});
      if (preferred) {
        operation->SetOwnRecord(own.AsFile());
      } else {
        operation->TakeOwnRecordNotPreferred(own.AsFile());
      }
      ASSERT_EQ(operation->PrefersOwnRecord(), preferred) << "kind " << kind;
      EXPECT_EQ(OwnRecordStandsForObject(*operation), preferred || kind == 9) << "kind " << kind;
    }
  }
}

}  // namespace
}  // namespace OperationsTest
