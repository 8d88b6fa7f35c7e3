// The DNS lines' preparation: raw DNS items folded into one group per
// process path with per-domain counts and the image MD5 (from the file's
// record, else hashed), the tunnelling items' MD5s, and the pseudo-path of
// a tunnelling item without a path.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "controller/operations/log_domains.h"
#include "controller/operations/tests/operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Records by key with a chosen MD5; hashing answers a fixed MD5 per path.
class RecordServices final : public OperationServices {
 public:
  // Installs itself as the operation services and keeps the services it displaced; the destructor
  // puts those back, so the fixture member below limits the replacement to one test.
  RecordServices() { m_previous = InstallOperationServices(this); }
  ~RecordServices() override { InstallOperationServices(m_previous); }
  // Copying is deleted because a copy would never have installed itself, yet its destructor would
  // reinstall the same previous services a second time.
  RecordServices(const RecordServices&) = delete;
  RecordServices& operator=(const RecordServices&) = delete;

  // Each key gets one record, created on its first lookup with the current recordMd5. Later
  // lookups of that key return the same record even after recordMd5 changes, until records is
  // cleared. The lookup always reports the record as found and returns 0.
  int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>& key, FileRecord** out, uint8_t,
                                 uint8_t* found) override {
    auto& record = records[key];
    // The record is just a 16-byte array standing in for a FileRecord, so FileRecordMd5 can read
    // it back directly.
    if (record == nullptr) record = std::make_unique<std::array<uint8_t, 16>>(recordMd5);
    *found = 1;
    *out = reinterpret_cast<FileRecord*>(record.get());
    // Every handed-out record must be released; the tests check that held is back at 0 after each
    // merge.
    ++held;
    return 0;
  }
  std::array<uint8_t, 16> FileRecordMd5(FileRecord* record) override {
    return *reinterpret_cast<std::array<uint8_t, 16>*>(record);
  }
  void ReleaseFileRecord(FileRecord*, uint32_t) override { --held; }
  // Logs the path and writes 0x5A into the first MD5 byte only, so a hashed MD5 can be told apart
  // from a record's, such as 0x11.
  bool ComputeFileHashes(std::u16string_view path, uint8_t* md5, uint8_t*, uint8_t*, Vexo::Os::HANDLE, bool) override {
    hashed.emplace_back(path);
    md5[0] = 0x5A;
    return false;
  }

  // The MD5 given to records created from now on. The second test sets all bytes to zero for a
  // record without an MD5.
  std::array<uint8_t, 16> recordMd5{};
  // Each record lives in its own heap array, so pointers already handed out stay valid while the
  // map grows.
  std::map<std::array<uint8_t, 16>, std::unique_ptr<std::array<uint8_t, 16>>> records;
  int held = 0;
  // The paths that went to hashing, in order.
  std::vector<std::u16string> hashed;

 private:
  OperationServices* m_previous = nullptr;
};

// Builds one DNS item with a fixed user. The second value of each pair is stored as failed, and
// the expected groups below sum it into the domain's count.
std::shared_ptr<CDNSItem> Item(uint64_t process, std::u16string path,
                               std::vector<std::pair<std::u16string, uint32_t>> domains) {
  auto item = std::make_shared<CDNSItem>();
  item->processId = process;
  item->userName = u"PC\\alice";
  item->processPath = std::move(path);
  for (auto& [name, failed] : domains) {
    auto domain = std::make_shared<CDomainItem>();
    domain->domainName = name;
    domain->failed = failed;
    item->domains.push_back(domain);
  }
  return item;
}

// Each test gets a fresh RecordServices, installed when the fixture is built and removed when it
// is destroyed.
class LogDomainsTest : public OperationsTestBase {
 protected:
  RecordServices records;
};

TEST_F(LogDomainsTest, ItemsFoldIntoOneGroupPerProcessPathWithDomainCounts) {
  struct Group {
    std::u16string path;
    uint64_t process;
    uint32_t total;
    std::vector<std::pair<std::u16string, uint32_t>> domains;
  };
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<CDNSItem>> items;
    std::vector<Group> groups;
  };
  const std::u16string explorer = u"C:\\Windows\\explorer.exe";
  // For "one process, A B A", all three items share a path, so they form one group keyed by the
  // first item's process 1. The group has a total of 1+1+1=3, with a.example at 2 and b.example at
  // 1, in first-seen order. Paths and domain names that differ only in case stay apart. The two
  // empty paths merge into process 7 with a total of 1+3=4.
  const Case cases[] = {
      {"one process, A B A",
       {Item(1, explorer, {{u"a.example", 1}}), Item(2, explorer, {{u"b.example", 1}}),
        Item(3, explorer, {{u"a.example", 1}})},
       {{explorer, 1, 3, {{u"a.example", 2}, {u"b.example", 1}}}}},
      {"paths differing in case",
       // clang-format off
       {Item(1, explorer, {{u"a.example", 2}}), Item(2, u"C:\\WINDOWS\\explorer.exe", {{u"a.example", 5}})},
       {{explorer, 1, 2, {{u"a.example", 2}}}, {u"C:\\WINDOWS\\explorer.exe", 2, 5, {{u"a.example", 5}}}}},
      {"domains differing in case", {Item(1, explorer, {{u"A.example", 1}, {u"a.example", 1}})},
       {{explorer, 1, 2, {{u"A.example", 1}, {u"a.example", 1}}}}},
      {"two empty paths are one group", {Item(7, u"", {{u"x", 1}}), Item(8, u"", {{u"y", 3}})},
       {{u"", 7, 4, {{u"x", 1}, {u"y", 3}}}}},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh holder for each case, since a second merge into the same holder adds to its existing
    // groups.
    CDNSStatistics holder;
    holder.items = c.items;
    MergeLogDomains(holder);
    ASSERT_EQ(holder.groups.size(), c.groups.size());
    for (size_t g = 0; g < c.groups.size(); ++g) {
      const DnsLogGroup& group = holder.groups[g];
      EXPECT_EQ(group.processPath, c.groups[g].path);
      EXPECT_EQ(group.processKey, c.groups[g].process);
      EXPECT_EQ(group.userName, u"PC\\alice");
      EXPECT_EQ(group.totalCount, c.groups[g].total);
      ASSERT_EQ(group.domains.size(), c.groups[g].domains.size());
      for (size_t d = 0; d < group.domains.size(); ++d) {
        EXPECT_EQ(group.domains[d]->name, c.groups[g].domains[d].first);
        EXPECT_EQ(group.domains[d]->count, c.groups[g].domains[d].second);
      }
    }
    EXPECT_EQ(records.held, 0);
  }
}

TEST_F(LogDomainsTest, ImageMd5FromTheRecordElseHashedAndASecondMergeAddsToTheGroups) {
  records.recordMd5[0] = 0x11;
  CDNSStatistics holder;
  holder.items = {Item(1, u"C:\\Windows\\explorer.exe", {{u"a", 1}}), Item(2, u"C:\\Missing\\gone.exe", {{u"b", 1}})};
  MergeLogDomains(holder);
  ASSERT_EQ(holder.groups.size(), 2u);
  EXPECT_EQ(holder.groups[0].imageMd5[0], 0x11);  // the record's
  // Both lookups would succeed here, yet only the second path was hashed, as the next check shows.
  EXPECT_EQ(holder.groups[1].imageMd5[0], 0x5A);  // no identity: hashed
  EXPECT_EQ(records.hashed, std::vector<std::u16string>{u"C:\\Missing\\gone.exe"});
  // A record without an MD5: hashed as well.
  records.recordMd5[0] = 0;
  // Cleared so explorer's lookup creates a new record carrying the zero MD5 instead of finding the
  // old one with 0x11.
  records.records.clear();
  holder.items = {Item(3, u"C:\\Data\\report.doc", {{u"c", 2}}), Item(4, u"C:\\Windows\\explorer.exe", {{u"a", 4}})};
  MergeLogDomains(holder);
  ASSERT_EQ(holder.groups.size(), 3u);
  EXPECT_EQ(holder.groups[2].imageMd5[0], 0x5A);
  // Explorer's item joins the existing group 0 instead of opening a new one: its total and its
  // domain a both go from 1 to 1+4=5.
  EXPECT_EQ(holder.groups[0].totalCount, 5u);
  EXPECT_EQ(holder.groups[0].domains[0]->count, 5u);
  EXPECT_EQ(records.held, 0);
}

TEST_F(LogDomainsTest, TunnellingItemsGetTheirMd5AndAPathOrTheUnknownMark) {
  CDNSTunnelingReport report;
  // A real path, an empty path and a lone newline. All three get a hashed MD5, but only the first
  // has a canonical path.
  for (const char16_t* path : {u"C:\\Windows\\explorer.exe", u"", u"\n"}) {
    auto item = std::make_unique<CProcessTunnelingItem>();
    item->processId = kAliceProcess;
    item->userName = u"PC\\alice";
    item->processPath = path;
    report.items.push_back(std::move(item));
  }
  FillTunnelingItemMd5s(report);
  for (const auto& item : report.items) EXPECT_EQ(item->imageMd5[0], 0x5A);
  EXPECT_EQ(GetTunnelingItemProcessPath(*report.items[1]), u"0|UNKNOWN");
  EXPECT_EQ(GetTunnelingItemProcessPath(*report.items[2]), u"0|UNKNOWN");
  EXPECT_EQ(GetTunnelingItemProcessPath(*report.items[0]), u"3|WINDOWS|\\explorer.exe");
}

}  // namespace
}  // namespace OperationsTest
