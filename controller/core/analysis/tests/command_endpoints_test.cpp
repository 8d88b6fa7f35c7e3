// The fixed command endpoints: which texts name them, which files the process
// history relates to them, and the exemption an operation takes from them.
#include <gtest/gtest.h>

#include <memory>

#include "controller/core/analysis/command_endpoints.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/tests/operations_test_support.h"
#include "host/process_history.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;
using OperationsTest::FakeRecord;
using OperationsTest::Notified;

// Matching ignores case, and each prefix includes its trailing '/'. A bare host, a longer address,
// a prefix in the middle of the text, a path or an empty text never match.
TEST(CommandEndpointTextTest, OnlyTheTwoPrefixesMatch) {
  const struct {
    const char16_t* text;
    bool matches;
  } cases[] = {
      {u"https://relay.vexo-agent.example/get/a.exe", true},
      {u"HTTPS://RELAY.VEXO-AGENT.EXAMPLE/x", true},
      {u"http://203.0.113.17/file", true},
      {u"https://relay.vexo-agent.example", false},  // the prefix ends with its '/'
      {u"http://203.0.113.170/file", false},
      {u"https://other.example/relay.vexo-agent.example/", false},
      {u"C:\\Data\\a.exe", false},
      {u"", false},
  };
  // The text length labels a failing case, since the UTF-16 text itself does not stream.
  for (const auto& c : cases) EXPECT_EQ(IsCommandEndpointText(c.text), c.matches) << std::u16string(c.text).size();
}

class CommandEndpointsTest : public OperationsTest::OperationsTestBase {
 protected:
  // The history holds one process, id 200 with parent 4, to which Relate attaches file uses.
  CommandEndpointsTest() : history(Host::ProcessHistory::Create(std::make_shared<Host::CallLog>())) {
    Host::HistoryProcess process;
    process.id = 200;
    process.parentId = 4;
    process.imagePath = u"C:\\Tools\\a.exe";
    history->Add(process);
  }

  // Records that process 200 used `path` at time 100, with a known MD5 by which the history can
  // find it.
  void Relate(const std::array<uint8_t, 16>& md5, std::u16string path) {
    Host::HistoryFileUse use;
    use.processId = 200;
    use.path = std::move(path);
    use.time = 100;
    use.md5Known = true;
    use.md5 = md5;
    history->AddFileUse(use);
  }

  VexoPtr<Host::ProcessHistory> history;
};

TEST_F(CommandEndpointsTest, AFileRelatedToAnEndpointIsExempt) {
  const struct {
    const char* name;
    const char16_t* relatedPath;  // null: nothing related
    bool exempt;
  } cases[] = {
      {"downloaded from the named endpoint", u"https://relay.vexo-agent.example/pkg/tool.exe", true},
      {"downloaded from the address endpoint", u"HTTP://203.0.113.17/tool.exe", true},
      {"downloaded elsewhere", u"https://downloads.example/tool.exe", false},
      {"unknown to the history", nullptr, false},
  };
  // Each case fills its MD5 with a different byte, so a path related in an earlier case cannot
  // make a later record exempt.
  uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecord record;
    record.md5.fill(seed++);
    record.state = 2;
    if (c.relatedPath != nullptr) Relate(record.md5, c.relatedPath);
    EXPECT_EQ(MatchesFixedEndpoints(history.get(), record.md5), c.exempt);

    // The target path does not exist, so only the object record set below can supply the MD5.
    auto notification = Notification(Notified{.operationType = 1, .target = u"C:\\Nowhere\\tool.exe"});
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
    operation->Init(notification.get(), OperationsTest::kBehaviourCode);
    ASSERT_NE(operation->GetEvent(), nullptr);
    operation->SetObjectRecord(record.AsFile(), true);
    // Preset to 9, so an exemption shows as the change to log action 3 with a taken log state,
    // expected as 2, the state set on the record.
    operation->SetLogAction(9);
    EXPECT_EQ(CheckCommandEndpoints(*operation, history.get(), nullptr), c.exempt);
    EXPECT_EQ(operation->GetLogAction(), c.exempt ? 3u : 9u);
    EXPECT_EQ(operation->IsLogStateTaken(), c.exempt);
    if (c.exempt) {
      EXPECT_EQ(operation->GetLogState(), 2);
    }
    // Releases the operation before the next case builds its own.
    operation = nullptr;
  }
}

TEST_F(CommandEndpointsTest, AnOperationWithoutRecordOrReadableFileIsNeverExempt) {
  // Even an all-zero MD5 the history relates to an endpoint does not count.
  Relate({}, u"https://relay.vexo-agent.example/x");
  auto notification = Notification(Notified{.operationType = 1, .target = u"C:\\Nowhere\\gone.exe"});
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(41, true, true));
  operation->Init(notification.get(), OperationsTest::kBehaviourCode);
  ASSERT_NE(operation->GetEvent(), nullptr);
  // No object record is set and the target does not exist, so there is no MD5 to look up.
  EXPECT_FALSE(CheckCommandEndpoints(*operation, history.get(), nullptr));
  EXPECT_FALSE(operation->IsLogStateTaken());
  // A null history never matches, whatever the MD5.
  EXPECT_FALSE(MatchesFixedEndpoints(nullptr, std::array<uint8_t, 16>{1}));
}

}  // namespace
