// The binary record of an operation: every field written and read back, and
// records cut short or malformed refused without touching the operation.
#include <gtest/gtest.h>

#include <cstring>

#include "controller/events/event_orlenda.h"
#include "controller/operations/operation_data_control.h"
#include "operations_test_support.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

// Distinct values for every field of the record after the event.
struct BinaryRecordFields {
  // The flags word comes before the event bytes; every other field follows the event.
  uint32_t flags = 0x000000C3;
  // Each MD5 is 32 hex digits, written as a 4-byte count plus 2 bytes per unit, 68 bytes in all;
  // the malformed cases try 31 and 33.
  std::u16string processMd5 = u"00112233445566778899aabbccddeeff";
  std::u16string objectMd5 = u"ffeeddccbbaa99887766554433221100";
  std::u16string secondPath = u"C:\\Scripts\\run.vbs";
  uint32_t secondPathKind = 7;
  std::u16string user = u"PC\\alice";
  std::u16string targetUser = u"PC\\bob";
  std::u16string canonicalPath = u"3|DATA|\\report.doc";
  std::u16string canonicalRenamePath = u"3|DATA|\\old.doc";
  std::u16string canonicalProcessPath = u"3|WINDOWS|\\explorer.exe";
  std::u16string canonicalSecondPath = u"3|SCRIPTS|\\run.vbs";
  uint32_t classification = 13;
  // Written as two 32-bit halves, the low half first.
  uint64_t operationFlags = 0x0000001200002100ull;
  uint64_t pathHash = 0x1122334455667788ull;
  uint64_t secondPathHash = 0x8877665544332211ull;
  uint32_t decisionWord = 0x6;
  uint32_t sizeKnown = 1;
  uint64_t size = 12;
  uint64_t eventTime = 133'500'000'000'000'000ull;
  uint64_t secondTime = 1'704'067'200'123'456'789ull;
  uint32_t timeSource = 1;
  // The only one-byte field of the record.
  uint8_t spare = 0x5A;
  uint32_t logState = 0x0102;          // only the low byte is kept
  uint32_t monitoringSwitch = 0x0300;  // only the low byte is kept
};

// The serialized form of an event created from no notification, placed after the flags word in
// every record built here.
std::vector<uint8_t> EmptyEventBytes() {
  auto event = CreateEventOrlenda(nullptr, 0);
  EventWriteStream stream;
  event->Serialize(stream);
  return stream.Bytes();
}

// Two streams are needed because the event bytes sit between the flags word and the remaining
// fields; field order here must match Deserialize exactly.
std::vector<uint8_t> BinaryRecordBytes(const BinaryRecordFields& f, const std::vector<uint8_t>& event) {
  EventWriteStream s;
  s.PutU32(f.flags);
  std::vector<uint8_t> bytes = s.Bytes();
  bytes.insert(bytes.end(), event.begin(), event.end());
  EventWriteStream t;
  t.PutText(f.processMd5);
  t.PutText(f.objectMd5);
  t.PutText(f.secondPath);
  t.PutU32(f.secondPathKind);
  t.PutText(f.user);
  t.PutText(f.targetUser);
  t.PutText(f.canonicalPath);
  t.PutText(f.canonicalRenamePath);
  t.PutText(f.canonicalProcessPath);
  t.PutText(f.canonicalSecondPath);
  t.PutU32(f.classification);
  t.PutU32(static_cast<uint32_t>(f.operationFlags));
  t.PutU32(static_cast<uint32_t>(f.operationFlags >> 32));
  t.PutU64(f.pathHash);
  t.PutU64(f.secondPathHash);
  t.PutU32(f.decisionWord);
  t.PutU32(f.sizeKnown);
  t.PutU64(f.size);
  t.PutU64(f.eventTime);
  t.PutU64(f.secondTime);
  t.PutU32(f.timeSource);
  t.PutU8(f.spare);
  t.PutU32(f.logState);
  t.PutU32(f.monitoringSwitch);
  bytes.insert(bytes.end(), t.Bytes().begin(), t.Bytes().end());
  return bytes;
}

std::vector<uint8_t> WrittenRecord(COperationInfoBase& operation) {
  EventWriteStream stream;
  EXPECT_EQ(operation.Serialize(stream), 0u);
  return stream.Bytes();
}

class OperationBinaryRecordTest : public OperationsTestBase {};

TEST_F(OperationBinaryRecordTest, EveryFieldIsReadBackAndWrittenAgainAsItWas) {
  const BinaryRecordFields fields;
  const std::vector<uint8_t> bytes = BinaryRecordBytes(fields, EmptyEventBytes());
  // A fresh data-control operation, which gives the record something to read into.
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl());
  EventReadStream stream(bytes);
  // The whole record must be consumed, with nothing left over.
  ASSERT_EQ(operation->Deserialize(stream), 0u);
  EXPECT_EQ(stream.Remaining(), 0u);

  EXPECT_EQ(operation->GetFlagsWord(), fields.flags);
  EXPECT_EQ(operation->GetProcessMd5Text(), fields.processMd5);
  EXPECT_EQ(operation->GetObjectMd5Text(), fields.objectMd5);
  EXPECT_EQ(operation->GetSecondPath(), fields.secondPath);
  EXPECT_EQ(operation->GetSecondPathKind(), fields.secondPathKind);
  EXPECT_EQ(operation->GetUserName(), fields.user);
  EXPECT_EQ(operation->GetCanonicalPath(), fields.canonicalPath);
  EXPECT_EQ(operation->GetCanonicalProcessPath(false), fields.canonicalProcessPath);
  EXPECT_EQ(operation->GetClassification(), fields.classification);
  EXPECT_EQ(operation->GetOperationFlags(), fields.operationFlags);
  EXPECT_EQ(operation->GetPathHash(), fields.pathHash);
  EXPECT_EQ(operation->GetDecisionWord(), fields.decisionWord);
  EXPECT_EQ(operation->GetFileSize(), fields.size);
  EXPECT_EQ(operation->GetEventFileTime(), fields.eventTime);
  EXPECT_EQ(operation->GetEventUnixNanoseconds(), fields.secondTime);
  EXPECT_EQ(operation->GetEventTimeSource(), fields.timeSource);
  // 0x0102 reads back as its low byte 0x02, and 0x0300 as 0x00.
  EXPECT_EQ(operation->GetLogState(), 0x02);
  EXPECT_EQ(operation->GetMonitoringSwitch(), 0x00);

  // Written again, the record is the one read, but for the two widened
  // bytes, which go out as their low byte.
  BinaryRecordFields expected = fields;
  expected.logState = 0x02;
  expected.monitoringSwitch = 0x00;
  EXPECT_EQ(WrittenRecord(*operation), BinaryRecordBytes(expected, EmptyEventBytes()));
}

TEST_F(OperationBinaryRecordTest, AnOperationFromANotificationRoundTripsWithItsEvent) {
  auto original = Operation({.operationType = 50, .target = u"C:\\Data\\report.doc"});
  original->SetSecondPath(u"C:\\Data\\copy.doc", 3);
  original->SetClassification(13);
  original->SetOperationFlags(0x100);
  // The return values are dropped; the copy below is expected to report a file size of 12.
  original->GetPathHash();
  original->GetFileSize();
  original->SetLogState(2);
  const std::vector<uint8_t> bytes = WrittenRecord(*original);

  auto copy = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl());
  EventReadStream stream(bytes);
  ASSERT_EQ(copy->Deserialize(stream), 0u);
  EXPECT_EQ(copy->GetKind(), 50u);
  EXPECT_EQ(copy->GetEvent()->GetTargetPath(), original->GetEvent()->GetTargetPath());
  EXPECT_EQ(copy->GetEvent()->GetImagePath(), original->GetEvent()->GetImagePath());
  EXPECT_EQ(copy->GetEvent()->GetProcessKey(), original->GetEvent()->GetProcessKey());
  EXPECT_EQ(copy->GetFileSize(), 12u);
  // Serializing the copy gives back exactly the bytes it was read from, event included.
  EXPECT_EQ(WrittenRecord(*copy), bytes);
}

// Every text field is empty, so each goes out as its 4-byte count alone. logState 2 and
// monitoringSwitch 1 end the record as two little-endian 32-bit words.
TEST_F(OperationBinaryRecordTest, EmptyCachedTextsGoOutAsTheCountAloneAndTheBytesAsFourBytes) {
  BinaryRecordFields none{.processMd5 = u"",
                          .objectMd5 = u"",
                          .secondPath = u"",
                          .user = u"",
                          .targetUser = u"",
                          .canonicalPath = u"",
                          .canonicalRenamePath = u"",
                          .canonicalProcessPath = u"",
                          .canonicalSecondPath = u"",
                          .logState = 2,
                          .monitoringSwitch = 1};
  const std::vector<uint8_t> bytes = BinaryRecordBytes(none, EmptyEventBytes());
  auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl());
  EventReadStream stream(bytes);
  ASSERT_EQ(operation->Deserialize(stream), 0u);
  EXPECT_EQ(WrittenRecord(*operation), bytes);
  // Fields 24 and 25 take four bytes each: the record ends with them.
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 8, bytes.end()), (std::vector<uint8_t>{2, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(OperationBinaryRecordTest, ARecordCutShortAnywhereIsRefusedAndLeavesTheOperationAsItWas) {
  const std::vector<uint8_t> bytes = BinaryRecordBytes(BinaryRecordFields{}, EmptyEventBytes());
  // Every prefix from 0 bytes up to one byte short must fail. Each failed read leaves a new
  // operation's values as they were: classification 0, time source 3 and monitoring switch 1.
  for (size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl());
    EventReadStream stream(std::span<const uint8_t>(bytes.data(), length));
    EXPECT_NE(operation->Deserialize(stream), 0u);
    EXPECT_TRUE(stream.Failed());
    EXPECT_EQ(operation->GetClassification(), 0u);
    EXPECT_EQ(operation->GetEventTimeSource(), 3u);
    EXPECT_EQ(operation->GetMonitoringSwitch(), 1u);
  }
}

TEST_F(OperationBinaryRecordTest, MalformedTextsAreRefusedWithoutAllocatingForThem) {
  struct Case {
    const char* name;
    // Offsets count from the first byte after the event. The object MD5's count sits at 4+64,
    // after the process MD5. The second path's count sits at 4+64+4+64. The user's count sits at
    // 4+64+4+64+4+36+4, past the 18-unit second path (36 bytes) and the 4-byte path kind.
    size_t offsetAfterEvent;  // where the count is replaced
    uint32_t count;
  };
  const Case cases[] = {
      {"process MD5 of 31 digits", 0, 31},
      {"object MD5 of 33 digits", 4 + 64, 33},
      {"second path longer than the file", 4 + 64 + 4 + 64, 0xFFFFFFFFu},
      {"user text of 2^31 units", 4 + 64 + 4 + 64 + 4 + 36 + 4, 0x80000000u},
  };
  const std::vector<uint8_t> event = EmptyEventBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = BinaryRecordBytes(BinaryRecordFields{}, event);
    const size_t at = 4 + event.size() + c.offsetAfterEvent;
    // Writes the replacement count little-endian, low byte first.
    for (int index = 0; index < 4; ++index) bytes[at + index] = static_cast<uint8_t>(c.count >> (8 * index));
    auto operation = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl());
    EventReadStream stream(bytes);
    EXPECT_NE(operation->Deserialize(stream), 0u);
    EXPECT_TRUE(stream.Failed());
  }
}

TEST_F(OperationBinaryRecordTest, OnlyTheDataControlClassIsKeptAndTheBaseNeedsAnEventToRead) {
  // The base operation is built without a notification, so it has no event to read the record's
  // event into.
  auto base = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoBase(0, false, true));
  auto dataControl = VexoPtr<COperationInfoBase>::Adopt(new COperationInfoDataControl());
  EXPECT_FALSE(base->IsPersistable());
  EXPECT_TRUE(dataControl->IsPersistable());
  const std::vector<uint8_t> bytes = BinaryRecordBytes(BinaryRecordFields{}, EmptyEventBytes());
  EventReadStream stream(bytes);
  // Even a complete record is refused with kOperationNoEvent.
  EXPECT_EQ(base->Deserialize(stream), kOperationNoEvent);
}

}  // namespace
}  // namespace OperationsTest
