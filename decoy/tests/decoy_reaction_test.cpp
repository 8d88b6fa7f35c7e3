#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "decoy/decoy_files_tech.h"
#include "decoy/decoy_notification.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/simple_serializable.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"
#include "platform/os/manual_clock.h"
#include "platform/os/process_termination.h"

namespace Vexo::Decoy {
namespace {

// Base timestamp in the units of Timestamp and creationTime; tests add multiples of
// kDecoyReactionSecond to it.
constexpr uint64_t kDecoyReactionStart = 130'000'000'000'000'000;
// 10,000,000 ticks make one second, so one tick is 100 ns.
constexpr uint64_t kDecoyReactionSecond = 10'000'000;
const std::u16string kDecoy = u"\\\\?\\C:\\!QVHS.Bin\\qvhs_critical_file.docx";

// One process of the tree, fed both to the simulated machine and to the host's history.
struct DecoyReactionProc {
  uint32_t id;
  uint32_t parentId;
  std::u16string image;
  std::u16string commandLine;
};

// cmd.exe ran wmic.exe, which had WMI start evil.exe; evil.exe has a child.
const std::vector<DecoyReactionProc> kProcesses = {
    {700, 4, u"C:\\Windows\\system32\\svchost.exe", u"svchost.exe -k DcomLaunch"},
    {800, 700, u"C:\\Windows\\system32\\wbem\\wmiprvse.exe", u"wmiprvse.exe"},
    {1100, 0, u"C:\\Windows\\system32\\cmd.exe", u"cmd.exe"},
    {1200, 1100, u"C:\\Windows\\system32\\wbem\\wmic.exe", u"wmic process call create evil.exe"},
    {1300, 800, u"C:\\Temp\\evil.exe", u"evil.exe"},
    {1400, 1300, u"C:\\Temp\\child.exe", u"child.exe"},
};

// Starts each process a tenth of a second after the one before it, in list order, so the first
// starts at kDecoyReactionStart + 1,000,000.
Os::SimMachineBuilder AttackedMachine() {
  Os::SimMachineBuilder builder = Testing::TwoProfileMachine();
  uint64_t start = kDecoyReactionStart;
  for (const DecoyReactionProc& p : kProcesses) {
    start += kDecoyReactionSecond / 10;
    builder.Process({.id = p.id,
                     .parentId = p.parentId,
                     .imagePath = p.image,
                     .commandLine = p.commandLine,
                     .creationTime = start});
  }
  return builder;
}

class DecoyReactionTest : public testing::Test {
 protected:
  // Repeats the machine's start times exactly, so the history and the live processes agree. The
  // tech is created only after the history is filled.
  DecoyReactionTest() {
    uint64_t start = kDecoyReactionStart;
    for (const DecoyReactionProc& p : kProcesses) {
      start += kDecoyReactionSecond / 10;
      Host::HistoryProcess known;
      known.id = p.id;
      known.parentId = p.parentId;
      known.imagePath = p.image;
      known.commandLine = p.commandLine;
      known.startTime = start;
      m_host.History().Add(known);
    }
    m_tech = DecoyFilesTech::Create(m_host.PluginInterface());
  }
  // Releases the tech in the destructor body, before any member, including the host, is destroyed.
  ~DecoyReactionTest() override { m_tech = nullptr; }

  // Wraps the flag in a serializable bool and applies it under scope 0 and id 0.
  void Apply(uint32_t item, bool value) {
    VexoInterfaceInPlace<CSimpleSerializable<bool>> flag{value};
    m_tech->ApplyItem(0, 0, item, flag.AsInterface());
  }

  // Builds a decoy notification from process 1300, evil.exe, by default. Seconds count from
  // kDecoyReactionStart, so 100 stamps start + 1,000,000,000 ticks. The host call must return 0 in
  // every case.
  VexoPtr<Host::NotificationObject> Notify(uint32_t operation, const std::u16string& target, uint64_t seconds,
                                           uint64_t processId = 1300) {
    auto notification = Host::NotificationObject::Make(kDecoyNotificationCode);
    notification->SetNumber64(u"ProcessPID", processId);
    notification->SetNumber(u"DecoyNotifId", operation);
    notification->SetNumber64(u"Timestamp", kDecoyReactionStart + seconds * kDecoyReactionSecond);
    notification->SetText(u"TargetPath", target);
    notification->SetNumber(u"InterceptionUniqueID", 41);
    notification->SetBytes(u"InterceptionRemoteIpAddress", {10, 1, 2, 3});
    notification->SetTag(0x77);
    EXPECT_EQ(m_tech->OnNotification(notification.get()), 0u);
    return notification;
  }

  // The sent notifications of one code, once there are `count` of them.
  std::vector<VexoPtr<HostNotification>> AwaitSent(uint32_t code, size_t count) {
    std::vector<VexoPtr<HostNotification>> sent;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < limit) {
      sent.clear();
      for (const auto& entry : m_host.Notifications().Sent()) {
        if (entry.notification->GetCode() == code) {
          sent.push_back(entry.notification);
        }
      }
      if (sent.size() >= count) {
        break;
      }
      std::this_thread::yield();
    }
    return sent;
  }

  // Members are built in declaration order, so the machine is installed before the clock, the host
  // and the tech.
  Os::SimMachineScope m_machine = AttackedMachine().Install();
  Os::ScopedManualClock m_clock;
  Host::StandInHost m_host;
  VexoPtr<DecoyFilesTech> m_tech;
};

TEST_F(DecoyReactionTest, DeleteAndCreateDenyKillAndReport) {
  Apply(kItemKillOffenders, true);
  Apply(kItemProtectionOn, true);
  ASSERT_TRUE(m_tech->ProtectionRunning());

  // A decoy deletion alone gets no response; it starts the window for this process.
  auto deletion = Notify(kOperationDelete, kDecoy, 100);
  EXPECT_TRUE(deletion->Responses().empty());
  // A creation in the decoy folder 10 s later, from the same process, is denied.
  auto creation = Notify(kOperationCreate, u"\\\\?\\C:\\!QVHS.Bin\\readme.txt", 110);
  EXPECT_EQ(creation->Responses(), std::vector<uint32_t>{kResponseDeny});

  // The report is sent off the notification call, so the test waits for it.
  const auto reports = AwaitSent(kKillReportCode, 1);
  ASSERT_EQ(reports.size(), 1u);
  auto* report = static_cast<Host::NotificationObject*>(reports[0].get());
  EXPECT_EQ(report->Number(u"ProductAction"), 5u);
  EXPECT_EQ(report->Number(u"SampleType"), 5u);
  EXPECT_EQ(report->Number(u"SourceID"), 3023u);
  // The report names evil.exe, the process behind the notifications.
  EXPECT_EQ(report->Text(u"Path"), u"C:\\Temp\\evil.exe");
  EXPECT_EQ(report->Bytes(u"ShowToUser"), std::vector<uint8_t>{1});
  EXPECT_EQ(report->Bytes(u"Report"), std::vector<uint8_t>{1});
  EXPECT_EQ(report->ObjectId(), kDecoyObjectId);

  // The tree from cmd.exe down is ended; the system's processes live on.
  Apply(kItemProtectionOn, false);  // joins the kill queue: the tree kill is done
  // cmd.exe, wmic.exe, evil.exe and its child all end with code 0. The svchost and wmiprvse
  // ancestors of evil.exe are left running.
  for (const uint32_t id : {1100u, 1200u, 1300u, 1400u}) {
    EXPECT_EQ(Os::SimProcessExitCode(id), 0u) << id;
  }
  for (const uint32_t id : {700u, 800u}) {
    EXPECT_FALSE(Os::SimProcessExitCode(id).has_value()) << id;
  }
  // The kill task has ended: the process is judged afresh.
  EXPECT_FALSE(m_tech->Kills().Contains(1300));
}

TEST_F(DecoyReactionTest, AProcessBeingKilledIsDeniedEverything) {
  // Marks 1300 as being killed before any protection is switched on.
  m_tech->Kills().Add(1300);
  // A notification with any code from a process in the kill set is denied.
  auto other = Host::NotificationObject::Make(0x123456);
  other->SetNumber64(u"ProcessPID", 1300);
  m_tech->OnNotification(other.get());
  EXPECT_EQ(other->Responses(), std::vector<uint32_t>{kResponseDeny});
  // Process 1400 is not in the set, and a deletion alone is not denied.
  auto stranger = Notify(kOperationDelete, kDecoy, 1, 1400);
  EXPECT_TRUE(stranger->Responses().empty());
}

TEST_F(DecoyReactionTest, WithoutTheKillFlagNothingIsDeniedOrKilled) {
  Apply(kItemProtectionOn, true);
  auto creation = Notify(kOperationCreate, u"\\\\?\\C:\\!QVHS.Bin\\qvhs_critical_file.pdf", 5);
  EXPECT_TRUE(creation->Responses().empty());
  Apply(kItemProtectionOn, false);
  // Count 0 makes AwaitSent scan once; no kill report may be there.
  EXPECT_TRUE(AwaitSent(kKillReportCode, 0).empty());
  EXPECT_FALSE(Os::SimProcessExitCode(1300).has_value());
}

TEST_F(DecoyReactionTest, TheRateWindowIsKeptInSixtyFourBits) {
  // 4,294,968 s would wrap to 704 ms in 32-bit milliseconds.
  struct Case {
    // The configured window in seconds, the milliseconds RateWindowMs should report, the delay of
    // the creation after the deletion, and whether the creation is denied.
    uint32_t seconds;
    uint64_t windowMs;
    uint64_t creationAfterSeconds;
    bool offending;
  };
  // The boundary is inclusive: a creation 4,294,968 s after the deletion, equal to the window,
  // still offends, while 31 s against a 30 s window does not. 0xFFFFFFFF s becomes
  // 4,294,967,295,000 ms, and a window of 0 lets nothing offend.
  const Case cases[] = {
      {30, 30'000, 29, true},
      {30, 30'000, 31, false},
      {4'294'968, 4'294'968'000, 1, true},
      {4'294'968, 4'294'968'000, 4'294'968, true},
      {0xFFFFFFFF, 4'294'967'295'000, 100'000'000, true},
      {0, 0, 1, false},
  };
  Apply(kItemKillOffenders, true);
  // A fresh process id for each case, so no earlier deletion or kill carries over.
  uint64_t pid = 5000;
  for (const Case& c : cases) {
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> window{c.seconds};
    m_tech->ApplyItem(0, 0, kItemRateWindow, window.AsInterface());
    Apply(kItemProtectionOn, true);  // the window is read at the start
    EXPECT_EQ(m_tech->RateWindowMs(), c.windowMs) << c.seconds;
    // Both notifications use the same pid, and the deletion comes at 100 s.
    Notify(kOperationDelete, kDecoy, 100, ++pid);
    auto creation = Notify(kOperationCreate, u"\\\\?\\C:\\!QVHS.Bin\\note.txt", 100 + c.creationAfterSeconds, pid);
    EXPECT_EQ(!creation->Responses().empty(), c.offending) << c.seconds << " " << c.creationAfterSeconds;
    // Stopping protection resets the state before the next case.
    Apply(kItemProtectionOn, false);
  }
}

TEST_F(DecoyReactionTest, PathsCompareWithTheirAsciiLettersFoldedOnly) {
  // The second decoy folder's name starts with a capital omega. The
  // notification's paths are lower-cased as the decoy lists are (A-Z only),
  // so the omega matches itself and nothing else.
  struct Case {
    std::u16string deleted;
    std::u16string created;
    bool offending;
  };
  const Case cases[] = {
      {u"\\\\?\\C:\\\u03A9QVHS.Bin\\qvhs_critical_file.docx", u"\\\\?\\C:\\\u03A9QVHS.Bin\\a.txt", true},
      {u"\\\\?\\c:\\\u03A9QVHS.BIN\\QVHS_CRITICAL_FILE.DOCX", u"\\\\?\\C:\\\u03A9qvhs.bin\\b.txt", true},
      // A small omega names another folder.
      {u"\\\\?\\C:\\\u03C9QVHS.Bin\\qvhs_critical_file.docx", u"\\\\?\\C:\\\u03C9QVHS.Bin\\c.txt", false},
  };
  Apply(kItemKillOffenders, true);
  Apply(kItemProtectionOn, true);
  uint64_t pid = 6000;
  for (const Case& c : cases) {
    // A deletion and a creation by one process, one second apart.
    Notify(kOperationDelete, c.deleted, 10, ++pid);
    auto creation = Notify(kOperationCreate, c.created, 11, pid);
    EXPECT_EQ(!creation->Responses().empty(), c.offending) << pid;
  }
  Apply(kItemProtectionOn, false);
}

TEST_F(DecoyReactionTest, AKillRecordedDuringTheStopIsForgottenAtTheNextStart) {
  Apply(kItemKillOffenders, true);
  Apply(kItemProtectionOn, true);
  Apply(kItemProtectionOn, false);
  // A notification the host delivered while the stop withdrew the consumer
  // finishes after the stop emptied the kill set.
  auto late = Notify(kOperationCreate, u"\\\\?\\C:\\!QVHS.Bin\\qvhs_critical_file.pdf", 5);
  // The late notification is still judged offending and denied, which adds 1300 to the kill set.
  EXPECT_EQ(late->Responses(), std::vector<uint32_t>{kResponseDeny});
  ASSERT_TRUE(m_tech->Kills().Contains(1300));
  // The next start empties the kill set.
  Apply(kItemProtectionOn, true);
  EXPECT_FALSE(m_tech->Kills().Contains(1300));
  auto harmless = Notify(kOperationModify, u"\\\\?\\C:\\Temp\\own.txt", 6);
  EXPECT_TRUE(harmless->Responses().empty());  // judged afresh, not denied
}

TEST_F(DecoyReactionTest, NotificationsDuringStopsAndStartsFromOtherThreads) {
  // Offending notifications from two host threads while protection is
  // switched on and off: whatever interleaving, every start begins with an
  // empty kill set and the stops end.
  Apply(kItemKillOffenders, true);
  // Counts the notifier threads still running; the main loop toggles protection until both have
  // ended.
  std::atomic<int> running{2};
  auto notifier = [this, &running](uint64_t pid) {
    // 300 creations per thread, one second apart, all in the decoy folder.
    for (uint64_t i = 0; i < 300; ++i) {
      auto notification = Host::NotificationObject::Make(kDecoyNotificationCode);
      notification->SetNumber64(u"ProcessPID", pid);
      notification->SetNumber(u"DecoyNotifId", kOperationCreate);
      notification->SetNumber64(u"Timestamp", kDecoyReactionStart + i * kDecoyReactionSecond);
      notification->SetText(u"TargetPath", u"\\\\?\\C:\\!QVHS.Bin\\qvhs_critical_file.pdf");
      m_tech->OnNotification(notification.get());
    }
    --running;
  };
  std::thread first(notifier, 1300);
  std::thread second(notifier, 1400);
  // The do-while toggles at least once, even if both threads finish first.
  do {
    Apply(kItemProtectionOn, true);
    Apply(kItemProtectionOn, false);
  } while (running > 0);
  first.join();
  second.join();
  // A final start must clear whatever the threads left in the set.
  Apply(kItemProtectionOn, true);
  EXPECT_FALSE(m_tech->Kills().Contains(1300));
  EXPECT_FALSE(m_tech->Kills().Contains(1400));
  Apply(kItemProtectionOn, false);
}

}  // namespace
}  // namespace Vexo::Decoy
