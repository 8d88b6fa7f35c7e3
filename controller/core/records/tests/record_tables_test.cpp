// The record tables against the agent library's store stand-in: the exact
// stored bytes of one record of each table, the flag encodings, loading back,
// release states, eviction above 200 records, detached records, the store
// version gates, visits and the data-control clearing. The clock is manual.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/records/record_tables.h"
#include "controller/util/text/text_encoding.h"
#include "platform/maker/kvxolag/agent_state.h"
#include "platform/os/manual_clock.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;

std::vector<uint8_t> Le(uint64_t value, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size && i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return bytes;
}

std::vector<uint8_t> Utf16(std::u16string_view text, size_t units) {
  std::vector<uint8_t> bytes(units * 2);
  for (size_t i = 0; i < text.size() && i < units; ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return bytes;
}

std::vector<uint8_t> Filled(size_t size, uint8_t first) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

Md5Key KeyOf(uint8_t first) {
  Md5Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + i);
  return key;
}

const Agent::StoredField* FieldOf(const Agent::StoredRecord& record, uint32_t field) {
  for (const Agent::StoredField& stored : record.fields) {
    if (stored.field == field) return &stored;
  }
  return nullptr;
}

class RecordTablesTest : public testing::Test {
 protected:
  void SetUp() override {
    Agent::ResetAgentForTesting();
    m_previousClock = Os::InstallClock(&clock);
    Bind();
  }
  void TearDown() override {
    set.reset();
    Os::InstallClock(m_previousClock);
    Agent::ResetAgentForTesting();
  }

  // Binds the store at `version` and makes a fresh set.
  void Bind(uint32_t version = 10) {
    set.reset();
    Agent::SetInterfaceVersion(Agent::kRecordStoreInterface, version);
    agent = AgentInterfaceTable{};
    BindAgentInterfaces(agent);
    set = RecordTableSet::Create(&agent);
    ASSERT_NE(set, nullptr);
  }

  int64_t Now() const { return Os::SystemUnixTime(); }

  Os::ManualClock clock;
  AgentInterfaceTable agent;
  std::unique_ptr<RecordTableSet> set;

 private:
  Os::Clock* m_previousClock = nullptr;
};

// One record of each table, written at the finalisation: every stored field
// byte for byte, the flag word in its 4-byte encoding.
TEST_F(RecordTablesTest, EachTableStoresItsRecordByteForByte) {
  const int64_t now = Now();
  const Md5Key fileKey = KeyOf(0x10);
  const auto md5 = Filled(16, 0x40);
  const auto blake = Filled(32, 0x60);

  FileRecord* file = nullptr;
  ASSERT_EQ(set->FindOrCreateFileRecord(fileKey.data(), &file, 0, nullptr), 0);
  ASSERT_TRUE(SetFileRecordMd5(*file, md5.data()));
  SetFileRecordBlake2(*file, blake.data());
  SetFileRecordStatus(*file, 4);                         // sets 0x10000000
  SetFileRecordFlagBits(*file, 0x00000800, 0x00000008);  // high bit 35 -> stored bit 25
  SetFileRecordState(*file, 3);
  SetFileRecordShortText(*file, u"short");
  SetImageU64(file->image, kFileStampOffset, 0x0102030405060708ull);
  file->image[kFileUnknownMarkOffset] = 1;
  SetImageU32(file->image, kFileClassOffset, 11);
  SetImageU32(file->image, kFileDetectionOffset, 0x0134A251);
  SetImageU32(file->image, kFileSecondValueOffset, 7);
  SetImageU64(file->image, kFileVerdictTimeOffset, static_cast<uint64_t>(now - 5));
  SetImageU32(file->image, kFileThirdValueOffset, 9);
  const auto path = Utf16(u"C:\\Tools\\a.exe", 260);
  std::copy(path.begin(), path.end(), file->image.begin() + kFilePathOffset);
  ReleaseFileRecord(file, kReleaseModified);

  PathRecord* pathRecord = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&pathRecord, 0, nullptr, 0x1122334455667788ull), 0);
  SetPathRecordFlags(*pathRecord, 0x4000, 0);
  SetImageU64(pathRecord->image, kPathStampOffset, 0xAABB);
  ReleasePathRecord(pathRecord, kReleaseModified);

  DataControlRecord* dataControl = nullptr;
  ASSERT_EQ(set->FindDataControlRecordForPath(u"C:\\Data\\a.doc", &dataControl, nullptr, 0), 0);
  TrackedRecord::AddFlags(*dataControl, 0x10, 0x04400001);
  TrackedRecord::SetShortName(*dataControl, u"label");
  SetImageU64(dataControl->image, kDataControlMatchedOffset, 0x77);
  ReleaseDataControlRecord(dataControl, kReleaseModified);

  NetworkSourceRecord* source = nullptr;
  ASSERT_EQ(set->FindOrCreateNetworkSourceRecord(&source, 0, 0xC0A80001ull), 0);
  source->window.AddAttempt(now);
  source->window.AddAttempt(now + 1);
  SetImageU64(source->image, kNetworkSourceTrackingOffset, 0x55);
  ReleaseNetworkSourceRecord(source, kReleaseModified);

  AccountRecord* account = nullptr;
  ASSERT_EQ(set->FindOrCreateAccountRecord(&account, 0, 0x1001ull), 0);
  account->window.AddAttempt(now);
  const auto name = Utf16(u"alice", 16);
  std::copy(name.begin(), name.end(), account->image.begin() + kAccountNameOffset);
  ReleaseAccountRecord(account, kReleaseModified);

  const Md5Key stateKey = KeyOf(0x80);
  StateRecord* state = nullptr;
  ASSERT_EQ(set->FindOrCreateStateRecord(stateKey.data(), &state, 0), 0);
  SetImageU64(state->image, kStateFlagsOffset, 0x0000000100000002ull);
  SetImageU32(state->image, kStateStatusOffset, 3);
  ReleaseStateRecord(state, kReleaseModified);

  set.reset();  // writes every record back

  struct Expected {
    uint32_t storeTable;
    std::vector<Agent::StoredField> fields;  // ascending by field number
  };
  // 0x4000 is outside the stored mask (it comes back on reading).
  const uint32_t fileFlags = 0x800u | 0x10000000u | 1u << 25 | 0x4u;
  const uint64_t dataControlKey = HashPathKey(u"C:\\Data\\a.doc");
  std::vector<uint8_t> sourceTimes = Le(static_cast<uint64_t>(now + 86400), 8);
  const auto second = Le(static_cast<uint64_t>(now + 86401), 8);
  sourceTimes.insert(sourceTimes.end(), second.begin(), second.end());
  sourceTimes.resize(400);
  std::vector<uint8_t> accountTimes = Le(static_cast<uint64_t>(now + 86400), 8);
  accountTimes.resize(200);
  const Expected expected[] = {
      {1,
       {{1, {fileKey.begin(), fileKey.end()}},
        {2, md5},
        {3, Le(11, 4)},
        {4, {3}},
        {5, Le(0x0134A251, 4)},
        {6, Le(7, 4)},
        {7, {1}},
        {8, Le(static_cast<uint64_t>(now - 5), 8)},
        {9, Le(4, 4)},
        {10, Le(fileFlags, 4)},
        {11, Le(static_cast<uint64_t>(now), 8)},
        {12, Le(0x0102030405060708ull, 8)},
        {13, Utf16(u"short", 40)},
        {15, Le(9, 4)},
        {16, blake},
        {17, path}}},
      {2,
       {{10, Le(0x4000 | 0x4, 4)},
        {11, Le(static_cast<uint64_t>(now), 8)},
        {12, Le(0xAABB, 8)},
        {14, Le(0x1122334455667788ull, 8)}}},
      // Only the flag word's high half is stored, under its mask.
      {3,
       {{10, Le(0x04400001u | 0x4u, 4)},
        {14, Le(dataControlKey, 8)},
        {17, Utf16(u"C:\\Data\\a.doc", 261)},
        {19, Utf16(u"label", 101)},
        {20, Le(0x77, 8)}}},
      {5, {{14, Le(0xC0A80001ull, 8)}, {22, sourceTimes}, {23, Le(0x55, 8)}}},
      {6, {{14, Le(0x1001, 8)}, {24, accountTimes}, {25, Utf16(u"alice", 16)}}},
      {7, {{2, {stateKey.begin(), stateKey.end()}}, {9, Le(3, 4)}, {26, Le(0x0000000100000002ull, 8)}}},
  };
  for (const Expected& table : expected) {
    const auto records = Agent::StoredRecords(table.storeTable);
    ASSERT_EQ(records.size(), 1u) << "store table " << table.storeTable;
    ASSERT_EQ(records[0].fields.size(), table.fields.size()) << "store table " << table.storeTable;
    for (size_t i = 0; i < table.fields.size(); ++i) {
      EXPECT_EQ(records[0].fields[i].field, table.fields[i].field) << "store table " << table.storeTable;
      EXPECT_EQ(records[0].fields[i].bytes, table.fields[i].bytes)
          << "store table " << table.storeTable << " field " << table.fields[i].field;
    }
  }
  EXPECT_EQ(Agent::OpenRecordUses(), 0u);
}

// Written records come back with the same fields; the current encoding loads
// as modified (file and data-control records).
TEST_F(RecordTablesTest, RecordsReadBackWithTheirFields) {
  const Md5Key key = KeyOf(1);
  const auto md5 = Filled(16, 0x21);
  std::array<uint8_t, kFileImageSize> written{};
  {
    FileRecord* file = nullptr;
    ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &file, 0, nullptr), 0);
    SetFileRecordMd5(*file, md5.data());
    SetFileRecordFlagBits(*file, 0x8000, 0);
    SetFileRecordShortText(*file, u"text");
    written = file->image;
    ReleaseFileRecord(file, kReleaseModified);
  }
  Bind();  // the old set writes back; a new one loads
  FileRecord* file = nullptr;
  uint8_t found = 0;
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &file, 1, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(file->modified, 1);
  EXPECT_EQ(file->image, written);
  ReleaseFileRecord(file, kReleaseUnchanged);
}

TEST_F(RecordTablesTest, FlagWordsEncodeAndDecodeWithThePartMasks) {
  struct Case {
    uint32_t storeTable;
    uint64_t flags;
    uint32_t stored;
  };
  const Case encodings[] = {
      {1, 0xFFFFFFFFFFFFFFFFull, 0x3C780FFBu | 1u << 25 | 0x4},
      {1, 0x0000000000000000ull, 0x4},
      {2, 0xFFFFFFFFFFFFFFFFull, 0x367CCFF5},
      {3, 0xFFFFFFFFFFFFFFFFull, 0x0FE00005},
      {3, 0x00000000FFFFFFFFull, 0x4},
      {5, 0xFFFFFFFFFFFFFFFFull, 0x4},
  };
  for (const Case& c : encodings) {
    EXPECT_EQ(EncodeStoredFlags(c.storeTable, c.flags), c.stored) << c.storeTable;
  }
  struct Decoding {
    uint32_t storeTable;
    uint32_t stored;
    uint64_t flags;
    bool modified;
  };
  const Decoding decodings[] = {
      {1, 0xFFFFFFFF, 0x0000000800000000ull | 0x3C780FFBu | 0x4004u, true},
      {1, 0xFFFFFFFB, 0x3018CFFAu | 0x4u, false},  // older form: narrower mask, no high bits
      {2, 0xFFFFFFFF, 0x367CCFF1u | 0x4u, true},
      {2, 0xFFFFFFFB, 0x3018CFFAu | 0x4u, false},
      {3, 0xFFFFFFFF, 0x0FE00001ull << 32 | 0x4u, true},
      {3, 0xFFFFFFFB, 0x0F000001ull << 32 | 0x4u, false},
      {6, 0xFFFFFFFF, 0x4, false},
  };
  for (const Decoding& d : decodings) {
    const DecodedFlags decoded = DecodeStoredFlags(d.storeTable, d.stored);
    EXPECT_EQ(decoded.flags, d.flags) << d.storeTable << " " << std::hex << d.stored;
    EXPECT_EQ(decoded.modified, d.modified) << d.storeTable << " " << std::hex << d.stored;
  }
}

// A record an earlier run stored in the older encoding loads as stored,
// decoded with the narrower mask, and not modified.
TEST_F(RecordTablesTest, OlderStoredFlagsLoadUnmodified) {
  const uint64_t key = 0x42;
  Agent::StageRecord(2, Le(key, 8), {{10, Le(0xFFFFFFFB, 4)}, {14, Le(key, 8)}});
  PathRecord* path = nullptr;
  uint8_t found = 0;
  ASSERT_EQ(set->FindOrCreatePathRecord(&path, 1, &found, key), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(PathRecordFlags(*path), 0x3018CFFAu | 0x4u);
  EXPECT_EQ(path->modified, 0);
  ReleasePathRecord(path, kReleaseUnchanged);
}

TEST_F(RecordTablesTest, FindAnswersAndReleaseStates) {
  const Md5Key key = KeyOf(3);
  FileRecord* first = nullptr;
  FileRecord* again = nullptr;
  uint8_t found = 9;
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &first, 0, &found), 0);
  EXPECT_EQ(found, 0);
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &again, 0, &found), 0);
  EXPECT_EQ(first, again);
  EXPECT_EQ(first->References(), 2u);
  EXPECT_EQ(found, 0);  // in memory, but without an MD5
  ReleaseFileRecord(first, kReleaseModified);
  ReleaseFileRecord(again, kReleaseUnchanged);
  EXPECT_EQ(first->ReleaseState(), kReleaseModified);

  PathRecord* path = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&path, 0, nullptr, 5), 0);
  ReleasePathRecord(path, kReleaseRemoved);
  ASSERT_EQ(set->FindOrCreatePathRecord(&path, 0, &found, 5), 0);
  EXPECT_EQ(found, 1);  // in memory
  ReleasePathRecord(path, kReleaseModified);
  EXPECT_EQ(path->ReleaseState(), kReleaseRemoved);

  // existingOnly on an unknown key: the store's failure and no record.
  PathRecord* none = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(set->FindOrCreatePathRecord(&none, 1, &found, 6)), 0x80000315u);
  EXPECT_EQ(none, nullptr);

  // The removed path goes from the store when the set writes back.
  set.reset();
  EXPECT_TRUE(Agent::StoredRecords(2).empty());
}

TEST_F(RecordTablesTest, PathRecordByTextMarksNewPathsUnknown) {
  PathRecord* path = nullptr;
  uint8_t found = 1;
  EXPECT_LT(set->FindOrCreatePathRecordByText(u"", &path, &found), 0);
  EXPECT_EQ(found, 0);
  ASSERT_EQ(set->FindOrCreatePathRecordByText(u"c:\\a.txt", &path, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(PathRecordFlags(*path), 0x8004u);
  EXPECT_EQ(ImageU64(path->image, kPathKeyOffset), HashPathKey(u"C:\\A.TXT"));
  ReleasePathRecord(path, kReleaseUnchanged);
}

// 200 records: a release to 0 keeps them. 201: every unreferenced record is
// written back and dropped, the referenced ones stay.
TEST_F(RecordTablesTest, EvictionAboveTwoHundredKeepsReferencedRecords) {
  std::vector<PathRecord*> records;
  for (uint64_t key = 1; key <= 200; ++key) {
    PathRecord* record = nullptr;
    ASSERT_EQ(set->FindOrCreatePathRecord(&record, 0, nullptr, key), 0);
    records.push_back(record);
  }
  ReleasePathRecord(records[0], kReleaseModified);
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 200u);

  PathRecord* extra = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&extra, 0, nullptr, 201), 0);
  SetImageU64(records[1]->image, kPathStampOffset, 0x99);
  ReleasePathRecord(records[1], kReleaseModified);          // count 0 with 201 in the table
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 199u);  // records 1 and 2 went
  const auto stored = Agent::StoredRecords(2);
  bool written = false;
  for (const auto& record : stored) {
    if (record.key == Le(2, 8)) written = FieldOf(record, 12) != nullptr && FieldOf(record, 12)->bytes == Le(0x99, 8);
  }
  EXPECT_TRUE(written);
  // The referenced ones are still usable.
  for (size_t i = 2; i < records.size(); ++i) ReleasePathRecord(records[i], kReleaseUnchanged);
  ReleasePathRecord(extra, kReleaseUnchanged);
}

// Records released while the table held 200 or fewer stay in memory and go
// with the first eviction; a record found again meanwhile stays (its count is
// not 0), and goes with a later eviction once it is released again; a
// record released to 0 between two evictions goes with the next.
TEST_F(RecordTablesTest, EvictionTakesEveryRecordReleasedEarlier) {
  std::vector<PathRecord*> held;
  for (uint64_t key = 1; key <= 150; ++key) {
    PathRecord* record = nullptr;
    ASSERT_EQ(set->FindOrCreatePathRecord(&record, 0, nullptr, key), 0);
    ReleasePathRecord(record, kReleaseUnchanged);  // 150 unreferenced records
  }
  PathRecord* foundAgain = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&foundAgain, 0, nullptr, 7), 0);
  for (uint64_t key = 1001; key <= 1100; ++key) {
    PathRecord* record = nullptr;
    ASSERT_EQ(set->FindOrCreatePathRecord(&record, 0, nullptr, key), 0);
    held.push_back(record);
  }
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 250u);
  ReleasePathRecord(held.back(), kReleaseUnchanged);
  held.pop_back();
  // 149 earlier ones and the one just released went; key 7 and 99 held stay.
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 100u);
  uint8_t found = 0;
  PathRecord* same = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&same, 1, &found, 7), 0);
  EXPECT_EQ(same, foundAgain);
  ReleasePathRecord(same, kReleaseUnchanged);
  ReleasePathRecord(foundAgain, kReleaseUnchanged);  // count 0 with 100 in the table: kept
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 100u);
  for (uint64_t key = 2001; key <= 2101; ++key) {
    PathRecord* record = nullptr;
    ASSERT_EQ(set->FindOrCreatePathRecord(&record, 0, nullptr, key), 0);
    held.push_back(record);
  }
  ReleasePathRecord(held.back(), kReleaseUnchanged);
  held.pop_back();
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 199u);  // key 7 and key 2101 went
  PathRecord* gone = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&gone, 0, &found, 7), 0);
  EXPECT_EQ(found, 1);  // from the store, not from memory
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 200u);
  ReleasePathRecord(gone, kReleaseUnchanged);
  for (PathRecord* record : held) ReleasePathRecord(record, kReleaseUnchanged);
}

// Many threads find and release the same keys and new ones above the limit:
// every record is written back once at most per stay, none is used after it
// goes (ASan and TSan watch), and the table ends with only what is held.
TEST_F(RecordTablesTest, ConcurrentReleasesAboveTheLimit) {
  std::vector<PathRecord*> held;
  for (uint64_t key = 1; key <= 300; ++key) {
    PathRecord* record = nullptr;
    ASSERT_EQ(set->FindOrCreatePathRecord(&record, 0, nullptr, key), 0);
    held.push_back(record);
  }
  std::atomic<uint64_t> flagsSeen{0};
  std::vector<std::thread> threads;
  for (uint64_t thread = 0; thread < 4; ++thread) {
    threads.emplace_back([this, thread, &flagsSeen] {
      for (uint64_t round = 0; round < 300; ++round) {
        const uint64_t key = 10000 + (round * 7 + thread) % 50;
        PathRecord* record = nullptr;
        if (set->FindOrCreatePathRecord(&record, 0, nullptr, key) != 0) continue;
        // (Fields are written by their holder without a lock: the threads
        // share keys, so they only read.)
        flagsSeen += PathRecordFlags(*record);
        ReleasePathRecord(record, round % 3 == 0 ? kReleaseModified : kReleaseUnchanged);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  PathRecord* last = nullptr;
  ASSERT_EQ(set->FindOrCreatePathRecord(&last, 0, nullptr, 99999), 0);
  ReleasePathRecord(last, kReleaseUnchanged);
  EXPECT_EQ(set->RecordCount(RecordTableId::Paths), 300u);
  for (PathRecord* record : held) ReleasePathRecord(record, kReleaseUnchanged);
}

// A record still referenced when the set goes, or when the data-control
// table is cleared, stays valid for its holder and is freed by its last
// release (ASan watches).
TEST_F(RecordTablesTest, ReferencedRecordsOutliveTheirTable) {
  DataControlRecord* held = nullptr;
  ASSERT_EQ(set->FindOrCreateDataControlRecord(&held, 0, nullptr, 7), 0);
  EXPECT_EQ(set->ClearDataControlRecords(), 0);
  EXPECT_EQ(set->RecordCount(RecordTableId::DataControl), 0u);
  TrackedRecord::SetBuffer(*held, std::vector<uint8_t>{1, 2, 3});
  ReleaseDataControlRecord(held, kReleaseModified);

  FileRecord* file = nullptr;
  const Md5Key key = KeyOf(9);
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &file, 0, nullptr), 0);
  ReleaseFileRecord(file, kReleaseModified);  // written back with the set
  FileRecord* stillHeld = nullptr;
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &stillHeld, 0, nullptr), 0);
  set.reset();
  EXPECT_EQ(Agent::StoredRecords(1).size(), 1u);
  SetFileRecordShortText(*stillHeld, u"late");
  ReleaseFileRecord(stillHeld, kReleaseModified);
}

// A flush while a network-source or account record is held lets the
// record go but leaves its write-back to the holder's last release, so what
// the holder changed after the flush reaches the store.
TEST_F(RecordTablesTest, AFlushWritesAHeldRecordBackAtItsLastRelease) {
  const int64_t now = Now();
  NetworkSourceRecord* source = nullptr;
  ASSERT_EQ(set->FindOrCreateNetworkSourceRecord(&source, 0, 0x51), 0);
  set->FlushNetworkSourceRecords();
  EXPECT_EQ(set->RecordCount(RecordTableId::NetworkSources), 0u);
  source->window.AddAttempt(now);
  SetImageU64(source->image, kNetworkSourceTrackingOffset, 0x77);
  ReleaseNetworkSourceRecord(source, kReleaseModified);
  NetworkSourceRecord* sourceAgain = nullptr;
  ASSERT_EQ(set->FindOrCreateNetworkSourceRecord(&sourceAgain, 1, 0x51), 0);
  EXPECT_EQ(sourceAgain->window.CountAttempts(), 1u);
  EXPECT_EQ(ImageU64(sourceAgain->image, kNetworkSourceTrackingOffset), 0x77u);
  ReleaseNetworkSourceRecord(sourceAgain, kReleaseUnchanged);

  AccountRecord* account = nullptr;
  ASSERT_EQ(set->FindOrCreateAccountRecord(&account, 0, 0x52), 0);
  AccountRecord* secondHolder = nullptr;
  ASSERT_EQ(set->FindOrCreateAccountRecord(&secondHolder, 0, 0x52), 0);
  set->FlushAccountRecords();
  account->window.AddAttempt(now);
  ReleaseAccountRecord(account, kReleaseModified);
  secondHolder->window.AddAttempt(now + 1);
  ReleaseAccountRecord(secondHolder, kReleaseUnchanged);  // the last release writes
  AccountRecord* accountAgain = nullptr;
  ASSERT_EQ(set->FindOrCreateAccountRecord(&accountAgain, 1, 0x52), 0);
  EXPECT_EQ(accountAgain->window.CountAttempts(), 2u);
  ReleaseAccountRecord(accountAgain, kReleaseUnchanged);
}

// Operations whose store version is too low are not called: 0x80000109.
TEST_F(RecordTablesTest, StoreVersionGates) {
  constexpr int32_t kTooOld = static_cast<int32_t>(0x80000109u);
  Bind(7);
  NetworkSourceRecord* source = nullptr;
  EXPECT_EQ(set->FindOrCreateNetworkSourceRecord(&source, 1, 1), kTooOld);
  EXPECT_EQ(source, nullptr);
  ASSERT_EQ(set->FindOrCreateNetworkSourceRecord(&source, 0, 1), 0);  // in memory only
  EXPECT_EQ(source->storeId, 0u);
  ReleaseNetworkSourceRecord(source, kReleaseModified);
  EXPECT_EQ(set->ClearDataControlRecords(), 0);

  Bind(9);
  StateRecord* state = nullptr;
  const Md5Key key = KeyOf(1);
  EXPECT_EQ(set->FindOrCreateStateRecord(key.data(), &state, 0), kTooOld);  // never in memory only
  EXPECT_EQ(state, nullptr);
  AccountRecord* account = nullptr;
  ASSERT_EQ(set->FindOrCreateAccountRecord(&account, 1, 1), static_cast<int32_t>(0x80000315u));
  EXPECT_EQ(account, nullptr);

  Bind(6);
  EXPECT_EQ(set->ClearDataControlRecords(), kTooOld);
  Bind(1);
  EXPECT_EQ(set->ForEachAccountRecord([](AccountRecord&) { return 0; }), kTooOld);
  EXPECT_EQ(set->VisitNetworkSourceRecords(1), kTooOld);
  EXPECT_EQ(set->ClearDataControlRecordFlags(0, 0x04400000), kTooOld);
  set.reset();
  EXPECT_TRUE(Agent::StoredRecords(5).empty());
}

// Every source at or above the threshold loses its stored copy, in memory
// and in the store, whatever the first one in key order answered.
TEST_F(RecordTablesTest, NetworkSourceVisitDeletesEverySourceAboveTheThreshold) {
  const int64_t now = Now();
  std::vector<NetworkSourceRecord*> sources;
  for (uint64_t key = 1; key <= 3; ++key) {
    NetworkSourceRecord* source = nullptr;
    ASSERT_EQ(set->FindOrCreateNetworkSourceRecord(&source, 0, key), 0);
    for (uint64_t attempt = 0; attempt < (key == 2 ? 1 : 3); ++attempt) source->window.AddAttempt(now);
    sources.push_back(source);
  }
  // A stored source with three live attempts, one with a single one.
  auto times = [&](int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      const auto time = Le(static_cast<uint64_t>(now + 100 + i), 8);
      bytes.insert(bytes.end(), time.begin(), time.end());
    }
    bytes.resize(400);
    return bytes;
  };
  Agent::StageRecord(5, Le(10, 8), {{14, Le(10, 8)}, {22, times(3)}});
  Agent::StageRecord(5, Le(11, 8), {{14, Le(11, 8)}, {22, times(1)}});

  EXPECT_GE(set->VisitNetworkSourceRecords(3), 0);
  std::vector<std::vector<uint8_t>> left;
  for (const auto& record : Agent::StoredRecords(5)) left.push_back(record.key);
  EXPECT_EQ(left, (std::vector<std::vector<uint8_t>>{Le(2, 8), Le(11, 8)}));
  for (NetworkSourceRecord* source : sources) ReleaseNetworkSourceRecord(source, kReleaseUnchanged);
}

TEST_F(RecordTablesTest, AccountVisitStopsOnANegativeAnswer) {
  for (uint64_t key = 1; key <= 3; ++key) {
    AccountRecord* account = nullptr;
    ASSERT_EQ(set->FindOrCreateAccountRecord(&account, 0, key), 0);
    ReleaseAccountRecord(account, kReleaseModified);
  }
  Agent::StageRecord(6, Le(20, 8), {{14, Le(20, 8)}});
  std::vector<uint64_t> seen;
  EXPECT_EQ(set->ForEachAccountRecord([&](AccountRecord& record) {
    seen.push_back(ImageU64(record.image, kAccountKeyOffset));
    return 0;
  }),
            0);
  // Memory first in key order, then the store (its own and the three stored
  // by the finds).
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(std::vector<uint64_t>(seen.begin(), seen.begin() + 3), (std::vector<uint64_t>{1, 2, 3}));
  seen.clear();
  EXPECT_LT(set->ForEachAccountRecord([&](AccountRecord& record) {
    seen.push_back(ImageU64(record.image, kAccountKeyOffset));
    return -1;
  }),
            0);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(RecordTablesTest, DataControlFlagsClearInMemoryAndInTheStore) {
  DataControlRecord* record = nullptr;
  ASSERT_EQ(set->FindOrCreateDataControlRecord(&record, 0, nullptr, 1), 0);
  TrackedRecord::AddFlags(*record, 0, 0x05400001);
  TrackedRecord::SetShortName(*record, u"kept");
  record->modified = 0;
  Agent::StageRecord(3, Le(2, 8), {{10, Le(0x04400001u | 0x4u, 4)}, {14, Le(2, 8)}, {19, Utf16(u"stored", 101)}});

  EXPECT_EQ(set->ClearDataControlRecordFlags(0, 0x04400000), 0);
  EXPECT_EQ(DataControlRecordFlags(*record), 0x01000001ull << 32 | 0x4);
  EXPECT_EQ(record->modified, 1);
  EXPECT_EQ(record->image[kDataControlTextOffset], 'k');  // bit 0x01000000 was not asked
  ReleaseDataControlRecord(record, kReleaseUnchanged);

  const auto stored = Agent::StoredRecords(3);
  ASSERT_FALSE(stored.empty());
  for (const auto& entry : stored) {
    if (entry.key != Le(2, 8)) continue;
    EXPECT_EQ(FieldOf(entry, 10)->bytes, Le(0x00000001u | 0x4u, 4));
    EXPECT_EQ(FieldOf(entry, 19)->bytes, std::vector<uint8_t>(202, 0));
  }
}

TEST_F(RecordTablesTest, FileRecordSetters) {
  FileRecord* file = nullptr;
  const Md5Key key = KeyOf(5);
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &file, 0, nullptr), 0);
  struct FlagCase {
    uint64_t before;
    uint32_t maskLow;
    uint64_t after;
    bool modified;
  };
  const FlagCase flagCases[] = {
      // clang-format off
      {0x8000, 0x4000, 0x4000, true},
      {0x4000, 0x8000, 0x4000, true},   // never both; still marked modified
      {0x0000, 0xC000, 0xC000, true},
      {0x4004, 0x4004, 0x4004, false},  // nothing to do
      // clang-format on
  };
  for (const FlagCase& c : flagCases) {
    SetImageU64(file->image, kFileFlagsOffset, c.before);
    file->modified = 0;
    SetFileRecordFlagBits(*file, c.maskLow, 0);
    EXPECT_EQ(FileRecordFlags(*file), c.after) << std::hex << c.before << " " << c.maskLow;
    EXPECT_EQ(file->modified != 0, c.modified) << std::hex << c.before << " " << c.maskLow;
  }

  SetImageU64(file->image, kFileFlagsOffset, 0);
  SetImageU32(file->image, kFileStatusOffset, 2);
  SetFileRecordStatus(*file, 4);
  EXPECT_EQ(ImageU32(file->image, kFileStatusOffset), 4u);
  EXPECT_EQ(FileRecordFlags(*file), 0x10000000u);
  SetFileRecordStatus(*file, 2);
  EXPECT_EQ(ImageU32(file->image, kFileStatusOffset), 4u);

  SetImageU64(file->image, kFileFlagsOffset, 0x800);
  file->image[kFileStateOffset] = 1;
  file->modified = 0;
  SetFileRecordState(*file, 0);
  EXPECT_EQ(file->image[kFileStateOffset], 1);
  EXPECT_EQ(file->modified, 1);
  SetFileRecordState(*file, 8);
  EXPECT_EQ(FileRecordFlags(*file), 0u);

  EXPECT_EQ(FileRecordShortText(*file), u"");
  SetFileRecordShortText(*file, u"abcdef");
  EXPECT_EQ(FileRecordShortText(*file), u"abcdef");
  file->modified = 0;
  SetFileRecordShortText(*file, u"abc");
  EXPECT_EQ(file->modified, 0);
  SetFileRecordShortText(*file, std::u16string(50, u'x'));
  EXPECT_EQ(ImageU32(file->image, kFileShortTextOffset + 2 * 38) & 0xFFFF, u'x');
  EXPECT_EQ(file->image[kFileShortTextOffset + 2 * 39], 0);
  EXPECT_EQ(FileRecordShortText(*file), std::u16string(39, u'x'));
  // A stored image without the closing NUL is read up to its 39th unit.
  file->image[kFileShortTextOffset + 2 * 39] = 'y';
  EXPECT_EQ(FileRecordShortText(*file), std::u16string(39, u'x'));

  const uint8_t zero[16] = {};
  EXPECT_FALSE(SetFileRecordMd5(*file, zero));
  ReleaseFileRecord(file, kReleaseUnchanged);
}

// Finds and releases over more keys than the limit from four threads, with
// visits and a flush running beside them (TSan and ASan watch).
// Holders of one file record setting their own flag bits while others read
// the flags and purges write the record back: no bit is lost, and every
// read sees a flag word some holder wrote.
TEST_F(RecordTablesTest, ConcurrentFileRecordSettersKeepEveryBit) {
  FileRecord* file = nullptr;
  const Md5Key key = KeyOf(9);
  ASSERT_EQ(set->FindOrCreateFileRecord(key.data(), &file, 0, nullptr), 0);
  const uint64_t initial = FileRecordFlags(*file);
  ASSERT_EQ(initial & 0xFFFF0000, 0u);
  constexpr int kSetters = 4;
  constexpr uint32_t kBitsPerSetter = 4;
  std::atomic<bool> stop{false};
  std::atomic<bool> strayBit{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSetters; ++t) {
    threads.emplace_back([&, t] {
      for (uint32_t bit = 0; bit < kBitsPerSetter; ++bit) {
        for (int round = 0; round < 200; ++round) {
          SetFileRecordFlagBits(*file, 1u << (16 + t * kBitsPerSetter + bit), 0);
          SetFileRecordShortText(*file, round % 2 == 0 ? u"even" : u"odd");
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      if ((FileRecordFlags(*file) & ~(uint64_t{0xFFFF0000} | initial)) != 0) strayBit.store(true);
      set->PurgeAllRecordTables();
    }
  });
  for (int t = 0; t < kSetters; ++t) threads[t].join();
  stop.store(true);
  threads.back().join();
  EXPECT_FALSE(strayBit.load());
  EXPECT_EQ(FileRecordFlags(*file), uint64_t{0xFFFF0000} | initial);
  ReleaseFileRecord(file, kReleaseModified);
}

TEST_F(RecordTablesTest, ConcurrentFindsReleasesAndVisits) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t round = 0; round < 600; ++round) {
        PathRecord* path = nullptr;
        // Each thread writes only its own records' fields.
        if (set->FindOrCreatePathRecord(&path, 0, nullptr, t * 100 + round % 75) == 0) {
          SetPathRecordFlags(*path, 0x10, 0);
          ReleasePathRecord(path, kReleaseModified);
        }
        NetworkSourceRecord* source = nullptr;
        if (set->FindOrCreateNetworkSourceRecord(&source, 0, round % 5) == 0) {
          source->window.AddAttempt(Now());
          ReleaseNetworkSourceRecord(source, kReleaseModified);
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      set->VisitNetworkSourceRecords(1000);
      set->FlushNetworkSourceRecords();
    }
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop.store(true);
  threads.back().join();
  EXPECT_LE(set->RecordCount(RecordTableId::Paths), 300u);
}

}  // namespace

namespace {

std::u16string TrackedRecordText(const DataControlRecord& record) {
  std::u16string text;
  for (uint32_t index = 0; index < kDataControlTextUnits; ++index) {
    const uint32_t at = kDataControlTextOffset + 2 * index;
    const char16_t unit = static_cast<char16_t>(record.image[at] | (record.image[at + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

// An information block with its class-count word, number, score and
// threshold, class counters and rule mask.
std::vector<uint8_t> TrackedInfoBlock(uint32_t version, uint32_t classCount, uint32_t number, uint8_t score,
                                      uint8_t threshold, std::vector<std::pair<size_t, uint32_t>> counters,
                                      uint64_t mask) {
  std::vector<uint8_t> block(2350, 0);
  auto put = [&block](size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i) block[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, version, 4);
  put(4, classCount, 4);
  put(8, number, 4);
  block[12] = score;
  block[13] = threshold;
  for (const auto& [index, count] : counters) put(18 + 4 * index, count, 4);
  put(2342, mask, 8);
  return block;
}

TEST(TrackedRecordTest, TheRecordTextIsComposedFromTheAttachedBlock) {
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
    std::u16string text;
  };
  const Case cases[] = {
      {"class counts", TrackedInfoBlock(3, 1, 7, 2, 1, {{0, 5}, {3, 2}}, 0), u"0:5|3:2;;;7;2;1"},
      // Without the rule names cached nothing names the mask's rules.
      {"rule mask only", TrackedInfoBlock(4, 0, 7, 2, 1, {{0, 5}}, 0x5), u";;;7;2;1"},
      {"score below the threshold", TrackedInfoBlock(3, 1, 7, 1, 2, {{0, 5}}, 0), u""},
      {"rule mask of an old version", TrackedInfoBlock(3, 0, 7, 2, 1, {}, 0x5), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataControlRecord record({}, 0);
    TrackedRecord::SetBuffer(record, c.block);
    EXPECT_EQ(TrackedRecordText(record), c.text);
    EXPECT_EQ(record.modified, 1);
  }
}

TEST(TrackedRecordTest, ClearingARecordWithoutABlockLeavesItUnchanged) {
  DataControlRecord record({}, 0);
  TrackedRecord::SetBuffer(record, {});
  EXPECT_EQ(record.modified, 0);
  TrackedRecord::SetBuffer(record, std::vector<uint8_t>{1, 2, 3});
  record.modified = 0;
  TrackedRecord::SetBuffer(record, {});
  EXPECT_EQ(record.modified, 1);
  EXPECT_TRUE(record.block.empty());
}

}  // namespace
