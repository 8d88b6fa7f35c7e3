// Customer process exclusions: the rule file's shape, the decision row by
// row over a table with every kind of rule, and the question of the log
// writers over an operation (customer id from the initialisation store,
// transport protocol of the event, canonical acting-process path).
#include "controller/operations/customer_exclusions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/config/customer_id.h"
#include "controller/util/tests/config_manager_scope.h"

namespace Vexo::Controller {
namespace {

using Condition = CustomerRuleCondition;

// One rule of each shape; ids are made up.
CustomerExclusionTable SampleTable() {
  // The braces fill, in order, customers, condition, conditionValue, pathSuffixes and folders, the
  // mapping FileShapes checks. Customer 4001 has three rules: a line-kind-25 rule for eps.exe,
  // another for zeta.exe that the first shadows, and an unconditional zeta.exe rule that applies
  // to other line kinds.
  return {
      {{u"1001", u"1002", u"1003"}, Condition::None, 0, {u"\\alpha.exe"}, {}},
      {{u"2001"}, Condition::None, 0, {u"\\beta.exe", u"\\gamma.exe"}, {}},
      {{u"3001"}, Condition::OperationKind, 12, {u"\\delta.exe"}, {u"\\Vendor\\"}},
      {{u"4001"}, Condition::LineKind, 25, {u"\\eps.exe"}, {u"\\One\\", u"\\Two\\"}},
      {{u"4001"}, Condition::LineKind, 25, {u"\\zeta.exe"}, {}},  // never reached: the rule above decides
      {{u"4001"}, Condition::None, 0, {u"\\zeta.exe"}, {}},
      {{u"5001", u"5002"}, Condition::OperationKind, 10, {u"\\eta.exe"}, {}},
  };
}

// Several rows show how matching works. Suffixes and folders compare without regard to case:
// ALPHA.EXE matches \alpha.exe, and \x\TWO\eps.exe matches the folder \Two\. A suffix must end the
// path. Customer ids match only as whole texts. Transports 1 and 58 are excluded for any customer,
// even an empty or letter-led id and an empty path, while 17 is not.
TEST(CustomerExclusionMatchTest, RowByRow) {
  struct Case {
    const char* what;
    std::u16string customer;
    uint32_t transport;
    uint32_t operationKind;
    uint32_t lineKind;
    std::u16string path;
    bool excluded;
  } cases[] = {
      {"each id of a rule", u"1002", 6, 0, 1, u"3|PF|\\Tools\\ALPHA.EXE", true},
      {"last id of a rule", u"1003", 6, 0, 1, u"3|PF|\\alpha.exe", true},
      {"ids are whole texts", u"10021", 6, 0, 1, u"3|PF|\\alpha.exe", false},
      {"id prefix is not the id", u"100", 6, 0, 1, u"3|PF|\\alpha.exe", false},
      {"suffix must end the path", u"1001", 6, 0, 1, u"3|PF|\\alpha.exe.bak", false},
      {"first of two suffixes", u"2001", 6, 3, 1, u"C:\\x\\beta.exe", true},
      {"second of two suffixes", u"2001", 6, 3, 1, u"C:\\x\\Gamma.Exe", true},
      {"neither suffix", u"2001", 6, 3, 1, u"C:\\x\\delta.exe", false},
      {"operation kind and folder", u"3001", 0, 12, 1, u"3|PF|\\VENDOR\\bin\\delta.exe", true},
      {"operation kind, folder missing", u"3001", 0, 12, 1, u"3|PF|\\Other\\delta.exe", false},
      {"other operation kind: no rule", u"3001", 0, 11, 1, u"3|PF|\\Vendor\\delta.exe", false},
      {"line kind, first folder", u"4001", 0, 0, 25, u"3|PF|\\one\\eps.exe", true},
      {"line kind, second folder", u"4001", 0, 0, 25, u"3|PF|\\x\\TWO\\eps.exe", true},
      {"line kind, no folder", u"4001", 0, 0, 25, u"3|PF|\\Three\\eps.exe", false},
      {"first applying rule decides", u"4001", 0, 0, 25, u"3|PF|\\one\\zeta.exe", false},
      {"a later rule for other lines", u"4001", 0, 0, 31, u"3|PF|\\one\\zeta.exe", true},
      {"second id, operation kind", u"5002", 0, 10, 1, u"\\eta.exe", true},
      {"no rule for the customer", u"9999", 0, 0, 1, u"3|PF|\\alpha.exe", false},
      {"letter-led id has no rules", u"A1001", 0, 0, 1, u"3|PF|\\alpha.exe", false},
      {"unreadable id has no rules", u"", 0, 0, 1, u"3|PF|\\alpha.exe", false},
      {"ICMP for every customer", u"", 1, 0, 1, u"", true},
      {"ICMPv6 for a letter-led id", u"A1", 58, 0, 1, u"", true},
      {"other protocols are not excluded", u"", 17, 0, 1, u"", false},
  };
  const CustomerExclusionTable table = SampleTable();
  for (const Case& c : cases) {
    int pathAsked = 0;
    // The path is supplied by a callback and counted. Some decisions need no path, for example
    // ICMP or a customer without rules. When a path is needed, it must be fetched at most once per
    // call.
    const bool excluded = MatchCustomerExclusion(table, c.customer, c.transport, c.operationKind, c.lineKind, [&] {
      ++pathAsked;
      return c.path;
    });
    EXPECT_EQ(excluded, c.excluded) << c.what;
    EXPECT_LE(pathAsked, 1) << c.what;
  }
}

// With no rules at all, only transport 58 is excluded; transports 0, 6 and 17 are not, whatever
// the path.
TEST(CustomerExclusionMatchTest, EmptyTableExcludesOnlyIcmp) {
  for (uint32_t transport : {0u, 6u, 17u}) {
    EXPECT_FALSE(MatchCustomerExclusion({}, u"1001", transport, 0, 1, [] { return u"\\alpha.exe"; }));
  }
  EXPECT_TRUE(MatchCustomerExclusion({}, u"1001", 58, 0, 1, [] { return u""; }));
}

// Each error is matched as a substring of the message. Between them, the rows show these limits:
// customers must be a non-empty list of strings; path_suffixes is required, takes non-empty
// strings and at most two of them; folders takes fewer than three; line_kind and operation_kind
// cannot both appear; values must fit in 32 unsigned bits, so -1 and 4294967296 fail. Rules are
// counted from 1, and an unknown member names its rule.
TEST(CustomerExclusionRulesTest, FileShapes) {
  struct Case {
    const char* json;
    const char* error;  // null: accepted
  } cases[] = {
      {R"({"rules": []})", nullptr},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["\\a.exe"]}]})", nullptr},
      {R"({"rules": [{"customers": ["1"], "line_kind": 25, "path_suffixes": ["\\a.exe", "\\b.exe"],
                      "folders": ["\\F\\", "\\G\\"]}]})",
       nullptr},
      {"", "not JSON"},
      {R"({"rules": {}})", "rules list"},
      {R"({"rules": [], "more": 1})", "rules list"},
      {R"({"rules": [7]})", "rule 1: not an object"},
      {R"({"rules": [{"path_suffixes": ["\\a.exe"]}]})", "customers: missing"},
      {R"({"rules": [{"customers": [], "path_suffixes": ["\\a.exe"]}]})", "customers: 0 entries"},
      {R"({"rules": [{"customers": [1], "path_suffixes": ["\\a.exe"]}]})", "customers: an entry"},
      {R"({"rules": [{"customers": ["1"]}]})", "path_suffixes: missing"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": [""]}]})", "path_suffixes: an entry"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["a", "b", "c"]}]})", "path_suffixes: 3 entries"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["a"], "folders": ["x", "y", "z"]}]})",
       "folders: 3 entries"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["a"], "line_kind": 25, "operation_kind": 9}]})", "both"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["a"], "line_kind": -1}]})", "line_kind: not"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["a"], "operation_kind": 4294967296}]})",
       "operation_kind: not"},
      {R"({"rules": [{"customers": ["1"], "path_suffixes": ["a"]}, {"customers": ["1"], "path_suffix": ["a"]}]})",
       "rule 2: unknown member path_suffix"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto table = ParseCustomerExclusionRules(c.json, &error);
    if (c.error == nullptr) {
      // On unexpected rejection the error text is printed with the JSON, to show which check
      // refused it.
      EXPECT_TRUE(table.has_value()) << c.json << ": " << error;
    } else {
      EXPECT_FALSE(table.has_value()) << c.json;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.json << ": " << error;
    }
  }
  // One accepted rule is checked field by field. The non-ASCII suffix must come through unchanged
  // as UTF-16, and operation_kind 12 becomes Condition::OperationKind with value 12.
  const auto table = ParseCustomerExclusionRules(
      R"({"rules": [{"customers": ["1", "2"], "operation_kind": 12, "path_suffixes": ["\\ä.exe"],
                     "folders": ["\\F\\"]}]})",
      nullptr);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->size(), 1u);
  const CustomerExclusionRule& rule = table->front();
  EXPECT_EQ(rule.customers, (std::vector<std::u16string>{u"1", u"2"}));
  EXPECT_EQ(rule.condition, Condition::OperationKind);
  EXPECT_EQ(rule.conditionValue, 12u);
  EXPECT_EQ(rule.pathSuffixes, std::vector<std::u16string>{u"\\ä.exe"});
  EXPECT_EQ(rule.folders, std::vector<std::u16string>{u"\\F\\"});
}

// The process's table comes from the file the environment names, once.
class CustomerExclusionFileTest : public testing::Test {
 protected:
  // The process id in the file name keeps parallel test processes apart. Resetting first drops any
  // table cached by an earlier test.
  void SetUp() override {
    m_path = std::filesystem::temp_directory_path() /
             ("customer_exclusions_" + std::to_string(static_cast<long>(::getpid())) + ".json");
    ResetCustomerExclusionRules();
  }
  // The variable is unset before the reset, so nothing can reread the file before it is removed.
  void TearDown() override {
    unsetenv(kCustomerExclusionsVariable);
    ResetCustomerExclusionRules();
    std::filesystem::remove(m_path);
  }
  void Write(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before setenv
    // points the variable at the file.
    std::ofstream(m_path, std::ios::binary) << text;
    setenv(kCustomerExclusionsVariable, m_path.c_str(), 1);
  }
  std::filesystem::path m_path;
};

TEST_F(CustomerExclusionFileTest, ReadOnceFromTheNamedFile) {
  Write(R"({"rules": [{"customers": ["1"], "path_suffixes": ["\\a.exe"]}]})");
  // The first call reads the file; rewriting it afterwards changes nothing until
  // ResetCustomerExclusionRules forces the next call to read again.
  EXPECT_EQ(CustomerExclusionRules()->size(), 1u);
  Write(R"({"rules": []})");
  EXPECT_EQ(CustomerExclusionRules()->size(), 1u) << "read at the first use only";
  ResetCustomerExclusionRules();
  EXPECT_EQ(CustomerExclusionRules()->size(), 0u);
}

TEST_F(CustomerExclusionFileTest, UnusableFileLeavesNoRules) {
  for (const std::string& text :
       {std::string(R"({"rules": [{"customers": ["1"]}]})"), std::string("{"), std::string(2 << 20, ' ')}) {
    Write(text);
    ResetCustomerExclusionRules();
    EXPECT_TRUE(CustomerExclusionRules()->empty()) << text.substr(0, 40);
  }
  // A missing file and an unset variable also give an empty table.
  setenv(kCustomerExclusionsVariable, (m_path.string() + ".missing").c_str(), 1);
  ResetCustomerExclusionRules();
  EXPECT_TRUE(CustomerExclusionRules()->empty());
  unsetenv(kCustomerExclusionsVariable);
  ResetCustomerExclusionRules();
  EXPECT_TRUE(CustomerExclusionRules()->empty());
}

// A pipe is refused without waiting for its writer or reading what it sends.
TEST_F(CustomerExclusionFileTest, PipeIsRefusedWithoutReadingIt) {
  // The regular file from SetUp is removed so mkfifo can create a pipe under the same name.
  std::filesystem::remove(m_path);
  ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
  setenv(kCustomerExclusionsVariable, m_path.c_str(), 1);
  // The writer may find the reader gone.
  struct sigaction ignore = {};
  struct sigaction before = {};
  // If the loader opens and closes the pipe, the writer's write would raise SIGPIPE. Ignoring it
  // turns that into a failed write; the previous action is kept in before and restored at the end.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  // open with O_WRONLY blocks until some reader opens the pipe. If the loader refuses without
  // opening it, the writer stays blocked until the reader below appears.
  std::thread writer([path = m_path] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string text = R"({"rules": [{"customers": ["1"], "path_suffixes": ["\\a.exe"]}]})";
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
  });
  // This must return without waiting for the writer, and with an empty table.
  EXPECT_TRUE(CustomerExclusionRules()->empty());
  // A reader of our own lets a writer still waiting to open finish.
  const int reader = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  // Closed only after join, so the writer's open and write never meet a pipe without a reader
  // before it finishes.
  if (reader >= 0) ::close(reader);
  ::sigaction(SIGPIPE, &before, nullptr);
}

// Devices that never end are refused without a read.
TEST_F(CustomerExclusionFileTest, DevicesAndFoldersAreRefusedAtOnce) {
  // /dev/urandom and /dev/zero never reach end of file, and the temp directory is a folder. Each
  // must yield an empty table.
  for (const std::string& path :
       {std::string("/dev/urandom"), std::string("/dev/zero"), std::filesystem::temp_directory_path().string()}) {
    setenv(kCustomerExclusionsVariable, path.c_str(), 1);
    ResetCustomerExclusionRules();
    EXPECT_TRUE(CustomerExclusionRules()->empty()) << path;
  }
}

// The question of the log writers over real operations.
class CustomerExclusionOperationTest : public OperationsTest::OperationsTestBase {
 protected:
  // The customer id is served from m_store through the config scope. The rules are installed
  // directly rather than read from a file: for customer 1001, explorer.exe is excluded on line
  // kind 1, and notepad.exe on operation kind 3.
  void SetUp() override {
    OperationsTestBase::SetUp();
    m_store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
    m_scope = std::make_unique<UtilTest::ConfigManagerScope>(nullptr, m_store.get());
    SetCustomerExclusionRules({
        {{u"1001"}, Condition::LineKind, 1, {u"\\explorer.exe"}, {}},
        {{u"1001"}, Condition::OperationKind, 3, {u"\\notepad.exe"}, {}},
    });
  }
  // Teardown runs in reverse: rules cleared, then the config scope, then the base fixture.
  void TearDown() override {
    ResetCustomerExclusionRules();
    m_scope.reset();
    OperationsTestBase::TearDown();
  }
  // An operation of `kind` by explorer.exe, with the transport protocol
  // item of its record when `transport` is not 0.
  VexoPtr<COperationInfoBase> Made(uint32_t kind, uint32_t transport = 0) {
    // Every made operation names explorer.exe as its image, so the operation-kind rule for
    // notepad.exe can never pass.
    Host::Testing::OLEventWriter record(kind, 10001, OperationsTest::kAliceProcess);
    record.Text(Host::Testing::kItemImagePath, u"C:\\Windows\\explorer.exe");
    if (transport != 0) record.Number32(0x2C, transport);
    auto notification = Host::NotificationObject::Make(OperationsTest::kBehaviourCode);
    notification->SetBytes(u"OLEvent", record.Bytes());
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(1, true, true));
    // Init returning nonzero fails the case here, rather than leaving a half-initialised operation
    // for the question below.
    EXPECT_EQ(operation->Init(notification.get(), OperationsTest::kBehaviourCode), 0u);
    return operation;
  }

  VexoPtr<UtilTest::ItemStore> m_store;
  std::unique_ptr<UtilTest::ConfigManagerScope> m_scope;
};

TEST_F(CustomerExclusionOperationTest, CustomerIdKindsAndProtocol) {
  struct Case {
    const char* what;
    const char16_t* customer;  // null: item not there
    uint32_t kind;
    uint32_t transport;
    uint32_t lineKind;
    bool excluded;
  } cases[] = {
      {"line kind rule on the canonical image path", u"1001", 0, 0, 1, true},
      {"other line kind", u"1001", 0, 0, 22, false},
      {"operation kind rule, path does not pass", u"1001", 3, 0, 22, false},
      {"other customer", u"1002", 0, 0, 1, false},
      {"empty customer id", u"", 0, 0, 1, false},
      {"no customer id", nullptr, 0, 0, 1, false},
      {"ICMP whatever the customer", nullptr, 24, 1, 22, true},
      {"ICMPv6 whatever the customer", u"A7", 24, 58, 22, true},
      {"TCP", nullptr, 24, 6, 22, false},
  };
  // Each case sets or removes the customer id and makes a fresh operation. The expectations rely
  // on the id being taken from the store as it stands at each call.
  for (const Case& c : cases) {
    if (c.customer != nullptr) {
      m_store->Set(kItemCustomerId, std::u16string(c.customer));
    } else {
      m_store->Remove(kItemCustomerId);
    }
    auto operation = Made(c.kind, c.transport);
    EXPECT_EQ(IsCustomerProcessExcluded(*operation, c.lineKind), c.excluded) << c.what;
  }
}

// The network event of a detection-rule match carries its transport
// protocol too.
TEST_F(CustomerExclusionOperationTest, FirewallEventsByProtocol) {
  // Customer 1002 has no rules, so only the protocol decides: 1 and 58 are excluded, 6 is not.
  m_store->Set(kItemCustomerId, std::u16string(u"1002"));
  for (const auto& [protocol, excluded] : {std::pair{1u, true}, std::pair{58u, true}, std::pair{6u, false}}) {
    auto notification = Host::NotificationObject::Make(0x200027);
    notification->SetNumber(u"ProtocolTL", protocol);
    notification->SetText(u"ProcessFullPath", u"C:\\Windows\\explorer.exe");
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(1, true, true));
    operation->Init(notification.get(), 0x200027);
    // The event must carry the protocol from ProtocolTL before the exclusion is asked; otherwise a
    // false result would prove nothing.
    ASSERT_NE(operation->GetEvent(), nullptr);
    ASSERT_EQ(operation->GetEvent()->GetTransportProtocol(), protocol);
    EXPECT_EQ(IsCustomerProcessExcluded(*operation, 53), excluded) << protocol;
  }
}

// An operation never passed to Init has no event, so even customer 1001 on line kind 1, which
// matches with an event, is not excluded.
TEST_F(CustomerExclusionOperationTest, WithoutEventNothingIsExcluded) {
  m_store->Set(kItemCustomerId, std::u16string(u"1001"));
  auto empty = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(1, true, true));
  EXPECT_FALSE(IsCustomerProcessExcluded(*empty, 1));
}

}  // namespace
}  // namespace Vexo::Controller
