// The stand-in's notifications and notification service: typed values with
// size-checked reads, values handed out and given back, the "Response"
// answers, consumers with their codes, delivery, sends and replies.
#include "host/notification_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/simple_serializable.h"
#include "host/canonizer_engine.h"
#include "host/notification_object.h"
#include "host/stand_in_host.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Vexo::Host::NotificationObject;

// One row of the fixed-read table. askedSize is passed in through the size pointer. expectedCode
// and sizeBack are what the call must return and leave in that pointer, even on failure. value is
// only checked when the read succeeds.
struct FixedReadCase {
  const char* title;
  const char16_t* name;
  uint32_t askedSize;
  uint32_t expectedCode;
  uint32_t sizeBack;
  uint64_t value;  // the bytes read, little-endian, when the read succeeds
};

// The rows pin the size contract of ReadFixedValue. A larger buffer is accepted and the size is
// cut to the value's own width: 8 asked for the 4-byte InterceptionEvent comes back 4. A smaller
// buffer fails with VEXO_E_BUFFER_TOO_SMALL and the size carries the 4 bytes needed.
TEST(NotificationObjectTest, FixedReadsCheckTheSize) {
  auto notification = NotificationObject::Make(0x00200001);
  notification->SetNumber(u"InterceptionEvent", 0x11223344);
  notification->SetByte(u"IsHeuHooks", 1);
  notification->SetNumber64(u"Timestamp", 0x0102030405060708);
  notification->SetNumber16(u"PortSrc", 443);
  const FixedReadCase cases[] = {
      {"4 bytes asked, 4 given", u"InterceptionEvent", 4, VEXO_OK, 4, 0x11223344},
      {"8 bytes asked for a 4-byte value: size comes back 4", u"InterceptionEvent", 8, VEXO_OK, 4, 0x11223344},
      {"2 bytes asked for a 4-byte value: too small", u"InterceptionEvent", 2, VEXO_E_BUFFER_TOO_SMALL, 4, 0},
      {"1 byte asked, 1 given", u"IsHeuHooks", 1, VEXO_OK, 1, 1},
      {"4 bytes asked for a byte: size comes back 1", u"IsHeuHooks", 4, VEXO_OK, 1, 1},
      {"8 bytes", u"Timestamp", 8, VEXO_OK, 8, 0x0102030405060708},
      {"16-bit value", u"PortSrc", 2, VEXO_OK, 2, 443},
      {"missing value", u"DetectionID", 4, VEXO_E_NO_ENTRY, 4, 0},
  };
  for (const FixedReadCase& c : cases) {
    SCOPED_TRACE(c.title);
    uint8_t buffer[8];
    // Every byte starts as 0xEE, so any byte the read writes past the value's width, or writes at
    // all on failure, shows up.
    std::memset(buffer, 0xEE, sizeof(buffer));
    uint32_t size = c.askedSize;
    EXPECT_EQ(notification->ReadFixedValue(c.name, buffer, &size), c.expectedCode);
    EXPECT_EQ(size, c.sizeBack);
    if (c.expectedCode == VEXO_OK) {
      uint64_t read = 0;
      // Only sizeBack bytes go into the zeroed 64-bit word. For PortSrc, two bytes are copied and
      // the upper six stay zero, so the word equals 443.
      std::memcpy(&read, buffer, c.sizeBack);
      EXPECT_EQ(read, c.value);
      // The check is skipped for the 8-byte Timestamp, where buffer[8] would lie past the array.
      if (c.sizeBack < sizeof(buffer)) {
        EXPECT_EQ(buffer[c.sizeBack], 0xEE);  // nothing past the value
      }
    } else {
      // A refused read must not have written the start of the caller's buffer.
      EXPECT_EQ(buffer[0], 0xEE);
    }
  }
  uint32_t size = 4;
  // A null buffer or null size pointer is refused before the lookup, even though the name exists.
  EXPECT_EQ(notification->ReadFixedValue(u"InterceptionEvent", nullptr, &size), VEXO_E_INVALIDARG);
  EXPECT_EQ(notification->ReadFixedValue(u"InterceptionEvent", nullptr, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(notification->GetFixedValue(u"InterceptionEvent", nullptr, nullptr), VEXO_E_INVALIDARG);
}

// A component's name finds the value of exactly that name: not a value
// whose name starts or ends with it, nor one with a NUL inside it.
TEST(NotificationObjectTest, ValuesAreFoundByTheirWholeName) {
  auto notification = NotificationObject::Make(0x00200014);
  notification->SetNumber(u"Path", 1);
  notification->SetNumber(u"PathName", 2);
  // The explicit length keeps the embedded NUL, so the stored name has four units. The
  // NUL-terminated u"Md" has only two, and must not match it.
  notification->SetNumber(std::u16string(u"Md\0X", 4), 3);
  const struct {
    const char* title;
    const char16_t* name;
    uint32_t expectedCode;
    uint32_t value;
  } cases[] = {
      {"whole name", u"Path", VEXO_OK, 1},
      {"longer name", u"PathName", VEXO_OK, 2},
      {"start of a name", u"Pat", VEXO_E_NO_ENTRY, 0},
      {"start of the longer name", u"PathNam", VEXO_E_NO_ENTRY, 0},
      {"past a name", u"PathNames", VEXO_E_NO_ENTRY, 0},
      {"up to a stored NUL", u"Md", VEXO_E_NO_ENTRY, 0},
      {"empty", u"", VEXO_E_NO_ENTRY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    uint32_t value = 0;
    uint32_t size = sizeof(value);
    EXPECT_EQ(notification->ReadFixedValue(c.name, &value, &size), c.expectedCode);
    // Failing rows expect 0, the value's starting contents, so a lookup that finds nothing leaves
    // the caller's number untouched.
    EXPECT_EQ(value, c.value);
    HostValueField field{kHostValueUnset, 0, nullptr};
    EXPECT_EQ(notification->GetValue(c.name, &field), c.expectedCode);
    // A failed GetValue leaves data null and hands out nothing, so only a filled field is given
    // back.
    if (field.data != nullptr) notification->FreeValue(&field);
  }
}

TEST(NotificationObjectTest, TypedValuesAreHandedOutAndGivenBack) {
  auto notification = NotificationObject::Make(0x00200014);
  notification->SetText(u"Path", u"C:\\a.exe");
  notification->SetBytes(u"Md5", std::vector<uint8_t>(16, 0xAB));

  HostValueField text{kHostValueUnset, 0, nullptr};
  ASSERT_EQ(notification->GetValue(u"Path", &text), VEXO_OK);
  EXPECT_EQ(text.type, kHostValueText);
  // GetValue's size for text counts char16_t units with the terminator: "C:\a.exe" is 8 units plus
  // the NUL, giving 9.
  EXPECT_EQ(text.size, 9u);  // units with the NUL
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(text.data)), u"C:\\a.exe");

  HostValueField md5{kHostValueUnset, 0, nullptr};
  ASSERT_EQ(notification->GetValue(u"Md5", &md5), VEXO_OK);
  EXPECT_EQ(md5.type, kHostValueBytes);
  EXPECT_EQ(md5.size, 16u);
  EXPECT_EQ(static_cast<const uint8_t*>(md5.data)[15], 0xAB);
  // Each GetValue hands out a copy that stays counted until FreeValue gives it back.
  EXPECT_EQ(notification->OutstandingValues(), 2u);

  HostValueField missing{kHostValueUnset, 0, nullptr};
  EXPECT_EQ(notification->GetValue(u"OLEvent", &missing), VEXO_E_NO_ENTRY);
  // A missing name leaves the caller's field as it was, still kHostValueUnset.
  EXPECT_EQ(missing.type, kHostValueUnset);

  notification->FreeValue(&text);
  notification->FreeValue(&md5);
  EXPECT_EQ(notification->OutstandingValues(), 0u);
  uint8_t foreign = 0;
  // This data pointer was never handed out by the notification. Giving it back does not change
  // OutstandingValues; it is counted in StrayFrees instead.
  HostValueField stray{kHostValueBytes, 1, &foreign};
  notification->FreeValue(&stray);
  EXPECT_EQ(notification->StrayFrees(), 1u);
}

// Values and handed-out copies beyond the room a notification keeps for
// them: many values, a value rewritten larger, a copy larger than the
// hand-out room, and the room taken again once given back.
TEST(NotificationObjectTest, ValuesBeyondTheNotificationsOwnRoomStayWhole) {
  auto notification = NotificationObject::Make(0x00200014);
  // The pattern runs seed, seed+1, … and wraps at 256 through the uint8_t cast. A shifted,
  // truncated or swapped copy therefore compares unequal.
  const auto bytesOf = [](size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<uint8_t>(seed + index);
    return bytes;
  };
  // Forty 100-byte values are stored under forty distinct one-letter suffixes starting at 'A'.
  for (uint8_t index = 0; index < 40; ++index) {
    notification->SetBytes(u"Value" + std::u16string(1, static_cast<char16_t>(u'A' + index)), bytesOf(100, index));
  }
  // The third value (suffix 'C', index 2) is rewritten thirty times larger. The loop below expects
  // only index 2 to change and every other value to be untouched.
  notification->SetBytes(u"ValueC", bytesOf(3000, 7));
  for (uint8_t index = 0; index < 40; ++index) {
    const std::u16string name = u"Value" + std::u16string(1, static_cast<char16_t>(u'A' + index));
    EXPECT_EQ(notification->Bytes(name), index == 2 ? bytesOf(3000, 7) : bytesOf(100, index)) << index;
  }

  // The second round takes the room freed by the first round's FreeValue calls and must still hand
  // out whole, correct copies.
  for (int round = 0; round < 2; ++round) {
    HostValueField large{kHostValueUnset, 0, nullptr};
    ASSERT_EQ(notification->GetValue(u"ValueC", &large), VEXO_OK);
    HostValueField small{kHostValueUnset, 0, nullptr};
    ASSERT_EQ(notification->GetValue(u"ValueA", &small), VEXO_OK);
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(large.data), static_cast<uint8_t*>(large.data) + 3000),
              bytesOf(3000, 7));
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(small.data), static_cast<uint8_t*>(small.data) + 100),
              bytesOf(100, 0));
    EXPECT_EQ(notification->OutstandingValues(), 2u);
    // Copies are given back in the reverse of the order they were taken.
    notification->FreeValue(&small);
    notification->FreeValue(&large);
    EXPECT_EQ(notification->OutstandingValues(), 0u);
  }
  EXPECT_EQ(notification->StrayFrees(), 0u);
}

TEST(NotificationObjectTest, ObjectValuesHoldTheirObject) {
  auto list = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(5));
  auto notification = NotificationObject::Make(0x00200036);
  IVexoSerializable* pointer = list.get();
  // For an object value, data points at a variable holding the interface pointer rather than at
  // the object. The size must be kHostValueObjectSize.
  HostValueField field{kHostValueObject, kHostValueObjectSize, &pointer};
  ASSERT_EQ(notification->SetValue(u"EntryList", &field), VEXO_OK);
  // Adopt gave the test one reference; storing the value adds the notification's own, making 2.
  EXPECT_EQ(static_cast<CSimpleSerializable<uint32_t>*>(list.get())->RefCountForTesting(), 2u);

  HostValueField read{kHostValueUnset, 0, nullptr};
  ASSERT_EQ(notification->GetValue(u"EntryList", &read), VEXO_OK);
  EXPECT_EQ(read.type, kHostValueObject);
  IVexoSerializable* held = nullptr;
  // The handed-out bytes are the stored pointer itself, copied out with memcpy.
  std::memcpy(&held, read.data, sizeof(held));
  EXPECT_EQ(held, list.get());
  notification->FreeValue(&read);

  notification = nullptr;  // the notification gives its reference back
  EXPECT_EQ(static_cast<CSimpleSerializable<uint32_t>*>(list.get())->RefCountForTesting(), 1u);
}

TEST(NotificationObjectTest, MalformedWritesAreRefused) {
  auto notification = NotificationObject::Make(0x00200014);
  const char16_t unterminated[] = {u'a', u'b'};
  // Two text units with no terminator inside the stated size are refused.
  HostValueField noNul{kHostValueText, 2, const_cast<char16_t*>(unterminated)};
  EXPECT_EQ(notification->SetValue(u"Path", &noNul), VEXO_E_INVALIDARG);
  HostValueField noData{kHostValueNumber32, 4, nullptr};
  EXPECT_EQ(notification->SetValue(u"Response", &noData), VEXO_E_INVALIDARG);
  IVexoSerializable* null = nullptr;
  HostValueField nullObject{kHostValueObject, kHostValueObjectSize, &null};
  // An object field is refused when the pointer it carries is null. The next case refuses one
  // whose size (2) is narrower than kHostValueObjectSize.
  EXPECT_EQ(notification->SetValue(u"EntryList", &nullObject), VEXO_E_INVALIDARG);
  auto value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<bool>(true));
  IVexoSerializable* pointer = value.get();
  HostValueField narrowObject{kHostValueObject, 2, &pointer};
  EXPECT_EQ(notification->SetValue(u"EntryList", &narrowObject), VEXO_E_INVALIDARG);
  EXPECT_EQ(notification->SetValue(u"Response", nullptr), VEXO_E_INVALIDARG);
  // Refused writes are neither recorded nor stored.
  EXPECT_THAT(notification->Writes(), IsEmpty());
  EXPECT_FALSE(notification->HasValue(u"Path"));
}

TEST(NotificationObjectTest, ResponsesAreRecordedInOrder) {
  auto log = std::make_shared<Vexo::Host::CallLog>();
  auto notification = NotificationObject::Make(0x00200014, log);
  // Two answers go to "Response" in turn. Responses() keeps both in order, while Number() gives
  // only the last, 2.
  for (uint32_t answer : {4u, 2u}) {
    HostValueField field{kHostValueNumber32, 4, &answer};
    EXPECT_EQ(notification->SetValue(u"Response", &field), VEXO_OK);
  }
  uint8_t flag = 1;
  HostValueField boolean{kHostValueBool, 1, &flag};
  // AddValue under another name is counted in Writes (the third entry) but not in Responses.
  EXPECT_EQ(notification->AddValue(u"ANALYSIS_RESULT_ONE_TIME_RESULT", &boolean), VEXO_OK);
  EXPECT_THAT(notification->Responses(), ElementsAre(4u, 2u));
  EXPECT_EQ(notification->Number(u"Response"), 2u);
  ASSERT_EQ(notification->Writes().size(), 3u);
  EXPECT_EQ(notification->Writes()[2].operation, "AddValue");
  const auto calls = log->CallsOf("HostNotification::SetValue");
  // Only the two SetValue calls are logged under HostNotification::SetValue, each with the value
  // type and the size 4 as its arguments.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, u"Response");
  EXPECT_THAT(calls[0].arguments, ElementsAre(kHostValueNumber32, 4));
}

// A value written again is replaced whole (size, type, an object's reference
// given back), while a copy handed out earlier keeps the old bytes until it
// is given back, in any order. With the log's recording off the value is
// still stored, only the write is not recorded.
TEST(NotificationObjectTest, RewrittenValuesReplaceTheOldOnes) {
  auto log = std::make_shared<Vexo::Host::CallLog>();
  auto notification = NotificationObject::Make(0x00200014, log);
  notification->SetText(u"OLEvent", u"a longer first text");
  HostValueField first{kHostValueUnset, 0, nullptr};
  ASSERT_EQ(notification->GetValue(u"OLEvent", &first), VEXO_OK);
  HostValueField again{kHostValueUnset, 0, nullptr};
  ASSERT_EQ(notification->GetValue(u"OLEvent", &again), VEXO_OK);
  // Each GetValue hands out its own copy at its own address, and each must be given back.
  EXPECT_NE(first.data, again.data);

  const char16_t shorter[] = u"ab";
  HostValueField text{kHostValueText, 3, const_cast<char16_t*>(shorter)};
  ASSERT_EQ(notification->SetValue(u"OLEvent", &text), VEXO_OK);
  EXPECT_EQ(notification->Text(u"OLEvent"), u"ab");
  // The earlier copy still holds the old, longer text after the rewrite. Handed-out copies do not
  // follow later writes.
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(first.data)), u"a longer first text");
  uint32_t size = 64;
  char16_t read[32] = {};
  ASSERT_EQ(notification->ReadFixedValue(u"OLEvent", read, &size), VEXO_OK);
  // ReadFixedValue sizes text in bytes: "ab" plus its NUL is 3 units of 2 bytes, giving 6.
  // GetValue counts units instead.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(std::u16string(read), u"ab");

  // The copies are given back oldest first; the count must still reach zero with no stray frees.
  notification->FreeValue(&first);  // the older copy first
  notification->FreeValue(&again);
  EXPECT_EQ(notification->OutstandingValues(), 0u);
  EXPECT_EQ(notification->StrayFrees(), 0u);

  auto object = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(5));
  IVexoSerializable* pointer = object.get();
  HostValueField objectField{kHostValueObject, kHostValueObjectSize, &pointer};
  ASSERT_EQ(notification->SetValue(u"OLEvent", &objectField), VEXO_OK);
  EXPECT_EQ(notification->TypeOf(u"OLEvent"), kHostValueObject);
  // A rewrite may change the type: once the value is an object, reading it as text finds nothing.
  EXPECT_EQ(notification->Text(u"OLEvent"), std::nullopt);
  uint32_t number = 7;
  HostValueField numberField{kHostValueNumber32, 4, &number};
  ASSERT_EQ(notification->SetValue(u"OLEvent", &numberField), VEXO_OK);
  // Replacing the object with a number gives the notification's reference back, leaving only the
  // test's.
  EXPECT_EQ(static_cast<CSimpleSerializable<uint32_t>*>(object.get())->RefCountForTesting(), 1u);
  EXPECT_EQ(notification->Number(u"OLEvent"), 7u);
  EXPECT_EQ(notification->Object(u"OLEvent"), nullptr);
  // Four writes were made, but Writes holds three. The SetText at the start is not among them; the
  // three SetValue calls are.
  ASSERT_EQ(notification->Writes().size(), 3u);

  log->SetRecording(false);
  number = 9;
  // With recording off the value 9 is still stored, but Writes stays at three entries.
  ASSERT_EQ(notification->SetValue(u"Response", &numberField), VEXO_OK);
  EXPECT_EQ(notification->Number(u"Response"), 9u);
  EXPECT_EQ(notification->Writes().size(), 3u);
  log->SetRecording(true);
  number = 11;
  ASSERT_EQ(notification->SetValue(u"Response", &numberField), VEXO_OK);
  // Only 11 is listed: the 9 written while recording was off is missing from Responses as well.
  EXPECT_THAT(notification->Responses(), ElementsAre(11u));
  EXPECT_EQ(notification->Number(u"Response"), 11u);
  notification->RemoveValue(u"OLEvent");
  EXPECT_FALSE(notification->HasValue(u"OLEvent"));
  // Removing another value leaves "Response" readable.
  EXPECT_EQ(notification->Number(u"Response"), 11u);
}

// A value rewritten with every other size, across the few bytes a value
// keeps inside its entry and beyond, reads back as last written; removing a
// value ahead of others moves their entries, which keep their bytes.
TEST(NotificationObjectTest, RewritesOfEverySizeReadBackAsWritten) {
  // The sizes run from empty through 15, 16 and 17 to well beyond, so every grow and shrink
  // between them is tried.
  const size_t sizes[] = {0, 1, 4, 15, 16, 17, 100, 1500};
  const auto bytesOf = [](size_t count, uint8_t seed) {
    std::vector<uint8_t> bytes(count);
    for (size_t index = 0; index < count; ++index) bytes[index] = static_cast<uint8_t>(seed + 3 * index);
    return bytes;
  };
  // Each pair gets a fresh notification. "Value" goes second→first→second in size. For example,
  // with 4 then 1500 it grows to 1500, shrinks to 4, and grows again.
  for (size_t first : sizes) {
    for (size_t second : sizes) {
      auto notification = NotificationObject::Make(0x00200014);
      notification->SetNumber(u"Ahead", 1);
      notification->SetBytes(u"Kept", bytesOf(first, 5));
      std::vector<uint8_t> written = bytesOf(second, 9);
      HostValueField field{kHostValueBytes, static_cast<uint32_t>(written.size()), written.data()};
      ASSERT_EQ(notification->SetValue(u"Value", &field), VEXO_OK);
      written = bytesOf(first, 11);
      field = HostValueField{kHostValueBytes, static_cast<uint32_t>(written.size()), written.data()};
      ASSERT_EQ(notification->SetValue(u"Value", &field), VEXO_OK);
      written = bytesOf(second, 13);
      field = HostValueField{kHostValueBytes, static_cast<uint32_t>(written.size()), written.data()};
      ASSERT_EQ(notification->SetValue(u"Value", &field), VEXO_OK);
      // The stored value must not share the caller's buffer: overwriting that buffer after the
      // write must not change what reads back.
      written.assign(4, 0);  // the caller's buffer is not the stored value
      // Removing the first entry moves "Kept" and "Value", which must keep their bytes.
      notification->RemoveValue(u"Ahead");

      EXPECT_EQ(notification->Bytes(u"Value"), bytesOf(second, 13)) << first << " then " << second;
      EXPECT_EQ(notification->Bytes(u"Kept"), bytesOf(first, 5)) << first << " then " << second;
      // The buffer is one byte larger than the value, and the size comes back as exactly the
      // value's length. For an empty value, 1 in gives 0 out.
      std::vector<uint8_t> read(second + 1, 0xEE);
      uint32_t size = static_cast<uint32_t>(read.size());
      ASSERT_EQ(notification->ReadFixedValue(u"Value", read.data(), &size), VEXO_OK);
      EXPECT_EQ(size, second);
      read.resize(second);
      EXPECT_EQ(read, bytesOf(second, 13)) << first << " then " << second;
      HostValueField handed{kHostValueUnset, 0, nullptr};
      ASSERT_EQ(notification->GetValue(u"Kept", &handed), VEXO_OK);
      EXPECT_EQ(handed.size, first);
      // An empty value has no bytes to compare, so only its size is checked.
      if (first != 0) {
        const auto* data = static_cast<const uint8_t*>(handed.data);
        EXPECT_EQ(std::vector<uint8_t>(data, data + first), bytesOf(first, 5));
      }
      notification->FreeValue(&handed);
      EXPECT_EQ(notification->OutstandingValues(), 0u);
    }
  }
}

// With the log's recording off (as benchmarks run) the stand-in answers as
// before and records nothing, neither in the log nor in the canonizer's own
// list; switched on again, it records again.
TEST(NotificationObjectTest, RecordingOffKeepsTheAnswersAndRecordsNothing) {
  Vexo::Host::StandInHost host;
  // AnswerPath scripts the canonizer's answer for one path. SetUserToken scripts a handle for
  // "alice", which is only compared, never used.
  host.Canonizer().AnswerPath(u"C:\\Tools\\a.exe", u"C:\\TOOLS\\A.EXE");
  host.Canonizer().SetUserToken(u"alice", reinterpret_cast<Vexo::Os::HANDLE>(uintptr_t{0x44}));
  auto notification = NotificationObject::Make(0x00200014, host.SharedLog());
  uint32_t number = 9;
  const HostValueField field{kHostValueNumber32, 4, &number};
  ASSERT_EQ(notification->SetValue(u"Response", &field), VEXO_OK);
  // The same calls run once with recording off and once with it on. The answers must be identical
  // both times.
  const auto exercise = [&] {
    uint32_t read = 0;
    uint32_t size = sizeof(read);
    EXPECT_EQ(notification->ReadFixedValue(u"Response", &read, &size), VEXO_OK);
    EXPECT_EQ(read, 9u);
    EXPECT_EQ(notification->GetCode(), 0x00200014u);
    HostValueField value{kHostValueUnset, 0, nullptr};
    ASSERT_EQ(notification->GetValue(u"Response", &value), VEXO_OK);
    notification->FreeValue(&value);
    // Adopt takes the returned text's reference, so it is released at the end of the lambda;
    // LiveTexts is 0 afterwards.
    const auto answer = VexoPtr<CanonizerText>::Adopt(host.Canonizer().Canonicalize(u"C:\\Tools\\a.exe", nullptr));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(std::u16string(answer->GetText()), u"C:\\TOOLS\\A.EXE");
    const auto plain =
        VexoPtr<CanonizerText>::Adopt(host.Canonizer().CanonicalizeForProcess(u"C:\\b.exe", nullptr, u"alice", 1, 2));
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(std::u16string(plain->GetText()), u"C:\\b.exe");
    EXPECT_EQ(host.Canonizer().GetUserToken(u"alice"), reinterpret_cast<Vexo::Os::HANDLE>(uintptr_t{0x44}));
  };

  // The log is cleared first so the counts below see only these two runs.
  host.Log().Clear();
  host.Log().SetRecording(false);
  exercise();
  EXPECT_THAT(host.Log().Calls(), IsEmpty());
  EXPECT_THAT(host.Canonizer().Calls(), IsEmpty());
  EXPECT_EQ(host.Canonizer().LiveTexts(), 0);

  host.Log().SetRecording(true);
  exercise();
  EXPECT_EQ(host.Log().Count("HostNotification::ReadFixedValue"), 1u);
  EXPECT_EQ(host.Log().Count("PathCanonizer::Canonicalize"), 1u);
  EXPECT_EQ(host.Log().Count("PathCanonizer::CanonicalizeForProcess"), 1u);
  // The canonizer's own list holds three calls, matching the three canonizer calls in one run of
  // exercise; the run with recording off added none.
  EXPECT_EQ(host.Canonizer().Calls().size(), 3u);
}

// The engine counts the texts it handed out while they live; a text may
// outlive the engine and is released cleanly after it.
TEST(NotificationObjectTest, CanonizerTextsAreCountedAndMayOutliveTheEngine) {
  auto engine = Vexo::Host::CanonizerEngine::Create(std::make_shared<Vexo::Host::CallLog>());
  auto first = VexoPtr<CanonizerText>::Adopt(engine->Canonicalize(u"C:\\a.exe", nullptr));
  auto second = VexoPtr<CanonizerText>::Adopt(engine->Canonicalize(u"C:\\b.exe", nullptr));
  // LiveTexts counts the texts not yet released: two handed out give 2, and releasing one gives 1.
  EXPECT_EQ(engine->LiveTexts(), 2);
  first = nullptr;
  EXPECT_EQ(engine->LiveTexts(), 1);
  // The engine is dropped while the second text is still held. That text must still read correctly
  // and be released on its own afterwards.
  engine = nullptr;
  EXPECT_EQ(std::u16string(second->GetText()), u"C:\\b.exe");
  second = nullptr;
}

// Answer blocks are taken again after their text is released: each answer
// carries its own text whatever length the text before it had, a text too
// long for a kept block is whole, and texts made on one thread and released
// on another stay sound.
TEST(NotificationObjectTest, CanonizerAnswersReusingBlocksCarryTheirOwnTexts) {
  auto engine = Vexo::Host::CanonizerEngine::Create(std::make_shared<Vexo::Host::CallLog>());
  // This path is over 600 units long, so it outgrows any block kept for shorter texts.
  const std::u16string longPath = u"C:\\" + std::u16string(600, u'x') + u".exe";
  // Short and long paths alternate, including 263, 264 and single-unit ones. Each answer reuses a
  // block freed by a text of a different length.
  const std::u16string paths[] = {u"C:\\Windows\\System32\\notepad.exe",
                                  u"C:\\a.exe",
                                  longPath,
                                  u"C:\\Program Files\\DocWriter\\docwriter.exe",
                                  std::u16string(263, u'y'),
                                  std::u16string(264, u'z'),
                                  u"b"};
  // Three rounds, so blocks freed in one round are taken again in the next.
  for (int round = 0; round < 3; ++round) {
    for (const std::u16string& path : paths) {
      const auto answer = VexoPtr<CanonizerText>::Adopt(engine->Canonicalize(path.c_str(), nullptr));
      ASSERT_NE(answer, nullptr);
      EXPECT_EQ(std::u16string(answer->GetText()), path);
    }
  }
  // Held together, then released in turn.
  std::vector<VexoPtr<CanonizerText>> held;
  for (const std::u16string& path : paths)
    held.push_back(VexoPtr<CanonizerText>::Adopt(engine->Canonicalize(path.c_str(), nullptr)));
  for (size_t index = 0; index < held.size(); ++index) EXPECT_EQ(std::u16string(held[index]->GetText()), paths[index]);
  // Every held text is released on another thread. The join makes sure that has finished before
  // the engine is used again.
  std::thread releaser([&] { held.clear(); });
  releaser.join();
  const auto after = VexoPtr<CanonizerText>::Adopt(engine->Canonicalize(u"C:\\c.exe", nullptr));
  EXPECT_EQ(std::u16string(after->GetText()), u"C:\\c.exe");
  // Only `after` is still alive, so exactly one text is counted.
  EXPECT_EQ(engine->LiveTexts(), 1);
}

// Names of every length (each remainder of their units by four) name their
// own values: written, read back fixed and by copy.
TEST(NotificationObjectTest, NamesOfEveryLengthNameTheirOwnValues) {
  auto notification = NotificationObject::Make(0x00200014);
  // Lengths 1 to 9 cover every remainder of the length by four. Every name is all 'n', so each is
  // a prefix of the longer ones and only exact-length matching keeps them apart.
  for (uint32_t length = 1; length <= 9; ++length) {
    const std::u16string name(length, u'n');
    uint32_t number = 100 + length;
    const HostValueField field{kHostValueNumber32, 4, &number};
    ASSERT_EQ(notification->SetValue(name.c_str(), &field), VEXO_OK);
  }
  for (uint32_t length = 1; length <= 9; ++length) {
    const std::u16string name(length, u'n');
    uint32_t read = 0;
    uint32_t size = sizeof(read);
    ASSERT_EQ(notification->ReadFixedValue(name.c_str(), &read, &size), VEXO_OK) << length;
    EXPECT_EQ(read, 100 + length);
    HostValueField value{kHostValueUnset, 0, nullptr};
    ASSERT_EQ(notification->GetValue(name.c_str(), &value), VEXO_OK) << length;
    uint32_t copied = 0;
    std::memcpy(&copied, value.data, sizeof(copied));
    EXPECT_EQ(copied, 100 + length);
    notification->FreeValue(&value);
  }
  uint32_t read = 0;
  uint32_t size = sizeof(read);
  // A 10-unit name was never stored, even though its first nine units name a value.
  EXPECT_EQ(notification->ReadFixedValue(u"nnnnnnnnnn", &read, &size), VEXO_E_NO_ENTRY);
  // The 4-unit name reads back 100 + 4 = 104.
  EXPECT_EQ(notification->Number(u"nnnn"), 104u);
}

// Components of several threads read and rewrite one notification's values
// at once: every read sees one whole write (each write fills its bytes with
// one number), and every value handed out comes back.
TEST(NotificationObjectTest, ReadsBesideRewritesOnOtherThreadsSeeWholeValues) {
  const auto log = std::make_shared<Vexo::Host::CallLog>();
  // Recording is off so the many calls below are not logged.
  log->SetRecording(false);
  auto notification = NotificationObject::Make(0x00200014, log);
  constexpr int kRounds = 2000;
  // At 48 bytes, each write is larger than the few bytes a value keeps inside its entry.
  constexpr uint32_t kBytes = 48;  // beyond a value's inline room
  const auto writer = [&](uint8_t first) {
    std::vector<uint8_t> bytes(kBytes);
    for (int round = 0; round < kRounds; ++round) {
      // Each write fills every byte with one number: 10 or 11 for the first writer, 20 or 21 for
      // the second. A read that mixes two writes shows differing bytes.
      std::fill(bytes.begin(), bytes.end(), static_cast<uint8_t>(first + round % 2));
      const HostValueField field{kHostValueBytes, kBytes, bytes.data()};
      EXPECT_EQ(notification->SetValue(u"Shared", &field), VEXO_OK);
      // New names too, so the list of values grows while others read it.
      const std::u16string own = u"Own" + std::u16string(1, static_cast<char16_t>(u'a' + first + round % 8));
      EXPECT_EQ(notification->AddValue(own.c_str(), &field), VEXO_OK);
    }
  };
  std::atomic<int> torn{0};
  const auto reader = [&] {
    for (int round = 0; round < kRounds; ++round) {
      HostValueField value{kHostValueUnset, 0, nullptr};
      if (notification->GetValue(u"Shared", &value) == VEXO_OK) {
        const auto* data = static_cast<const uint8_t*>(value.data);
        // A copy counts as torn if its size is not 48 or any byte differs from its first byte.
        if (value.size != kBytes || std::count(data, data + kBytes, data[0]) != kBytes) ++torn;
        notification->FreeValue(&value);
      }
      uint8_t fixed[kBytes] = {};
      uint32_t size = kBytes;
      if (notification->ReadFixedValue(u"Shared", fixed, &size) == VEXO_OK) {
        // The fixed read into the caller's buffer is checked the same way as the copy.
        if (size != kBytes || std::count(fixed, fixed + kBytes, fixed[0]) != kBytes) ++torn;
      }
    }
  };
  {
    // jthread joins each thread as the block ends, so the checks below run after all four threads
    // have finished.
    std::vector<std::jthread> threads;
    threads.emplace_back(writer, uint8_t{10});
    threads.emplace_back(writer, uint8_t{20});
    threads.emplace_back(reader);
    threads.emplace_back(reader);
  }
  EXPECT_EQ(torn.load(), 0);
  // Every copy the readers took was given back, and none was unknown to the notification.
  EXPECT_EQ(notification->OutstandingValues(), 0u);
  EXPECT_EQ(notification->StrayFrees(), 0u);
}

// A consumer that asks for fixed codes and records what it receives.
class RecordingConsumer final : public Vexo::VexoObject<RecordingConsumer, INotificationConsumer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<INotificationConsumer>>;

  explicit RecordingConsumer(std::vector<uint32_t> codes) : m_codes(std::move(codes)) {}

  // A fixed object id, returned whatever the codes are.
  uint32_t GetObjectId() override { return 0x01012000; }
  uint32_t RegisterNotifications(IdRegistrar* registrar) override {
    // The address of each stored code is handed to the registrar. m_codes is a member, so those
    // addresses outlive this call.
    for (const uint32_t& code : m_codes) registrar->PushBack(&code);
    return VEXO_OK;
  }
  uint32_t QueryConsumerOption(uint32_t, uint32_t* value) override {
    *value = 1;
    return VEXO_OK;
  }
  uint32_t SetConsumerOption(uint32_t, uint32_t) override { return VEXO_OK; }
  uint32_t OnNotification(HostNotification* notification) override {
    received.push_back(notification->GetCode());
    // The 7 is returned for each delivery; Deliver collects it, as the test below checks.
    return 7;
  }

  // The codes of the notifications delivered, in the order they arrived.
  std::vector<uint32_t> received;

 private:
  // The codes handed to the registrar when the service registers this consumer.
  std::vector<uint32_t> m_codes;
};

class NotificationServiceTest : public ::testing::Test {
 protected:
  // The service belongs to the fixture's host, so each test starts with a fresh one.
  Vexo::Host::NotificationService& Service() { return host.Notifications(); }
  Vexo::Host::StandInHost host;
};

TEST_F(NotificationServiceTest, ConsumersReceiveTheirActiveCodes) {
  auto consumer = VexoPtr<RecordingConsumer>::Adopt(new RecordingConsumer({1, 2}));
  ASSERT_EQ(Service().RegisterConsumer(consumer.get()), VEXO_OK);
  EXPECT_THAT(Service().RegisteredCodes(consumer.get()), ElementsAre(1u, 2u));
  // Registered codes {1,2}, plus code 3, minus code 1, leave {2,3} active. RegisteredCodes still
  // lists 1 and 2 as first registered.
  EXPECT_EQ(Service().Subscribe(3, consumer.get()), VEXO_OK);
  EXPECT_EQ(Service().Unsubscribe(1, consumer.get()), VEXO_OK);
  EXPECT_EQ(Service().ActiveCodes(consumer.get()), (std::set<uint32_t>{2, 3}));

  // Codes 1, 2 and 3 are delivered in turn; only the active codes 2 and 3 reach the consumer.
  for (uint32_t code : {1u, 2u, 3u}) {
    auto notification = NotificationObject::Make(code);
    Service().Deliver(notification.get());
  }
  EXPECT_THAT(consumer->received, ElementsAre(2u, 3u));
  auto delivered = NotificationObject::Make(2);
  EXPECT_THAT(Service().Deliver(delivered.get()), ElementsAre(7u));

  EXPECT_EQ(Service().UnregisterConsumer(consumer.get()), VEXO_OK);
  // Unregistering gives back the service's reference, leaving only the test's.
  EXPECT_EQ(consumer->RefCountForTesting(), 1u);
  EXPECT_THAT(Service().Deliver(delivered.get()), IsEmpty());
  // Once unregistered, the consumer is unknown and cannot subscribe.
  EXPECT_EQ(Service().Subscribe(3, consumer.get()), VEXO_E_NO_ENTRY);
}

TEST_F(NotificationServiceTest, RefusedRegistrationAsksNothing) {
  auto consumer = VexoPtr<RecordingConsumer>::Adopt(new RecordingConsumer({1}));
  // The scripted answer makes registration fail, and the consumer is not kept.
  Service().SetRegisterAnswer(VEXO_E_NOT_READY);
  EXPECT_EQ(Service().RegisterConsumer(consumer.get()), VEXO_E_NOT_READY);
  EXPECT_EQ(Service().ConsumerCount(), 0u);
}

// A callback that records the host's calls.
class RecordingCallback final : public INotificationCallback {
 public:
  void AddRef() override { ++count; }
  // count starts at 1 for the test's own stack object. Release only counts down and never deletes.
  uint32_t Release() override { return --count; }  // lives on the test's stack
  // Every interface request is refused.
  uint32_t QueryInterface(VexoIID, void**) override { return VEXO_E_FAIL; }
  bool OnReply(HostNotification* notification) override {
    // Replies and cancels record the notification pointer they were called with, in order.
    replies.push_back(notification);
    return true;
  }
  bool OnCancel(HostNotification* notification) override {
    cancels.push_back(notification);
    return true;
  }
  uint32_t count = 1;
  std::vector<HostNotification*> replies;
  std::vector<HostNotification*> cancels;
};

TEST_F(NotificationServiceTest, CreatedNotificationsAreSentAndAnswered) {
  HostNotification* made = Service().Create(0x200036, 0x0200D000, 1, 0);
  ASSERT_NE(made, nullptr);
  // Adopt gives the reference Create returned to the test, so it is released at the end.
  auto notification = VexoPtr<HostNotification>::Adopt(made);
  bool accepted = false;
  EXPECT_EQ(Service().AcceptNotification(made, &accepted), VEXO_OK);
  EXPECT_TRUE(accepted);

  RecordingCallback callback;
  EXPECT_EQ(Service().Send(made, nullptr), VEXO_OK);
  EXPECT_EQ(Service().Send(made, &callback), VEXO_OK);
  // Only the send with a callback takes a reference on it, raising the count from 1 to 2.
  EXPECT_EQ(callback.count, 2u);  // the host keeps the callback
  // Reply(0) answers false and Reply(1) true. The callback then holds one reply and one cancel,
  // both for `made`.
  EXPECT_FALSE(Service().Reply(0));
  EXPECT_TRUE(Service().Reply(1));
  EXPECT_TRUE(Service().Cancel(1));
  EXPECT_THAT(callback.replies, ElementsAre(made));
  EXPECT_THAT(callback.cancels, ElementsAre(made));
  EXPECT_THAT(host.Log().CallsOf("HostNotificationService::Create")[0].arguments,
              ElementsAre(0x200036, 0x0200D000, 1, 0));
  // The second send, the one carrying the callback, is logged with the argument 1.
  EXPECT_THAT(host.Log().CallsOf("HostNotificationService::Send")[1].arguments, ElementsAre(1));

  // ReleaseAll gives back the reference the host took on the callback.
  Service().ReleaseAll();
  EXPECT_EQ(callback.count, 1u);
}

TEST_F(NotificationServiceTest, ScriptedRefusals) {
  Service().SetRefuseCreate(true);
  // While creation is refused, both Create and CreateReport return null.
  EXPECT_EQ(Service().Create(0x200036, 0x0200D000, 1, 0), nullptr);
  auto analysed = NotificationObject::Make(0x200001);
  EXPECT_EQ(Service().CreateReport(0x04033001, 0x04033000, 0, 0, analysed.get()), nullptr);
  Service().SetRefuseCreate(false);
  // With refusals off, the report is created carrying its first code, 0x04033001.
  auto report = VexoPtr<HostNotification>::Adopt(Service().CreateReport(0x04033001, 0x04033000, 0, 0, analysed.get()));
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->GetCode(), 0x04033001u);
  // Index 1 is the second CreateReport, the one that succeeded. The refused call was logged too,
  // at index 0. The analysed notification is recorded as the call's object.
  EXPECT_EQ(host.Log().CallsOf("HostNotificationService::CreateReport")[1].object,
            static_cast<HostNotification*>(analysed.get()));

  // The scripted accept answer returns VEXO_OK and sets the accepted flag to false.
  Service().SetAcceptAnswer(VEXO_OK, false);
  bool accepted = true;
  EXPECT_EQ(Service().AcceptNotification(report.get(), &accepted), VEXO_OK);
  EXPECT_FALSE(accepted);
  // A null out-pointer is refused with VEXO_E_INVALIDARG.
  EXPECT_EQ(Service().AcceptNotification(report.get(), nullptr), VEXO_E_INVALIDARG);
  Service().SetSendAnswer(VEXO_E_FAIL);
  EXPECT_EQ(Service().Send(report.get(), nullptr), VEXO_E_FAIL);
  // A null notification is refused with VEXO_E_INVALIDARG rather than the scripted VEXO_E_FAIL, so
  // the argument check comes first.
  EXPECT_EQ(Service().Send(nullptr, nullptr), VEXO_E_INVALIDARG);
}

}  // namespace
