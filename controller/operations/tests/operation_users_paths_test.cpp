// Users, canonical paths, the path hash and the file sizes of an operation,
// and the session user text of data-control lines.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>

#include "controller/events/event_services.h"
#include "controller/util/files/account_names.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "operations_test_support.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// The per-process user cache, answered from entries the test makes.
class UserEntries final : public EventServices {
 public:
  UserEntries() { m_previous = InstallEventServices(this); }
  ~UserEntries() override {
    InstallEventServices(m_previous);
    for (auto& [key, entry] : m_entries) {
      if (entry->token != nullptr) Vexo::Os::CloseHandle(entry->token);
    }
  }
  UserEntries(const UserEntries&) = delete;
  UserEntries& operator=(const UserEntries&) = delete;

  // An entry with the user's text and, when asked, the process's token.
  void Add(uint64_t processKey, std::u16string_view user, bool withToken) {
    auto entry = std::make_unique<ProcessUserEntry>();
    std::copy(user.begin(), user.end(), entry->userText);
    if (withToken) entry->token = OpenProcessImpersonationToken(processKey);
    m_entries[processKey] = std::move(entry);
  }
  ProcessUserEntry* AcquireProcessInfo(uint64_t processKey) override {
    const auto found = m_entries.find(processKey);
    return found != m_entries.end() ? found->second.get() : nullptr;
  }
  void ReleaseProcessInfo(ProcessUserEntry* /*entry*/) override {}

 private:
  std::map<uint64_t, std::unique_ptr<ProcessUserEntry>> m_entries;
  EventServices* m_previous = nullptr;
};

class OperationUsersPathsTest : public OperationsTestBase {
 protected:
  UserEntries users;
};

TEST_F(OperationUsersPathsTest, TargetUserIsTheTargetProcesssOrElseTheActingUser) {
  users.Add(kAliceProcess, u"PC\\alice", true);
  users.Add(kBobProcess, u"PC\\bob", true);
  users.Add(3000, u"PC\\carol", false);  // an entry without a token
  struct Case {
    uint64_t target;
    const char16_t* expected;
  };
  for (const Case& c : {Case{kBobProcess, u"PC\\bob"}, Case{3000, u"PC\\alice"}, Case{4444, u"PC\\alice"}}) {
    auto operation = Operation({.operationType = 0});
    operation->GetEvent()->SetTargetProcessKey(c.target);
    EXPECT_EQ(operation->GetUserName(), u"PC\\alice");
    EXPECT_EQ(operation->GetTargetUserName(), c.expected) << c.target;
  }
}

// The operation's user is its event's first answer: a known user as the
// event keeps it, an unknown one kept even when the event finds the user
// later.
TEST_F(OperationUsersPathsTest, UserIsTheEventsFirstAnswer) {
  constexpr uint64_t kLateProcess = 5150;  // no process of the machine
  users.Add(kAliceProcess, u"PC\\alice", true);
  auto known = Operation({.processId = kAliceProcess});
  const std::u16string& alice = known->GetUserName();
  EXPECT_EQ(alice, u"PC\\alice");
  EXPECT_EQ(known->GetEvent()->GetUserName(), u"PC\\alice");
  EXPECT_EQ(&known->GetUserName(), &alice);

  auto system = Operation({.processId = kSystemProcessId});
  EXPECT_EQ(system->GetUserName(), u"NT AUTHORITY\\SYSTEM");

  auto late = Operation({.processId = kLateProcess});
  EXPECT_EQ(late->GetUserName(), u"<unknown>\\<unknown>");
  users.Add(kLateProcess, u"PC\\dave", false);
  EXPECT_EQ(late->GetEvent()->GetUserName(), u"PC\\dave");
  EXPECT_EQ(late->GetUserName(), u"<unknown>\\<unknown>");
}

TEST_F(OperationUsersPathsTest, CanonicalPathsAreWorkedOutOnceAndRegistryTargetsKeptAsTheyAre) {
  users.Add(kAliceProcess, u"PC\\alice", true);
  auto registry = Operation({.operationType = 12, .target = u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run"});
  EXPECT_EQ(registry->GetCanonicalPath(), u"\\REGISTRY\\MACHINE\\SOFTWARE\\Run");

  auto file = Operation({.operationType = 1});
  const std::u16string canonical =
      TheCanonizer()->CanonicalizeForProcess(u"C:\\Data\\report.doc", file->GetEvent()->GetUserToken(), u"PC\\alice",
                                             kAliceProcess);
  ASSERT_FALSE(canonical.empty());
  EXPECT_EQ(file->GetCanonicalPath(), canonical);
  EXPECT_FALSE(file->GetCanonicalProcessPath(false).empty());

  // The second path, for the target process (the acting one's token when
  // the target has none).
  file->SetSecondPath(u"C:\\Data\\report.doc", 4);
  EXPECT_EQ(file->GetCanonicalTargetPath(), canonical);

  // An image path of which nothing can be made.
  auto noImage = Operation({.operationType = 1});
  noImage->GetEvent()->SetPath(u"");
  noImage->ClearCanonicalPaths();
  EXPECT_EQ(noImage->GetCanonicalProcessPath(true), u"0|EMPTY");
  EXPECT_EQ(noImage->GetCanonicalProcessPath(false), u"");
}

// While an operation acts, the lookup of its target's record also gives the
// target's size; a lookup of another file (the acting image, looked up
// first) gives nothing, and an act that never looks the target up leaves the
// size to be read when asked.
TEST_F(OperationUsersPathsTest, FileSizeOfAnActedOperationIsItsTargetsOwn) {
  struct Case {
    uint32_t kind;
    std::u16string target;
    uint64_t size;
  };
  const Case cases[] = {
      {6, u"C:\\Data\\report.doc", 12},   // PEDELETED: the image's record, then the target's
      {6, u"C:\\Data\\missing.doc", 0},   // the target's entry cannot be read
      {12, u"C:\\Data\\report.doc", 12},  // REGKEYEXEMODIFIED: only the image's record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    auto operation = Operation({.operationType = c.kind, .target = c.target});
    operation->Act();
    EXPECT_EQ(operation->GetFileSize(), c.size);
  }
}

// The identity a written file's fill read at the notification is taken once,
// and not at all once the operation has acted.
TEST_F(OperationUsersPathsTest, NotifiedTargetIdentityIsTakenOnceAndNotAfterAnAct) {
  const std::array<uint32_t, 4> identity = {1, 2, 3, 4};
  std::array<uint32_t, 4> taken{};
  auto operation = Operation({});
  operation->KeepNotifiedTargetIdentity(identity);
  EXPECT_TRUE(operation->TakeNotifiedTargetIdentity(taken));
  EXPECT_EQ(taken, identity);
  EXPECT_FALSE(operation->TakeNotifiedTargetIdentity(taken));

  auto acted = Operation({});
  acted->KeepNotifiedTargetIdentity(identity);
  acted->Act();
  EXPECT_FALSE(acted->TakeNotifiedTargetIdentity(taken));
}

TEST_F(OperationUsersPathsTest, PathHashIgnoresLetterCase) {
  auto lower = Operation({.target = u"C:\\Data\\report.doc"});
  auto upper = Operation({.target = u"C:\\DATA\\REPORT.DOC"});
  EXPECT_EQ(lower->GetPathHash(), upper->GetPathHash());
  EXPECT_EQ(lower->GetPathHash(), HashPathKey(u"C:\\DATA\\REPORT.DOC"));
  EXPECT_NE(lower->GetPathHash(), Operation({.target = u"C:\\Data\\other.doc"})->GetPathHash());
}

TEST_F(OperationUsersPathsTest, FileSizesAreReadOnceAndKept) {
  auto operation = Operation({});
  operation->SetSecondPath(u"\\\\?\\C:\\Data\\report.doc", 1);
  EXPECT_EQ(operation->GetFileSize(), 12u);
  EXPECT_EQ(operation->GetTargetFileSize(), 12u);

  auto missing = Operation({.target = u"C:\\Data\\missing.doc"});
  EXPECT_EQ(missing->GetFileSize(), 0u);
  // Gone or created later: the operation keeps what it read.
  ASSERT_TRUE(Vexo::Os::DeleteFileW(u"C:\\Data\\report.doc"));
  EXPECT_EQ(operation->GetFileSize(), 12u);
  EXPECT_EQ(operation->GetTargetFileSize(), 12u);
}

TEST_F(OperationUsersPathsTest, SessionUserTextNamesRemoteUsersFromTheHistory) {
  users.Add(kAliceProcess, u"PC\\alice", false);
  struct Case {
    const char* name;
    bool remote;
    bool history;
    std::vector<HistoryProcessItem> items;
    uint32_t userStatus;
    std::u16string historyUser;
    uint64_t processId;
    std::u16string expected;
  };
  const Case cases[] = {
      {"local operation", false, true, {}, 0, u"", kAliceProcess, u"PC\\alice"},
      {"local operation of an unknown user", false, true, {}, 0, u"", 3333, u"NT_AUTHORITY\\SYSTEM"},
      {"remote without a history", true, false, {}, 0, u"", kAliceProcess, u"PC\\alice"},
      {"remote process item",
       true,
       true,
       {{u"DOM", u"bob", u"[10.0.0.9]"}},
       0,
       u"",
       kAliceProcess,
       u"[Remote] \\DOM\\bob\\10.0.0.9"},
      {"third text of two characters",
       true,
       true,
       {{u"DOM", u"bob", u"[]"}},
       0,
       u"",
       kAliceProcess,
       u"[Remote] \\DOM\\bob\\"},
      {"third text of one character kept",
       true,
       true,
       {{u"DOM", u"bob", u"x"}},
       0,
       u"",
       kAliceProcess,
       u"[Remote] \\DOM\\bob\\x"},
      {"empty third text", true, true, {{u"DOM", u"bob", u""}}, 0, u"", kAliceProcess, u"[Remote] \\DOM\\bob\\"},
      {"remote user of the process", true, true, {}, 0, u"DOM\\carol", kAliceProcess, u"[Remote] DOM\\carol"},
      {"remote user query failed", true, true, {}, 0x80000000, u"", kAliceProcess, u"[Remote] "},
      {"remote user unknown", true, true, {}, 0, u"", kAliceProcess, u"PC\\alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services.historyAvailable = c.history;
    services.historyItems = c.items;
    services.historyUser = c.historyUser;
    services.historyUserStatus = c.userStatus;
    services.historyProcessIds.clear();
    Vexo::Host::Testing::OLEventWriter record(1, 10001, c.processId);
    record.Text(Vexo::Host::Testing::kItemTargetPath, u"C:\\Data\\report.doc");
    if (c.remote) {
      const uint8_t flag = 1;
      record.Raw(0x31, std::span<const uint8_t>(&flag, 1)).Number32(0x30, 4321);
    }
    auto notification = Vexo::Host::NotificationObject::Make(kBehaviourCode);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(0, false, false));
    // The fill's answer does not matter here (the record tables are left
    // out, so it finds no path record); the event and its users do.
    operation->Init(notification.get(), kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    std::u16string text;
    operation->GetSessionUserText(text);
    EXPECT_EQ(text, c.expected);
    if (c.remote && c.history) {
      EXPECT_EQ(services.historyProcessIds, std::vector<uint32_t>{4321});
    }
  }
}

TEST_F(OperationUsersPathsTest, SessionUserTextIsDisabledByItsItem) {
  auto* store = new UtilTest::ItemStore();
  VexoPtr<UtilTest::ItemStore> held = VexoPtr<UtilTest::ItemStore>::Adopt(store);
  store->Set<bool>(0x01012022, false);
  UtilTest::ConfigManagerScope scope(store);
  services.configManager = scope.Manager();
  auto operation = Operation({});
  std::u16string text;
  operation->GetSessionUserText(text);
  EXPECT_EQ(text, u"DISABLED");
  services.configManager = nullptr;
}

TEST_F(OperationUsersPathsTest, MonitoringSwitchIsReadWhenTheOperationIsBuilt) {
  auto* store = new UtilTest::ItemStore();
  VexoPtr<UtilTest::ItemStore> held = VexoPtr<UtilTest::ItemStore>::Adopt(store);
  store->Set<uint32_t>(0x01012009, 0);
  services.configuration = store;
  EXPECT_EQ(Operation({})->GetMonitoringSwitch(), 0u);
  services.configuration = nullptr;
  EXPECT_EQ(Operation({})->GetMonitoringSwitch(), 1u);
}

TEST_F(OperationUsersPathsTest, NtvdmReadingABootFileOfTheSystemDrive) {
  struct Case {
    uint32_t kind;
    const char16_t* image;
    const char16_t* target;
    bool expected;
  };
  const Case cases[] = {
      {39, u"C:\\Windows\\SysWOW64\\ntvdm.exe", u"C:\\IO.SYS", true},
      {39, u"C:\\Windows\\SysWOW64\\NTVDM.EXE", u"C:\\msdos.sys", true},
      {39, u"C:\\Windows\\SysWOW64\\ntvdm.exe", u"C:\\Data\\report.doc", false},
      {39, u"C:\\Windows\\explorer.exe", u"C:\\IO.SYS", false},
      {1, u"C:\\Windows\\SysWOW64\\ntvdm.exe", u"C:\\IO.SYS", false},
  };
  for (const Case& c : cases) {
    auto operation = Operation({.operationType = c.kind, .target = c.target, .image = c.image});
    EXPECT_EQ(operation->IsNtvdmBootFileAccess(), c.expected)
        << c.kind << " "
        << std::string(operation->GetCanonicalProcessPath(false).begin(),
                       operation->GetCanonicalProcessPath(false).end())
        << " " << std::string(operation->GetCanonicalPath().begin(), operation->GetCanonicalPath().end());
  }
}

}  // namespace
}  // namespace OperationsTest
