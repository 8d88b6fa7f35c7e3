// The binary event stream: a written event reads back equal, and a short or
// damaged stream fails without reading past its end or changing the event.
#include <gtest/gtest.h>

#include <vector>

#include "controller/events/event_base.h"
#include "controller/events/event_stream.h"
#include "events_test_support.h"

namespace EventsTest {
namespace {

using Vexo::Controller::CEventBase;
using Vexo::Controller::EventReadStream;
using Vexo::Controller::EventWriteStream;

class EventStreamTest : public EventsTestBase {};

// An event with every streamed base field set.
void FillBase(CEventBase& event) {
  // Fields set above the Not-streamed note go through Serialize; the four after it must read back
  // at their defaults.
  event.SetOperationType(46);
  event.SetOperationId(11001);
  event.SetPath(u"C:\\Windows\\explorer.exe");
  // Given in share form, this target must read back with the drive-letter canonical path checked
  // after the round trip.
  event.SetTargetPath(u"\\\\?\\UNC\\PC\\c$\\Data\\report.doc");
  event.SetCommandLine(u"editor.exe a.txt");
  event.SetProcessKey(kAliceProcess);
  event.SetThreadKey(0x1122334455667788);
  event.SetTransactionFlag(1);
  event.SetSampleNotificationFormat(3);
  event.SetRemoteAddress(u"10.0.0.1");
  event.SetTargetProcessKey(kAliceEditor);
  event.SetExcluded(true);
  event.SetRemoteHostName(u"WS-1");
  // Not streamed.
  event.SetUserNameText(u"PC\\alice");
  event.SetEventId(99);
  event.SetSessionId(1);
  event.SetActionCode(4);
  event.SetAuthorizationId(0x3E7);
}

// Compares every getter the stream carries, including canonical paths, the target thread key and
// resolution flags that FillBase never sets, so derived and default fields must survive the round
// trip too.
void ExpectSameStreamedBase(const CEventBase& a, const CEventBase& b) {
  EXPECT_EQ(a.GetImagePath(), b.GetImagePath());
  EXPECT_EQ(a.GetCanonicalImagePath(), b.GetCanonicalImagePath());
  EXPECT_EQ(a.GetProcessKey(), b.GetProcessKey());
  EXPECT_EQ(a.GetThreadKey(), b.GetThreadKey());
  EXPECT_EQ(a.GetTransactionFlag(), b.GetTransactionFlag());
  EXPECT_EQ(a.GetCommandLine(), b.GetCommandLine());
  EXPECT_EQ(a.GetSampleNotificationFormat(), b.GetSampleNotificationFormat());
  EXPECT_EQ(a.GetRemoteAddress(), b.GetRemoteAddress());
  EXPECT_EQ(a.GetOperationId(), b.GetOperationId());
  EXPECT_EQ(a.GetOperationType(), b.GetOperationType());
  EXPECT_EQ(a.GetSecondaryPath(), b.GetSecondaryPath());
  EXPECT_EQ(a.GetTargetPath(), b.GetTargetPath());
  EXPECT_EQ(a.GetCanonicalTargetPath(), b.GetCanonicalTargetPath());
  EXPECT_EQ(a.GetTargetProcessKey(), b.GetTargetProcessKey());
  EXPECT_EQ(a.GetTargetThreadKey(), b.GetTargetThreadKey());
  EXPECT_EQ(a.IsExcluded(), b.IsExcluded());
  EXPECT_EQ(a.GetRemoteHostName(), b.GetRemoteHostName());
  EXPECT_EQ(a.GetRelatedText(), b.GetRelatedText());
  EXPECT_EQ(a.IsRemoteWriterResolved(), b.IsRemoteWriterResolved());
  EXPECT_EQ(a.IsPathRecordRemoteWriterResolved(), b.IsPathRecordRemoteWriterResolved());
}

TEST_F(EventStreamTest, ABaseEventRoundTrips) {
  Stage(EventsMachine());
  CEventBase written;
  FillBase(written);
  EventWriteStream out;
  written.Serialize(out);

  CEventBase read;
  EventReadStream in(out.Bytes());
  ASSERT_TRUE(read.Deserialize(in));
  // Zero bytes remaining shows that Deserialize consumes exactly what Serialize wrote.
  EXPECT_EQ(in.Remaining(), 0u);
  ExpectSameStreamedBase(written, read);
  EXPECT_EQ(read.GetCanonicalTargetPath(), u"\\\\?\\C:\\Data\\report.doc");
  // What the stream does not carry keeps its defaults.
  EXPECT_EQ(read.GetEventId(), 0u);
  EXPECT_EQ(read.GetSessionId(), -1);
  EXPECT_EQ(read.GetActionCode(), 0u);
  EXPECT_EQ(read.GetAuthorizationId(), 0u);
  EXPECT_EQ(read.GetUserToken(), nullptr);
}

TEST_F(EventStreamTest, AnEmptyEventIsFixedSizeWithEmptyTextsAsFourZeroBytes) {
  // With nothing set, the size is fixed at 88 bytes and starts with a zero 4-byte count for the
  // first, empty text.
  CEventBase event;
  EventWriteStream out;
  event.Serialize(out);
  // 10 texts of 4 bytes, 4 u64, 4 u8 flags, i32 and two u32.
  EXPECT_EQ(out.Bytes().size(), 10u * 4 + 4 * 8 + 4 + 3 * 4);
  EXPECT_EQ(std::vector<uint8_t>(out.Bytes().begin(), out.Bytes().begin() + 4), std::vector<uint8_t>(4, 0));
}

TEST_F(EventStreamTest, EveryTruncationFailsAndLeavesTheEventUnchanged) {
  Stage(EventsMachine());
  CEventBase written;
  FillBase(written);
  EventWriteStream out;
  written.Serialize(out);
  const std::vector<uint8_t>& bytes = out.Bytes();

  // Every prefix, from zero bytes up to one byte short, must fail, mark the stream failed and
  // leave both the path and the default type 556 in place. So Deserialize assigns nothing to the
  // event until the whole read has succeeded.
  for (size_t length = 0; length < bytes.size(); ++length) {
    // Exactly the truncated bytes, on the heap, so that a read past them is
    // caught by the address sanitizer.
    std::vector<uint8_t> shortBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    CEventBase read;
    read.SetPath(u"untouched");
    EventReadStream in(shortBytes);
    EXPECT_FALSE(read.Deserialize(in)) << length;
    EXPECT_TRUE(in.Failed());
    EXPECT_EQ(read.GetImagePath(), u"untouched") << length;
    EXPECT_EQ(read.GetOperationType(), 556u) << length;
  }
}

TEST_F(EventStreamTest, TextCountsAreBoundByTheBytesLeft) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::u16string text;
  };
  // A text is a 4-byte little-endian unit count followed by two bytes per unit, so 2,0,0,0 then
  // h,0,i,0 gives hi. A count of 3 needs 6 bytes where only 4 remain, so it fails. A missing odd
  // byte, 0x7FFFFFFF units behind 2 bytes, 0xFFFFFFFF and a 2-byte count all fail as well. A zero
  // count succeeds but keeps the old text, and every failure keeps it too.
  const Case cases[] = {
      {"empty count keeps the text", {0, 0, 0, 0}, true, u"old"},
      {"two units", {2, 0, 0, 0, 'h', 0, 'i', 0}, true, u"hi"},
      {"count beyond the bytes", {3, 0, 0, 0, 'h', 0, 'i', 0}, false, u"old"},
      {"odd byte short", {2, 0, 0, 0, 'h', 0, 'i'}, false, u"old"},
      {"largest count", {0xFF, 0xFF, 0xFF, 0x7F, 'h', 0}, false, u"old"},
      {"count above the limit", {0xFF, 0xFF, 0xFF, 0xFF}, false, u"old"},
      {"short count", {2, 0}, false, u"old"},
  };
  for (const Case& c : cases) {
    std::u16string text = u"old";
    EventReadStream in(c.bytes);
    EXPECT_EQ(Vexo::Controller::ReadWideString(in, text), c.ok) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    // A failed stream stays failed.
    if (!c.ok) {
      // Even with bytes left, as in the count-beyond case, any read after the failure must also
      // fail.
      uint8_t byte = 0;
      EXPECT_FALSE(in.GetU8(byte)) << c.name;
    }
  }
}

TEST_F(EventStreamTest, ADamagedCountInTheMiddleStopsTheRead) {
  Stage(EventsMachine());
  CEventBase written;
  FillBase(written);
  EventWriteStream out;
  written.Serialize(out);
  std::vector<uint8_t> bytes = out.Bytes();
  // The first text's count: claim more units than the stream holds.
  bytes[0] = 0xF0;
  bytes[1] = 0xFF;
  CEventBase read;
  EventReadStream in(bytes);
  EXPECT_FALSE(read.Deserialize(in));
  // The failed read leaves the image path at its empty default.
  EXPECT_TRUE(read.GetImagePath().empty());
}

}  // namespace
}  // namespace EventsTest
