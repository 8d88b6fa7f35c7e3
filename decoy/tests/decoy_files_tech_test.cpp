#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "decoy/decoy_files_tech.h"
#include "decoy/decoy_filter.h"
#include "decoy/decoy_names.h"
#include "decoy/decoy_planting.h"
#include "decoy/decoy_text.h"
#include "decoy/tests/decoy_test_support.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "host/stand_in_host.h"
#include "platform/os/files.h"
#include "platform/os/manual_clock.h"

namespace Vexo::Decoy {
namespace {

using Testing::ContentOf;
using Testing::NamesIn;
using Testing::WriteContent;

// The entries of a multi-string filter message (its text holds the inner NULs).
std::vector<std::u16string> Entries(const std::u16string& text) {
  // Each piece runs up to the next NUL. For example, "ab\0c\0" gives {"ab", "c"}, and an empty
  // text gives no entries.
  std::vector<std::u16string> entries;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(u'\0', start);
    entries.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

class DecoyFilesTechTest : public testing::Test {
 protected:
  // Only Create is called here. Activate is called by the one test that needs it.
  DecoyFilesTechTest() { m_tech = DecoyFilesTech::Create(m_host.PluginInterface()); }
  ~DecoyFilesTechTest() override {
    // Releases the tech before the host and the machine, since those members are destroyed after
    // this body runs.
    m_tech = nullptr;
    // The host's references go with the host.
  }

  // Wraps the value in an in-place serializable and calls ApplyItem with the given scope,
  // returning its status unchanged. A nonzero scope is used to provoke a refusal.
  uint32_t Apply(uint32_t item, bool value, int32_t scope = 0) {
    VexoInterfaceInPlace<CSimpleSerializable<bool>> flag{value};
    return m_tech->ApplyItem(0, scope, item, flag.AsInterface());
  }
  // The number overload always applies in scope 0.
  uint32_t Apply(uint32_t item, uint32_t value) {
    VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> number{value};
    return m_tech->ApplyItem(0, 0, item, number.AsInterface());
  }

  // Waits until the worker has finished `passes` passes and waits again.
  // The worker counts a pass before it starts its wait, and both
  // directory-task queues' threads wait on the clock as well: only once all
  // three wait has the worker taken its deadline, so that a test may move
  // the clock past it.
  void AwaitPasses(uint64_t passes) {
    // The three waiters are the worker and the threads of the two directory-task queues.
    constexpr size_t kWaitersAtRest = 3;
    // The limit uses the steady clock, not the manual one, because the manual clock moves only
    // when a test advances it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (m_tech->Worker().CompletedPasses() < passes && std::chrono::steady_clock::now() < limit) {
      std::this_thread::yield();
    }
    // The count must match exactly, so a pass that runs beyond the expected one also fails.
    ASSERT_EQ(m_tech->Worker().CompletedPasses(), passes);
    ASSERT_TRUE(m_clock.Manual().AwaitWaiters(kWaitersAtRest));
  }

  // The filter messages of one variable, as entry lists.
  std::vector<std::vector<std::u16string>> Pushed(const std::u16string& variable) {
    // Keeps the messages for one variable in send order. Each must carry operation 4 and type 4,
    // and each is returned as its list of NUL-separated entries.
    std::vector<std::vector<std::u16string>> pushed;
    for (const auto& message : m_host.Filter().Messages()) {
      if (message.variable == variable) {
        EXPECT_EQ(message.operation, 4u);
        EXPECT_EQ(message.type, 4u);
        pushed.push_back(Entries(message.text));
      }
    }
    return pushed;
  }

  // Member order sets construction order: machine, clock and host exist before the constructor
  // body creates the tech.
  Os::SimMachineScope m_machine = Testing::TwoProfileMachine().Install();
  Os::ScopedManualClock m_clock;
  Host::StandInHost m_host;
  VexoPtr<DecoyFilesTech> m_tech;
};

TEST_F(DecoyFilesTechTest, ProtectionPlantsFiltersAndRemovesInOrderAndNeverStartsTwice) {
  m_host.Log().Clear();
  // Scope 5 is refused with 0x80000104, and protection does not start.
  EXPECT_EQ(Apply(kItemProtectionOn, true, 5), 0x80000104u);
  EXPECT_FALSE(m_tech->ProtectionRunning());

  Apply(kItemProtectionOn, true);
  AwaitPasses(1);
  for (const auto& directory : Testing::SixDecoyDirectories()) {
    // Directory keys end in a backslash. It is stripped before widening so the folder path can be
    // extended with file names.
    const std::u16string folder = WidenUtf8(directory.substr(0, directory.size() - 1));
    // 66 files in each directory, matching the 66 decoy extensions read in
    // ParametersExtensionsAndDependentItems.
    ASSERT_EQ(NamesIn(folder).size(), 66u) << directory;
    EXPECT_EQ(ContentOf(folder + u"\\qvhs_critical_file.pdf"), std::string(kDecoyText));
    // The decoy directory itself is created hidden.
    EXPECT_EQ(Os::GetFileAttributesW(folder.c_str()), Os::FILE_ATTRIBUTE_DIRECTORY | Os::FILE_ATTRIBUTE_HIDDEN);
  }
  const std::vector<std::u16string> paths = {
      u"\\\\?\\c:\\!qvhs.bin",
      u"\\\\?\\c:\\!qvhs.bin\\*",
      u"\\\\?\\c:\\users\\!qvhs.bin",
      u"\\\\?\\c:\\users\\!qvhs.bin\\*",
      u"\\\\?\\c:\\users\\public\\documents\\!qvhs.bin",
      u"\\\\?\\c:\\users\\public\\documents\\!qvhs.bin\\*",
      u"\\\\?\\c:\\users\\public\\documents\\\u03A9qvhs.bin",
      u"\\\\?\\c:\\users\\public\\documents\\\u03A9qvhs.bin\\*",
      u"\\\\?\\c:\\users\\\u03A9qvhs.bin",
      u"\\\\?\\c:\\users\\\u03A9qvhs.bin\\*",
      u"\\\\?\\c:\\\u03A9qvhs.bin",
      u"\\\\?\\c:\\\u03A9qvhs.bin\\*",
      u"\\\\?\\C:\\Users\\*\\Desktop",
  };
  EXPECT_EQ(Pushed(kDecoyFilePathsVariable), std::vector<std::vector<std::u16string>>{paths});
  EXPECT_EQ(Pushed(kExcludedApplicationPathsVariable),
            std::vector<std::vector<std::u16string>>{{u"\\\\?\\C:\\Windows\\system32\\svchost.exe"}});
  // "reset" resolved: the built-in list is written back to the store.
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> excluded;
  excluded.CopyFrom(m_host.Config().StoredValue(0, kItemExcludedApplications).get());
  EXPECT_EQ(excluded.GetValues(), std::vector<std::u16string>{u"C:\\Windows\\system32\\svchost.exe"});
  // Switching on stores the start marker and turns on the three dependent items.
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemStartMarker), 1u);
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemDependentA), 1u);
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemDependentB), 1u);
  EXPECT_EQ(m_host.Config().Stored<bool>(0, kItemDependentC), true);
  EXPECT_EQ(m_tech->ConsumerStatus(), 0u);
  EXPECT_EQ(m_tech->Filter().FilterStatus(), 0u);

  // On again: nothing happens twice.
  Apply(kItemProtectionOn, true);
  // One consumer registration, one filter switch and one path push, all left from the first
  // switch-on.
  EXPECT_EQ(m_host.Log().Count("HostNotificationService::RegisterConsumer"), 1u);
  EXPECT_EQ(m_host.FilterSwitches().Switches().size(), 1u);
  EXPECT_EQ(Pushed(kDecoyFilePathsVariable).size(), 1u);

  m_host.Log().Clear();
  Apply(kItemProtectionOn, false);
  EXPECT_FALSE(m_tech->ProtectionRunning());
  for (const auto& directory : Testing::SixDecoyDirectories()) {
    // The decoy directories themselves are gone, not only their files.
    EXPECT_EQ(Os::GetFileAttributesW(WidenUtf8(directory).c_str()), Os::INVALID_FILE_ATTRIBUTES) << directory;
  }
  // Exactly two switches over the whole test: on at the start and off here.
  const std::vector<Host::FilterConfigService::Switch> switches = {{kFilterSwitchItem, kDecoyFilterFeature, 1},
                                                                   {kFilterSwitchItem, kDecoyFilterFeature, 0}};
  EXPECT_EQ(m_host.FilterSwitches().Switches(), switches);
  std::vector<std::string> changes;
  // Reads (GetItem, QueryItems) are dropped, so only changing calls are compared, and their order
  // matters.
  for (const auto& call : m_host.Log().Calls()) {
    if (call.operation != "HostConfigObject::GetItem" && call.operation != "IConfigTransport::QueryItems") {
      changes.push_back(call.operation);
    }
  }
  const std::vector<std::string> expected = {
      // clang-format off
      "HostConfigObject::ApplyItem",                 // the switch itself, stored
      "HostNotificationService::UnregisterConsumer",  // before the queues stop
      "HostFilterConfigService::SetFilterState",
      "IConfigTransport::SetItem",
      "IConfigTransport::SetItem",
      "IConfigTransport::SetItem",
      "HostNotificationService::Create",
      "HostNotificationService::AcceptNotification",
      "HostNotification::AddValue",
      "HostNotificationService::Send",
      // clang-format on
  };
  EXPECT_EQ(changes, expected);
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemDependentA), 0u);
  EXPECT_EQ(m_host.Config().Stored<bool>(0, kItemDependentC), false);
  // Switching off sends one notification. Its EntryList value holds the decoy client id as a
  // four-byte fixed value, and ReadFixedValue returns 0 on success.
  ASSERT_EQ(m_host.Notifications().Sent().size(), 1u);
  HostNotification* unblock = m_host.Notifications().Sent()[0].notification.get();
  EXPECT_EQ(unblock->GetCode(), kUnblockRequestCode);
  uint32_t clientId = 0;
  uint32_t size = sizeof(clientId);
  EXPECT_EQ(unblock->ReadFixedValue(u"EntryList", &clientId, &size), 0u);
  EXPECT_EQ(clientId, kDecoyClientId);
}

TEST_F(DecoyFilesTechTest, TheWorkerRestoresDamagedDecoysAndThePreStopLeavesThem) {
  Apply(kItemProtectionOn, true);
  AwaitPasses(1);
  const std::u16string damaged = u"C:\\Users\\Public\\Documents\\!QVHS.Bin\\qvhs_critical_file.docx";
  const std::u16string deleted = u"C:\\\u03A9QVHS.Bin\\qvhs_critical_file.sql";
  WriteContent(damaged, "encrypted");
  Os::DeleteFileW(deleted.c_str());
  // Applying a changed interval starts a verification pass at once, without waiting for the old
  // deadline.
  Apply(kItemVerifyInterval, 60u);  // a new interval: verified at once
  AwaitPasses(2);
  EXPECT_EQ(ContentOf(damaged), std::string(kDecoyText));
  EXPECT_EQ(ContentOf(deleted), std::string(kDecoyText));
  WriteContent(damaged, "encrypted again");
  // Advancing the clock by 60 000 ms reaches the deadline of the 60 interval set above, which
  // triggers the third pass.
  m_clock.Advance(60'000);
  AwaitPasses(3);
  EXPECT_EQ(ContentOf(damaged), std::string(kDecoyText));

  // The pre-stop stops protection and the worker but leaves the planted files in place.
  m_tech->OnServicePreStop();
  EXPECT_FALSE(m_tech->ProtectionRunning());
  EXPECT_FALSE(m_tech->Worker().IsRunning());
  EXPECT_EQ(NamesIn(u"C:\\Users\\!QVHS.Bin").size(), 66u);  // left for the next start
}

TEST_F(DecoyFilesTechTest, ActivationWithProtectionOnVerifiesInsteadOfEmptying) {
  // Protection is stored on before Activate, and a decoy directory already exists holding an extra
  // file.
  m_host.Config().SetBool(0, kItemProtectionOn, true);
  ASSERT_TRUE(FillDecoyDirectory("C:\\!QVHS.Bin\\", kWellKnownFolderMask, -1));
  WriteContent(u"C:\\!QVHS.Bin\\note.txt", "left by the user");
  m_tech->Activate();
  AwaitPasses(1);
  EXPECT_TRUE(m_tech->ProtectionRunning());
  // The user's file survives, so the start verified the existing directory instead of emptying it.
  EXPECT_EQ(ContentOf(u"C:\\!QVHS.Bin\\note.txt"), "left by the user");
  EXPECT_EQ(NamesIn(u"C:\\Users\\!QVHS.Bin").size(), 66u);  // missing decoys restored one by one
  // Activate registers one configurable with the host, and Deactivate removes it again.
  EXPECT_EQ(m_host.Config().ConfigurableCount(), 1u);
  m_tech->Deactivate();
  EXPECT_EQ(m_host.Config().ConfigurableCount(), 0u);
  // Stops the worker that Activate started before the fixture is torn down.
  m_tech->OnServicePreStop();
}

TEST_F(DecoyFilesTechTest, ExcludedApplicationsResolution) {
  struct Row {
    const char* what;
    std::vector<std::u16string> stored;
    std::vector<std::u16string> sent;
    std::optional<std::vector<std::u16string>> writtenBack;
  };
  const std::u16string svchost = u"C:\\Windows\\system32\\svchost.exe";
  const Row rows[] = {
      // clang-format off
      {"reset", {u"reset"}, {u"\\\\?\\" + svchost}, std::vector<std::u16string>{svchost}},
      {"another svchost", {u"c:\\tools\\a.exe", u"d:\\x\\svchost.exe"},
       {u"\\\\?\\c:\\tools\\a.exe", u"\\\\?\\" + svchost}, std::vector<std::u16string>{u"c:\\tools\\a.exe", svchost}},
      {"reset among others", {u"reset", u"c:\\a.exe"}, {u"\\\\?\\reset", u"\\\\?\\c:\\a.exe"}, std::nullopt},
      {"the built-in svchost", {svchost}, {u"\\\\?\\" + svchost}, std::nullopt},
      {"empty", {}, {}, std::nullopt},
      // clang-format on
  };
  for (const auto& row : rows) {
    // The store is set to the row's input first, so a row with no write-back can check that the
    // stored value did not change.
    m_host.Config().SetTextList(0, kItemExcludedApplications, row.stored);
    m_host.Filter().Clear();
    VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> list;
    list.SetValues(row.stored);
    m_tech->ApplyItem(0, 0, kItemExcludedApplications, list.AsInterface());
    EXPECT_EQ(Pushed(kExcludedApplicationPathsVariable), std::vector<std::vector<std::u16string>>{row.sent})
        << row.what;
    VexoPtr<IVexoSerializable> stored = m_host.Config().StoredValue(0, kItemExcludedApplications);
    VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> now;
    now.CopyFrom(stored.get());
    EXPECT_EQ(now.GetValues(), row.writtenBack.value_or(row.stored)) << row.what;
  }
  // The paths go first: an empty decoy set still watches the Desktops.
  EXPECT_EQ(Pushed(kDecoyFilePathsVariable).back(), std::vector<std::u16string>{u"\\\\?\\C:\\Users\\*\\Desktop"});
  // The empty list gives 2 bytes, a single UTF-16 terminator. {"ab", "c"} gives (2+1)*2 + (1+1)*2
  // + 2 = 12.
  EXPECT_EQ(MultiStringBytes({}).size(), 2u);
  EXPECT_EQ(MultiStringBytes({u"ab", u"c"}).size(), 12u);
}

TEST_F(DecoyFilesTechTest, ParametersExtensionsAndDependentItems) {
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> extensions;
  // Extensions are returned only into a text-list value. A number value or a null value yields
  // kWrongValueType.
  EXPECT_EQ(m_tech->GetItem(0, kItemDecoyExtensions, extensions.AsInterface()), 0u);
  ASSERT_EQ(extensions.GetValues().size(), 66u);
  EXPECT_EQ(extensions.GetValues().front(), u"3g2");
  VexoInterfaceInPlace<CSimpleSerializable<uint32_t>> number{0u};
  EXPECT_EQ(m_tech->GetItem(0, kItemDecoyExtensions, number.AsInterface()), kWrongValueType);
  EXPECT_EQ(m_tech->GetItem(0, kItemDecoyExtensions, nullptr), kWrongValueType);
  // Defaults come from the table when the store has nothing.
  EXPECT_EQ(m_tech->GetItem(0, kItemRateWindow, number.AsInterface()), 0u);
  // Nothing is stored for the rate window, so the table's default of 30 is returned.
  EXPECT_EQ(number.GetValue(), 30u);

  // With protection off, the dependent items are stored off whatever value is applied.
  Apply(kItemDependentItemsOn, false);  // protection off: off whatever the value
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemDependentA), 0u);
  Apply(kItemDependentItemsOn, true);
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemDependentB), 0u);
  EXPECT_EQ(m_host.Config().Stored<bool>(0, kItemDependentC), false);
  Apply(kItemVerifyInterval, 5u);  // no worker: only stored
  EXPECT_EQ(m_host.Config().Stored<uint32_t>(0, kItemVerifyInterval), 5u);
  Apply(kItemKillOffenders, true);
  EXPECT_TRUE(m_tech->KillFlag());
}

// Analysis 1 completes and analysis 2 never does. The stopper blocks on the manual clock, so the
// test waits for that waiter and then advances by exactly the bound. After the wait, verdicts are
// refused, Add returns null, and a late Complete is harmless.
TEST_F(DecoyFilesTechTest, StopWaitsForRunningAnalysesOnlyAsLongAsTheBound) {
  std::shared_ptr<Os::ClockEvent> ended = m_tech->Analyses().Add(1);
  std::shared_ptr<Os::ClockEvent> hanging = m_tech->Analyses().Add(2);
  m_tech->Analyses().Complete(1);
  std::thread stopper([this] { m_tech->WaitForPendingAnalyses(); });
  ASSERT_TRUE(m_clock.Manual().AwaitWaiters(1));
  m_clock.Advance(kPendingAnalysesWaitMs);
  stopper.join();
  EXPECT_FALSE(m_tech->Analyses().AcceptsVerdicts());
  EXPECT_EQ(m_tech->Analyses().Add(3), nullptr);  // a late analysis is refused
  m_tech->Analyses().Complete(2);                 // a late end is harmless
}

}  // namespace
}  // namespace Vexo::Decoy
