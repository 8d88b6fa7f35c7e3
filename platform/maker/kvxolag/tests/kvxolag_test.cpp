// The agent library stand-in as the controller reaches it: interfaces by id
// and version, the record store's finds, fields, closes and enumeration, the
// log sink and the path service.
#include "platform/maker/kvxolag/kvxolag.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "platform/maker/kvxolag/agent_state.h"

namespace {

using namespace Vexo::Agent;

// Every test starts and ends with a fresh agent, because the model is one per process and would
// otherwise carry records and lines from test to test.
class AgentLibraryTest : public testing::Test {
 protected:
  void SetUp() override { ResetAgentForTesting(); }
  void TearDown() override { ResetAgentForTesting(); }

  // Binds through GetOLInterface and casts to the table type; *version is written only when
  // binding succeeds.
  template <typename Interface>
  Interface* Bind(uint32_t id, uint32_t* version = nullptr) {
    void* iface = nullptr;
    uint32_t offered = 0;
    if (GetOLInterface(id, &iface, &offered) < 0) return nullptr;
    if (version != nullptr) *version = offered;
    return static_cast<Interface*>(iface);
  }
};

TEST_F(AgentLibraryTest, InterfacesByIdAndVersion) {
  uint32_t version = 0;
  EXPECT_NE(Bind<AgentRecordStore>(kRecordStoreInterface, &version), nullptr);
  EXPECT_EQ(version, 10u);
  EXPECT_NE(Bind<AgentLogInterface>(kLogInterface, &version), nullptr);
  EXPECT_EQ(version, 2u);
  EXPECT_NE(Bind<AgentPathService>(kPathServiceInterface, &version), nullptr);
  EXPECT_EQ(version, 2u);

  // Unknown or withdrawn: failure, both outputs 0.
  for (uint32_t id : {0u, 2u, 9u}) {
    // iface and version start non-zero so the check shows a failure clears them.
    void* iface = &version;
    version = 7;
    EXPECT_LT(GetOLInterface(id, &iface, &version), 0);
    EXPECT_EQ(iface, nullptr);
    EXPECT_EQ(version, 0u);
  }
  SetInterfaceVersion(kPathServiceInterface, std::nullopt);
  EXPECT_EQ(Bind<AgentPathService>(kPathServiceInterface), nullptr);
  // The reported version follows the model: after setting 1 the record store binds at 1.
  SetInterfaceVersion(kRecordStoreInterface, 1u);
  EXPECT_NE(Bind<AgentRecordStore>(kRecordStoreInterface, &version), nullptr);
  EXPECT_EQ(version, 1u);
  // A null iface fails even for an offered id.
  EXPECT_LT(GetOLInterface(1, nullptr, &version), 0);
}

TEST_F(AgentLibraryTest, FindsMakeOrRequireRecordsPerTableAndKey) {
  AgentRecordStore* store = Bind<AgentRecordStore>(kRecordStoreInterface);
  ASSERT_NE(store, nullptr);
  // Bytes 3 to 15 are zero; the find reads all 16.
  const uint8_t fingerprint[16] = {1, 2, 3};
  uint32_t id = 0;
  uint8_t found = 9;
  // existingOnly misses: kStatusNoRecord, with found still written as 0.
  EXPECT_EQ(store->StoreFindFile(fingerprint, &id, 1, &found), kStatusNoRecord);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(store->StoreFindFile(fingerprint, &id, 0, &found), kStatusOk);
  EXPECT_EQ(found, 0);
  uint32_t again = 0;
  EXPECT_EQ(store->StoreFindFile(fingerprint, &again, 1, &found), kStatusOk);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(again, id);

  // The same 64-bit key in two tables is two records.
  uint32_t path = 0;
  uint32_t dataControl = 0;
  EXPECT_EQ(store->StoreFindPath(0x11223344, 0x55667788, &path, 0, &found), kStatusOk);
  EXPECT_EQ(store->StoreFindDataControl(0x11223344, 0x55667788, &dataControl, 0, &found), kStatusOk);
  EXPECT_NE(path, dataControl);
  // The path key is laid out little-endian, low half first.
  EXPECT_EQ(StoredRecords(2).at(0).key, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
  EXPECT_EQ(store->StoreCountRecords(1), 1u);
  EXPECT_EQ(store->StoreCountRecords(2), 1u);
  // Four successful finds count four uses; the refused existingOnly find counts none.
  EXPECT_EQ(OpenRecordUses(), 4u);

  // Closing ends the uses; state 2 removes the stored record.
  EXPECT_EQ(store->StoreCloseRecord(id, 0), kStatusOk);
  // again is the same record as id: closing it as modified keeps the record, so table 1 still
  // counts 1.
  EXPECT_EQ(store->StoreCloseRecord(again, 1), kStatusOk);
  EXPECT_EQ(store->StoreCloseRecord(path, 2), kStatusOk);
  EXPECT_EQ(store->StoreCloseRecord(dataControl, 0), kStatusOk);
  EXPECT_EQ(OpenRecordUses(), 0u);
  EXPECT_EQ(store->StoreCountRecords(1), 1u);
  EXPECT_EQ(store->StoreCountRecords(2), 0u);
}

// Every way a stored record goes (closed as removed, deleted, its table
// cleared) takes it out of the finds and the counts; a key staged twice is
// found at its first record, then at the second once the first is gone.
TEST_F(AgentLibraryTest, FindsAndCountsFollowRemovals) {
  AgentRecordStore* store = Bind<AgentRecordStore>(kRecordStoreInterface);
  ASSERT_NE(store, nullptr);
  uint32_t id = 0;
  uint8_t found = 0;
  struct Removal {
    const char* name;
    void (*remove)(AgentRecordStore&, uint32_t id);
  };
  const Removal removals[] = {
      {"close as removed", [](AgentRecordStore& s, uint32_t i) { EXPECT_EQ(s.StoreCloseRecord(i, 2), kStatusOk); }},
      {"delete", [](AgentRecordStore& s, uint32_t i) { EXPECT_EQ(s.StoreDeleteRecord(i), kStatusOk); }},
      {"clear table", [](AgentRecordStore& s, uint32_t) { EXPECT_EQ(s.StoreClearTable(2), kStatusOk); }},
  };
  for (const Removal& removal : removals) {
    SCOPED_TRACE(removal.name);
    // Each removal runs on a fresh agent; store stays usable because the function tables outlive
    // the reset.
    ResetAgentForTesting();
    uint32_t other = 0;
    // Two path records (keys 1 and 2) and a data-control record with key 1, to show a removal
    // reaches no other key or table.
    ASSERT_EQ(store->StoreFindPath(1, 0, &id, 0, &found), kStatusOk);
    ASSERT_EQ(store->StoreFindPath(2, 0, &other, 0, &found), kStatusOk);
    ASSERT_EQ(store->StoreFindDataControl(1, 0, &other, 0, &found), kStatusOk);
    EXPECT_EQ(store->StoreCountRecords(2), 2u);
    removal.remove(*store, id);
    EXPECT_EQ(store->StoreFindPath(1, 0, &other, 1, &found), kStatusNoRecord);
    // Clearing table 2 also removes the record with key 2.
    EXPECT_EQ(store->StoreCountRecords(2), std::string(removal.name) == "clear table" ? 0u : 1u);
    EXPECT_EQ(store->StoreCountRecords(3), 1u);
    EXPECT_EQ(store->StoreFindDataControl(1, 0, &other, 1, &found), kStatusOk);
    // A find after the removal makes a new record.
    ASSERT_EQ(store->StoreFindPath(1, 0, &other, 0, &found), kStatusOk);
    EXPECT_EQ(found, 0);
    // Ids are never reused, so the new record's id differs from the removed one's.
    EXPECT_NE(other, id);
  }

  ResetAgentForTesting();
  const std::vector<uint8_t> key(16, 7);
  // Two records staged under one key: both counted, each with its own index entry.
  const uint32_t first = StageRecord(1, key, {});
  const uint32_t second = StageRecord(1, key, {});
  ASSERT_EQ(store->StoreFindFile(key.data(), &id, 1, &found), kStatusOk);
  EXPECT_EQ(id, first);
  EXPECT_EQ(store->StoreCountRecords(1), 2u);
  EXPECT_EQ(store->StoreDeleteRecord(first), kStatusOk);
  ASSERT_EQ(store->StoreFindFile(key.data(), &id, 1, &found), kStatusOk);
  EXPECT_EQ(id, second);
  // A second delete of the same id finds nothing.
  EXPECT_EQ(store->StoreDeleteRecord(first), kStatusNoRecord);
}

TEST_F(AgentLibraryTest, FieldsReadBackWithinTheirRoom) {
  AgentRecordStore* store = Bind<AgentRecordStore>(kRecordStoreInterface);
  ASSERT_NE(store, nullptr);
  uint32_t id = 0;
  uint8_t found = 0;
  ASSERT_EQ(store->StoreFindAccount(7, 0, &id, 0, &found), kStatusOk);
  // Field 18 holds 8 bytes, copied as they lie in memory and compared back as a whole.
  const uint64_t stamp = 0x0102030405060708ull;
  uint32_t size = 8;
  EXPECT_EQ(store->StoreWriteField(id, 18, &stamp, &size), kStatusOk);

  uint64_t read = 0;
  size = 8;
  EXPECT_EQ(store->StoreReadField(id, 18, &read, &size), kStatusOk);
  EXPECT_EQ(read, stamp);
  EXPECT_EQ(size, 8u);
  uint32_t small = 0;
  size = 4;
  // Room for 4 of 8 bytes: the needed size comes back and the buffer is untouched.
  EXPECT_EQ(store->StoreReadField(id, 18, &small, &size), kStatusTooSmall);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(small, 0u);  // nothing copied
  size = 8;
  // Field 19 was never written, so *size is set to 0.
  EXPECT_EQ(store->StoreReadField(id, 19, &read, &size), kStatusNoRecord);
  EXPECT_EQ(size, 0u);
  size = 8;
  // An unknown id fails for reads and writes alike.
  EXPECT_EQ(store->StoreReadField(id + 100, 18, &read, &size), kStatusNoRecord);
  EXPECT_EQ(store->StoreWriteField(id + 100, 18, &stamp, &size), kStatusNoRecord);
  EXPECT_EQ(store->NotCalled7(), kStatusFailed);
}

// A field written with 0 bytes reads back as 0 bytes, into a buffer or
// without one.
TEST_F(AgentLibraryTest, AnEmptyFieldReadsBackEmpty) {
  AgentRecordStore* store = Bind<AgentRecordStore>(kRecordStoreInterface);
  ASSERT_NE(store, nullptr);
  uint32_t id = 0;
  uint8_t found = 0;
  ASSERT_EQ(store->StoreFindAccount(7, 0, &id, 0, &found), kStatusOk);
  const uint64_t unused = 0;
  uint32_t size = 0;
  // A non-null pointer with size 0 writes an empty field.
  ASSERT_EQ(store->StoreWriteField(id, 18, &unused, &size), kStatusOk);

  uint64_t read = 0x1111;
  size = 8;
  EXPECT_EQ(store->StoreReadField(id, 18, &read, &size), kStatusOk);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(read, 0x1111u);  // nothing copied
  size = 0;
  // A null buffer is accepted with room 0.
  EXPECT_EQ(store->StoreReadField(id, 18, nullptr, &size), kStatusOk);
  EXPECT_EQ(size, 0u);
}

// Passed through the enumeration's void pointer: the store to delete through and the ids visited.
struct Enumeration {
  AgentRecordStore* store = nullptr;
  std::vector<uint32_t> seen;
};

// Deletes every record it visits, the next one included: a record deleted
// during the walk is not visited.
int32_t DeleteThisAndNext(uint32_t id, void* context) {
  auto* walk = static_cast<Enumeration*>(context);
  walk->seen.push_back(id);
  walk->store->StoreDeleteRecord(id);
  // Relies on staged ids being consecutive; deleting an id that does not exist just fails, and its
  // answer is ignored.
  walk->store->StoreDeleteRecord(id + 1);
  // 5 is no status constant, so the test can see the enumeration pass the last callback answer
  // through.
  return 5;
}

TEST_F(AgentLibraryTest, EnumerationToleratesDeletionsAndAnswersTheLastStatus) {
  AgentRecordStore* store = Bind<AgentRecordStore>(kRecordStoreInterface);
  ASSERT_NE(store, nullptr);
  // Staged ids: 1 in table 6, then 2, 3 and 4 in table 5.
  StageRecord(6, {1}, {});
  const uint32_t first = StageRecord(5, {1}, {});
  StageRecord(5, {2}, {});
  const uint32_t third = StageRecord(5, {3}, {{18, {0, 0, 0, 0, 0, 0, 0, 0}}});
  Enumeration walk{store, {}};
  // Trace: visiting 2 deletes 2 and 3, so 3 is skipped; visiting 4 deletes 4 and tries 5; the last
  // answer is 5.
  EXPECT_EQ(store->StoreEnumerateRecords(5, &DeleteThisAndNext, &walk), 5);
  EXPECT_EQ(walk.seen, (std::vector<uint32_t>{first, third}));
  EXPECT_EQ(store->StoreCountRecords(5), 0u);
  EXPECT_EQ(store->StoreCountRecords(6), 1u);
  // Table 5 is empty, so the callback never runs and kStatusOk comes back.
  EXPECT_EQ(store->StoreEnumerateRecords(5, &DeleteThisAndNext, &walk), kStatusOk);  // nothing to visit
  EXPECT_EQ(store->StoreClearTable(6), kStatusOk);
  EXPECT_EQ(store->StoreCountRecords(6), 0u);
}

// A find matches the whole key in its own table: a key that is another's
// prefix, the same bytes in another table and a staged key of another
// length are different records.
TEST_F(AgentLibraryTest, FindsMatchTheWholeKeyInItsTable) {
  AgentRecordStore* store = Bind<AgentRecordStore>(kRecordStoreInterface);
  ASSERT_NE(store, nullptr);
  // A 4-byte key that is a prefix of path's 8-byte key, in the same table.
  const uint32_t short4 = StageRecord(2, {1, 0, 0, 0}, {});
  const uint32_t path = StageRecord(2, {1, 0, 0, 0, 0, 0, 0, 0}, {});
  const uint32_t source = StageRecord(5, {1, 0, 0, 0, 0, 0, 0, 0}, {});
  std::vector<uint8_t> fileKey(16, 0);
  fileKey[0] = 1;
  const uint32_t file = StageRecord(1, fileKey, {});
  struct FindCase {
    const char* name;
    int32_t (*find)(AgentRecordStore*, uint32_t*, uint8_t*);
    uint32_t expected;  // 0: not found
  };
  // StoreFindPath(1, 0) builds {1,0,0,0,0,0,0,0}, matching path but not short4; (1, 1) differs in
  // the high half; the account and state tables hold nothing, though the same bytes are staged in
  // other tables.
  const FindCase cases[] = {
      {"path 1", [](AgentRecordStore* s, uint32_t* id, uint8_t* f) { return s->StoreFindPath(1, 0, id, 1, f); }, path},
      {"source 1",
       [](AgentRecordStore* s, uint32_t* id, uint8_t* f) { return s->StoreFindNetworkSource(1, 0, id, 1, f); }, source},
      {"account 1", [](AgentRecordStore* s, uint32_t* id, uint8_t* f) { return s->StoreFindAccount(1, 0, id, 1, f); },
       0},
      {"path 1:1", [](AgentRecordStore* s, uint32_t* id, uint8_t* f) { return s->StoreFindPath(1, 1, id, 1, f); }, 0},
      {"file 1",
       [](AgentRecordStore* s, uint32_t* id, uint8_t* f) {
         std::array<uint8_t, 16> key{};
         key[0] = 1;
         return s->StoreFindFile(key.data(), id, 1, f);
       },
       file},
      {"state 1",
       [](AgentRecordStore* s, uint32_t* id, uint8_t* f) {
         std::array<uint8_t, 16> key{};
         key[0] = 1;
         return s->StoreFindState(key.data(), id, 1, f);
       },
       0},
  };
  for (const FindCase& c : cases) {
    uint32_t id = 0;
    // found starts at 7 so both outcomes show it being written.
    uint8_t found = 7;
    const int32_t status = c.find(store, &id, &found);
    if (c.expected == 0) {
      EXPECT_EQ(status, kStatusNoRecord) << c.name;
      EXPECT_EQ(found, 0) << c.name;
    } else {
      EXPECT_EQ(status, kStatusOk) << c.name;
      EXPECT_EQ(id, c.expected) << c.name;
      EXPECT_EQ(found, 1) << c.name;
      // Each hit counts a use; closing it keeps OpenRecordUses at 0 for the final check.
      store->StoreCloseRecord(id, 0);
    }
  }
  EXPECT_NE(short4, path);
  EXPECT_EQ(OpenRecordUses(), 0u);
}

TEST_F(AgentLibraryTest, LogSinkKeepsLinesWithTheirRecordTypes) {
  AgentLogInterface* sink = Bind<AgentLogInterface>(kLogInterface);
  ASSERT_NE(sink, nullptr);
  std::vector<std::string> observed;
  // The observer reads the record from inside the call and finds its line already there.
  SetLineObserver([&](uint32_t recordType, std::string_view text) {
    observed.push_back(std::to_string(recordType) + ":" + std::string(text));
    EXPECT_EQ(ReceivedLines().size(), observed.size());  // the state may be read again
  });
  const std::string line = "0;a;b\n";
  EXPECT_EQ(sink->SendLine(0x666, line.data(), static_cast<uint32_t>(line.size())), kStatusOk);
  // A negative sink status refuses the line: not recorded, not observed, and that status is
  // returned.
  SetSinkStatus(kStatusFailed);
  EXPECT_EQ(sink->SendLine(0x667, "x\n", 2), kStatusFailed);
  SetSinkStatus(kStatusOk);
  // An empty line is kept, with its own entry.
  EXPECT_EQ(sink->SendLine(0x766, "", 0), kStatusOk);
  sink->RequestDelivery(0x666);
  sink->Nudge();
  EXPECT_EQ(sink->SendKind99Line("99;x", 4), kStatusOk);

  const std::vector<ReceivedLine> lines = ReceivedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].recordType, 0x666u);
  EXPECT_EQ(lines[0].text, line);
  EXPECT_EQ(lines[1].recordType, 0x766u);
  // 0x666 is 1638 and 0x766 is 1894; the refused line is absent.
  EXPECT_EQ(observed, (std::vector<std::string>{"1638:0;a;b\n", "1894:"}));
  EXPECT_EQ(DeliveryRequests(), (std::vector<uint32_t>{0x666}));
  EXPECT_EQ(NudgeCount(), 1u);
  // Kind-99 lines, delivery requests and nudges are kept apart from the received lines.
  EXPECT_EQ(Kind99Lines(), (std::vector<std::string>{"99;x"}));
}

// The record keeps every line whole and in order across the blocks it keeps
// them in: lines that end a block exactly, that do not fit the room left,
// and lines longer than a block.
// A long-running agent is asked for delivery after every urgent line: the
// record keeps each record type once, however many requests came.
TEST_F(AgentLibraryTest, DeliveryRequestsStayOnePerRecordType) {
  AgentLogInterface* sink = Bind<AgentLogInterface>(kLogInterface);
  ASSERT_NE(sink, nullptr);
  // Type 0x20 is first asked at request 2, after 0x666, so it comes second.
  for (uint32_t request = 0; request < 100000; ++request) sink->RequestDelivery(request % 3 == 2 ? 0x20 : 0x666);
  EXPECT_EQ(DeliveryRequests(), (std::vector<uint32_t>{0x666, 0x20}));
  EXPECT_EQ(DeliveryRequestCount(), 100000u);
}

TEST_F(AgentLibraryTest, LogSinkKeepsLongRunsOfLinesWhole) {
  AgentLogInterface* sink = Bind<AgentLogInterface>(kLogInterface);
  ASSERT_NE(sink, nullptr);
  std::vector<std::string> sent;
  // With blocks of exactly 64 KiB: 65,535 then 1 fill a block exactly, the empty line fits
  // anywhere, each 40,000-byte line needs a new block, 200,000 gets a block of its own size, and
  // each 65,536-byte line fills a block.
  for (const size_t size : {size_t{65'535}, size_t{1}, size_t{0}, size_t{40'000}, size_t{40'000}, size_t{200'000},
                            size_t{3}, size_t{65'536}, size_t{65'536}}) {
    std::string line(size, '\0');
    // Each line's letters start at a different offset, so bytes read from the wrong place or block
    // would not compare equal.
    for (size_t index = 0; index < size; ++index) line[index] = static_cast<char>('a' + (index + sent.size()) % 26);
    ASSERT_EQ(sink->SendLine(0x666 + static_cast<uint32_t>(sent.size()), line.data(), static_cast<uint32_t>(size)),
              kStatusOk);
    sent.push_back(std::move(line));
  }
  const std::vector<ReceivedLine> lines = ReceivedLines();
  ASSERT_EQ(lines.size(), sent.size());
  for (size_t index = 0; index < sent.size(); ++index) {
    // Record types run upward from 0x666 with the index, tying each line to its position.
    EXPECT_EQ(lines[index].recordType, 0x666 + index) << index;
    EXPECT_TRUE(lines[index].text == sent[index]) << index;
  }
}

// Forgotten lines leave the record; the lines that follow, short ones, one
// that fills more than an emptied block and one longer than a block, are
// kept whole in their order.
TEST_F(AgentLibraryTest, LogSinkForgetsItsLinesAndKeepsTheNextOnes) {
  AgentLogInterface* sink = Bind<AgentLogInterface>(kLogInterface);
  ASSERT_NE(sink, nullptr);
  const auto lineOf = [](size_t size, char first) {
    std::string line(size, '\0');
    for (size_t index = 0; index < size; ++index) line[index] = static_cast<char>(first + index % 20);
    return line;
  };
  // Three rounds, so later rounds reuse blocks emptied and grown in earlier ones.
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // 300 lines of 450 bytes, 135,000 in all, spread over several blocks for Forget to empty.
    for (size_t index = 0; index < 300; ++index) {
      const std::string line = lineOf(450, 'a');
      ASSERT_EQ(sink->SendLine(0x766, line.data(), static_cast<uint32_t>(line.size())), kStatusOk);
    }
    ForgetReceivedLines();
    EXPECT_TRUE(ReceivedLines().empty());
    std::vector<std::string> sent;
    // After Forget, 5 and 65,000 share the emptied first block, 70,000 is more than a 64 KiB block
    // holds and so grows an emptied one, and 200,000 is longer than any block.
    for (const size_t size : {size_t{5}, size_t{65'000}, size_t{70'000}, size_t{200'000}, size_t{1}, size_t{0}}) {
      sent.push_back(lineOf(size, static_cast<char>('A' + sent.size())));
      ASSERT_EQ(sink->SendLine(0x666 + static_cast<uint32_t>(sent.size()), sent.back().data(),
                               static_cast<uint32_t>(size)),
                kStatusOk);
    }
    const std::vector<ReceivedLine> lines = ReceivedLines();
    ASSERT_EQ(lines.size(), sent.size());
    for (size_t index = 0; index < sent.size(); ++index) {
      // sent.size() was taken after the push, so the types start at 0x667.
      EXPECT_EQ(lines[index].recordType, 0x667 + index) << index;
      EXPECT_TRUE(lines[index].text == sent[index]) << index;
    }
    ForgetReceivedLines();
  }
}

TEST_F(AgentLibraryTest, PathServiceAnswersAsStaged) {
  AgentPathService* paths = Bind<AgentPathService>(kPathServiceInterface);
  ASSERT_NE(paths, nullptr);
  SetPathKnown(u"C:\\Data\\a.doc", true);
  EXPECT_EQ(paths->IsPathKnown(u"C:\\Data\\a.doc"), 1);
  // Paths are compared exactly, letter case included.
  EXPECT_EQ(paths->IsPathKnown(u"c:\\data\\a.doc"), 0);  // compared exactly
  EXPECT_EQ(paths->IsPathKnown(nullptr), 0);
  // Both asks are recorded, the unknown one too; the null ask is not.
  EXPECT_EQ(AskedPaths(), (std::vector<std::u16string>{u"C:\\Data\\a.doc", u"c:\\data\\a.doc"}));
  EXPECT_EQ(paths->IsReady(), 1);
  SetPathServiceReady(false);
  EXPECT_EQ(paths->IsReady(), 0);
}

TEST_F(AgentLibraryTest, PathAnalysisFillsOnlyTheCallersBlockAndRecordsItsHeader) {
  AgentPathService* paths = Bind<AgentPathService>(kPathServiceInterface);
  ASSERT_NE(paths, nullptr);
  // An answer longer than the block is cut at the block's end.
  SetPathAnalysis(u"C:\\Data\\a.doc", std::vector<uint8_t>(12, 0xAB));
  // A 10-byte buffer passed as 8 bytes: bytes 8 and 9 show nothing is written past size.
  std::vector<uint8_t> block(10, 0);
  // Header bytes: leading word 4 at offset 0, and byte 6 makes the trailing word at offset 4 equal
  // 0x10000.
  block[0] = 4;
  block[6] = 1;
  EXPECT_EQ(paths->AnalyzePath(u"C:\\Data\\a.doc", u"", block.data(), 8), 1);
  EXPECT_EQ(block, (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0, 0}));
  // An unknown path answers 0 but is still recorded, its null secondText kept as empty.
  EXPECT_EQ(paths->AnalyzePath(u"C:\\Data\\b.doc", nullptr, block.data(), 8), 0);
  // A null path is refused and not recorded, so two requests remain.
  EXPECT_EQ(paths->AnalyzePath(nullptr, u"", block.data(), 8), 0);
  const std::vector<PathAnalysisRequest> asked = PathAnalysisRequests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, u"C:\\Data\\a.doc");
  EXPECT_EQ(asked[0].size, 8u);
  EXPECT_EQ(asked[0].leadingWord, 4u);
  EXPECT_EQ(asked[0].trailingWord, 0x10000u);
  EXPECT_EQ(asked[1].secondText, u"");
}

TEST_F(AgentLibraryTest, MarkedPathsAreListedInOrderUntilTheCallbackStops) {
  AgentPathService* paths = Bind<AgentPathService>(kPathServiceInterface);
  ASSERT_NE(paths, nullptr);
  SetMarkedPaths({{u"C:\\a.doc", 1}, {u"C:\\b.doc", 2}, {u"C:\\c.doc", 3}});
  struct Listing {
    std::vector<std::pair<std::u16string, uint64_t>> seen;
    size_t stopAfter;
  };
  const auto collect = [](const char16_t* path, uint64_t value, void* context) -> int32_t {
    auto* listing = static_cast<Listing*>(context);
    listing->seen.emplace_back(path, value);
    // Asks to stop once stopAfter paths have been seen.
    return listing->seen.size() >= listing->stopAfter ? -1 : 0;
  };
  Listing all{{}, 10};
  EXPECT_EQ(paths->EnumerateMarkedPaths(collect, &all), 0);
  EXPECT_EQ(all.seen, (std::vector<std::pair<std::u16string, uint64_t>>{
                          {u"C:\\a.doc", 1}, {u"C:\\b.doc", 2}, {u"C:\\c.doc", 3}}));
  Listing first{{}, 1};
  // Stopped after one path, the listing still answers 0.
  EXPECT_EQ(paths->EnumerateMarkedPaths(collect, &first), 0);
  EXPECT_EQ(first.seen.size(), 1u);
  // A null callback fails without listing anything.
  EXPECT_LT(paths->EnumerateMarkedPaths(nullptr, nullptr), 0);
}

}  // namespace
