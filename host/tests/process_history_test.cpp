// The host stand-in's process history: lookups by id and by uid answer the
// latest process of the key among many, a reused id included; the list of
// ids gives each id once in the order it was first seen; Clear forgets all.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/process_history.h"

namespace Vexo::Host {
namespace {

struct HistoryLookupCase {
  const char* name;
  bool byUid;
  uint64_t key;
  uint32_t expectedId;           // 0: not found
  std::u16string expectedImage;  // of the process found
};

class ProcessHistoryLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log->SetRecording(false);
    // Many processes, so that a lookup is not answered by the last few.
    for (uint32_t id = 8; id < 8 + 4 * 5000; id += 4) {
      history->Add({.id = id, .imagePath = u"C:\\Windows\\System32\\svchost.exe"});
    }
    // Id 100 reused by a later process with its own uid; id 200 given an
    // explicit uid.
    history->Add({.id = 100, .imagePath = u"C:\\Windows\\System32\\notepad.exe", .uid = 0x700000001});
    history->Add({.id = 200, .imagePath = u"C:\\Tools\\tool.exe", .uid = 0x700000002});
    history->Add({.id = 50000, .imagePath = u"C:\\Tools\\late.exe"});
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  VexoPtr<ProcessHistory> history = ProcessHistory::Create(log);
};

TEST_F(ProcessHistoryLookupTest, FindsTheLatestProcessOfTheKey) {
  const std::vector<HistoryLookupCase> cases = {
      // clang-format off
      {"first of many by id", false, 8, 8, u"C:\\Windows\\System32\\svchost.exe"},
      {"reused id answers the later process", false, 100, 100, u"C:\\Windows\\System32\\notepad.exe"},
      {"earlier process of a reused id by its uid", true, 0x100000000 + 100, 100, u"C:\\Windows\\System32\\svchost.exe"},
      {"later process of a reused id by its uid", true, 0x700000001, 100, u"C:\\Windows\\System32\\notepad.exe"},
      {"explicit uid", true, 0x700000002, 200, u"C:\\Tools\\tool.exe"},
      // clang-format on
      {"the default uid of a process given its own is not found", true, 0x100000000 + 200, 200,
       u"C:\\Windows\\System32\\svchost.exe"},
      {"last added", false, 50000, 50000, u"C:\\Tools\\late.exe"},
      {"unknown id", false, 7, 0, u""},
      {"unknown uid", true, 0x100000000 + 7, 0, u""},
      {"an id as a uid", true, 100, 0, u""},
  };
  for (const HistoryLookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = VexoPtr<HostProcessObject>::Adopt(c.byUid ? history->FindProcessByUid(c.key)
                                                           : history->FindProcess(static_cast<uint32_t>(c.key)));
    if (c.expectedId == 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetProcessId(), c.expectedId);
    EXPECT_EQ(std::u16string(found->GetImagePath()), c.expectedImage);
    const auto items = VexoPtr<HostProcessItemList>::Adopt(history->ItemsOfProcess(c.expectedId, nullptr));
    if (!c.byUid) {
      ASSERT_NE(items, nullptr);
      EXPECT_EQ(std::u16string(items->GetItem(0)->third), c.expectedImage);
    }
  }
}

TEST_F(ProcessHistoryLookupTest, ListsEachIdOnceInTheOrderFirstSeenAndForgetsAllOnClear) {
  std::vector<uint32_t> ids(history->ListProcessIds(nullptr, 0));
  ASSERT_EQ(ids.size(), 5001u);  // 5,000 ids, 100 and 200 among them, and 50000
  ids.resize(history->ListProcessIds(ids.data(), static_cast<uint32_t>(ids.size())));
  EXPECT_EQ(ids.front(), 8u);
  EXPECT_EQ(ids[23], 100u);
  EXPECT_EQ(ids.back(), 50000u);

  history->Clear();
  EXPECT_EQ(history->ListProcessIds(nullptr, 0), 0u);
  EXPECT_EQ(history->FindProcess(100), nullptr);
  EXPECT_EQ(history->FindProcessByUid(0x700000001), nullptr);
  history->Add({.id = 100, .imagePath = u"C:\\again.exe"});
  const auto again = VexoPtr<HostProcessObject>::Adopt(history->FindProcess(100));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(std::u16string(again->GetImagePath()), u"C:\\again.exe");
}

}  // namespace
}  // namespace Vexo::Host
