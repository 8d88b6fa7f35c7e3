// The serializable values: their exact archive forms, reading back valid and
// broken streams, their typed views and QueryInterface tables, and the
// helpers that read typed values.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "framework/basic_serializable.h"
#include "framework/serializable_base.h"
#include "framework/serializable_readers.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/tests/value_test_support.h"
#include "framework/vexo_archive.h"
#include "framework/vexo_factory.h"
#include "framework/vexo_ptr.h"

#if defined(VEXO_ADDRESS_SANITIZER)
// The sanitizer runtime reports every heap block it hands out to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
#endif

namespace {

using ValueTest::ByteVector;
using ValueTest::FillForReading;
using ValueTest::Form;
using ValueTest::StreamBytes;
using ValuePtr = VexoPtr<IVexoSerializable>;

// Wraps one scalar or text in a new simple value held by the returned pointer; the tests use it
// both as a copy source and to produce expected forms.
template <class T>
ValuePtr Value(const T& value) {
  return ValuePtr::Adopt(new CSimpleSerializable<T>(value));
}

// The vector is moved into SetValues, so the list holds exactly these elements in this order.
template <class T>
ValuePtr List(std::vector<T> values) {
  auto* list = new CSimpleSerializableList<T>();
  list->SetValues(std::move(values));
  return ValuePtr::Adopt(list);
}

// An empty byte vector gives size 0; the type word is stored as given, whatever its number.
ValuePtr Basic(uint32_t type, const ByteVector& bytes) {
  auto* value = new CBasicSerializable();
  value->SetValue(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return ValuePtr::Adopt(value);
}

// Writes into a fresh stream and returns every written byte; when asked, status is the stream's
// m_status after writing, so a caller can check that writing itself did not fail.
ByteVector SerializeToBytes(IVexoSerializable* value, uint32_t* status = nullptr) {
  CVexoArchiveStream archive;
  value->Serialize(&archive);
  if (status != nullptr) *status = archive.m_status;
  return StreamBytes(archive);
}

// A new empty value of the same type, made the way a reader makes it.
ValuePtr FreshLike(IVexoSerializable* value) {
  // Resolves the value's own type name through the factory, as a reader of an object record would;
  // a name with no registered creator gives a null pointer, which callers assert against.
  VexoCreator creator = CVexoFactory::Instance().Lookup(value->GetTypeName());
  if (creator == nullptr) return nullptr;
  return ValuePtr::Adopt(creator());
}

// Switched on only while the watched reader runs, so blocks taken by gtest or by set-up are not
// counted.
std::atomic<bool> g_recordAllocations{false};
std::atomic<size_t> g_largestAllocation{0};

// Keeps the largest size seen: a failed exchange reloads largest, and the loop stops once size is
// no larger; sizes 16, then 4096, then 32 leave 4096.
[[maybe_unused]] void RecordAllocation(const volatile void*, size_t size) {
  if (!g_recordAllocations.load()) return;
  size_t largest = g_largestAllocation.load();
  while (size > largest && !g_largestAllocation.compare_exchange_weak(largest, size)) {
  }
}

// The hooks are installed as a pair, but frees play no part in finding the largest block.
[[maybe_unused]] void IgnoreFree(const volatile void*) {}

// The largest heap block taken while the reader runs, in sanitizer builds
// (where the allocator can be watched); nothing elsewhere.
std::optional<size_t> LargestAllocationDuring(const std::function<void()>& reader) {
#if defined(VEXO_ADDRESS_SANITIZER)
  // The function-local static installs the hooks once per process; a zero result counts as not
  // installed and falls through to the unwatched run below.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&RecordAllocation, &IgnoreFree) != 0;
  if (installed) {
    // Reset before each run so that a large block from an earlier case cannot fail a later one.
    g_largestAllocation = 0;
    g_recordAllocations = true;
    reader();
    g_recordAllocations = false;
    return g_largestAllocation.load();
  }
#endif
  // Unwatched builds still run the reader, so status and value checks keep working; the empty
  // optional tells callers to skip the size check.
  reader();
  return std::nullopt;
}

// A stream of a few bytes may cost a reader a few small blocks, never one
// sized by a count or size word from the stream.
constexpr size_t kSmallBlock = 4096;

// One row per value class, so every test that loops over the rows covers each class the same way.
struct FormCase {
  const char* label;
  std::function<ValuePtr()> make;  // a value with content
  ByteVector bytes;                // its archive form
  ByteVector emptyBytes;           // the archive form of the creator's empty value
};

std::vector<FormCase> FormCases() {
  const ByteVector emptyList = Form().U32(0);
  return {
      {"wide text", [] { return Value<std::u16string>(u"A\u00e9"); }, Form().WideText(u"A\u00e9"),
       Form().U32(1).Raw({0, 0})},
      {"narrow text", [] { return Value<std::string>("ab"); }, Form().U32(3).Raw({'a', 'b', 0}),
       Form().U32(1).Raw({0})},
      {"wide text list",
       [] {
         // The empty second text still writes a length word of 1 and its NUL unit.
         return List<std::u16string>({u"ab", u""});
       },
       Form().U32(2).WideText(u"ab").WideText(u""), emptyList},
      {"narrow text list", [] { return List<std::string>({"x"}); }, Form().U32(1).U32(2).Raw({'x', 0}), emptyList},
      {"basic number",
       [] {
         // The basic form is the size word, the data bytes, then the type word last; the empty
         // basic value is two zero words.
         return Basic(7, {0x2C, 0x97, 0x00, 0x04});
       },
       Form().U32(4).Raw({0x2C, 0x97, 0x00, 0x04}).U32(7), Form().U32(0).U32(0)},
      {"basic text on the heap", [] { return ValuePtr::Adopt(new CBasicSerializable(u"hello")); },
       Form().U32(12).Units(u"hello").U32(5), Form().U32(0).U32(0)},
      {"unsigned int", [] { return Value<uint32_t>(0x01020304); }, Form().Raw({4, 3, 2, 1}), Form().U32(0)},
      {"bool", [] { return Value<bool>(true); }, Form().Raw({1}), Form().Raw({0})},
      {"int", [] { return Value<int32_t>(-2); }, Form().Raw({0xFE, 0xFF, 0xFF, 0xFF}), Form().U32(0)},
      {"double", [] { return Value<double>(1.5); }, Form().U64(0x3FF8000000000000), Form().U64(0)},
      {"unsigned char", [] { return Value<uint8_t>(0xAB); }, Form().Raw({0xAB}), Form().Raw({0})},
      {"unsigned short", [] { return Value<uint16_t>(0x1234); }, Form().Raw({0x34, 0x12}), Form().Raw({0, 0})},
      {"unsigned int64", [] { return Value<uint64_t>(0x0102030405060708); }, Form().U64(0x0102030405060708),
       Form().U64(0)},
      // clang-format off
      {"int64", [] { return Value<int64_t>(-1); }, Form().U64(~0ull), Form().U64(0)},
      {"bool list", [] { return List<bool>({true, false, true}); }, Form().U32(3).Raw({1, 0, 1}), emptyList},
      {"int list", [] { return List<int32_t>({1, -1}); }, Form().U32(2).U32(1).U32(0xFFFFFFFF), emptyList},
      {"unsigned int list", [] { return List<uint32_t>({0xDEADBEEF}); }, Form().U32(1).U32(0xDEADBEEF), emptyList},
      {"double list", [] { return List<double>({-2.0}); }, Form().U32(1).U64(0xC000000000000000), emptyList},
      {"unsigned char list", [] { return List<uint8_t>({1, 2, 3}); }, Form().U32(3).Raw({1, 2, 3}), emptyList},
      {"unsigned int64 list", [] { return List<uint64_t>({1}); }, Form().U32(1).U64(1), emptyList},
      {"int64 list", [] { return List<int64_t>({-2}); }, Form().U32(1).U64(0xFFFFFFFFFFFFFFFE), emptyList},
      // clang-format on
  };
}

// Each row checks the exact bytes written, the creator's empty form, a full read with nothing left
// over, and an identical rewrite.
TEST(ValueForms, EachFormWritesItsExactBytesAndReadsThemBack) {
  for (const FormCase& form : FormCases()) {
    SCOPED_TRACE(form.label);
    ValuePtr value = form.make();
    uint32_t status = 0;
    ASSERT_EQ(SerializeToBytes(value.get(), &status), form.bytes);
    EXPECT_EQ(status, VEXO_OK);

    // The registered creator makes the empty value, which reads the bytes back.
    ValuePtr copy = FreshLike(value.get());
    // Without a registered creator the rest of the row would dereference null, so the row stops
    // here.
    ASSERT_TRUE(copy);
    EXPECT_EQ(SerializeToBytes(copy.get()), form.emptyBytes);
    CVexoArchiveStream archive;
    FillForReading(archive, form.bytes);
    copy->Deserialize(&archive);
    EXPECT_EQ(archive.m_status, VEXO_OK);
    // Bytes left unread would mean that reader and writer disagree on the length of the form.
    EXPECT_EQ(archive.RemainingForRead(), 0u);
    EXPECT_EQ(SerializeToBytes(copy.get()), form.bytes);
  }
}

// An object record is the type name as wide text followed by the value's own form; reading it back
// must choose the class from that name alone.
TEST(ValueForms, ObjectRecordsRebuildEveryForm) {
  for (const FormCase& form : FormCases()) {
    SCOPED_TRACE(form.label);
    ValuePtr value = form.make();
    CVexoArchiveStream archive;
    WriteObjectToArchive(&archive, value.get());
    const std::u16string name = value->GetTypeName();
    const ByteVector expected = [&] {
      ByteVector bytes = Form().WideText(name);
      bytes.insert(bytes.end(), form.bytes.begin(), form.bytes.end());
      return bytes;
    }();
    EXPECT_EQ(StreamBytes(archive), expected);

    // BeginRead switches the stream that was just written to reading from its start, so the record
    // is read back in place.
    archive.BeginRead();
    ValuePtr rebuilt;
    // Receive hands out the pointer's slot, so the reader can store the object it makes there.
    ReadObjectFromArchive(&archive, rebuilt.Receive());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(archive.m_status, VEXO_OK);
    EXPECT_EQ(std::u16string(rebuilt->GetTypeName()), name);
    EXPECT_EQ(SerializeToBytes(rebuilt.get()), form.bytes);
  }
}

TEST(ValueForms, TrueBoolRecordIsNameThenOneByte) {
  CVexoArchiveStream archive;
  WriteObjectToArchive(&archive, Value<bool>(true).get());
  // 0x22 is 34: the name's 33 units plus its NUL, followed by the bool form of one byte.
  const ByteVector expected = Form().U32(0x22).Units(u"class CSimpleSerializable<bool> *").Raw({1});
  EXPECT_EQ(StreamBytes(archive), expected);
}

// Every cut of a valid form fails cleanly: no crash, no over-read, status
// 0x80000000, and the value is still usable afterwards.
TEST(ValueForms, EveryPrefixOfAValidFormFails) {
  // Lengths run from 0 to size - 1, so the empty stream and every cut are tried, but never the
  // whole form.
  for (const FormCase& form : FormCases()) {
    ValuePtr value = form.make();
    for (size_t length = 0; length < form.bytes.size(); ++length) {
      SCOPED_TRACE(std::string(form.label) + ", first " + std::to_string(length) + " bytes");
      ValuePtr copy = FreshLike(value.get());
      CVexoArchiveStream archive;
      FillForReading(archive, ByteVector(form.bytes.begin(), form.bytes.begin() + length));
      copy->Deserialize(&archive);
      EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
      // Serializing after the failed read shows the value is still usable; the bytes are not
      // compared, since they depend on how far the read got.
      SerializeToBytes(copy.get());
    }
  }
}

TEST(TextValues, EmptyTextIsOneNulUnit) {
  // Even empty text has a count word of 1 and one NUL unit: six bytes in all.
  const ValuePtr empty = Value<std::u16string>(u"");
  EXPECT_EQ(SerializeToBytes(empty.get()), ByteVector({1, 0, 0, 0, 0, 0}));

  // Starting from "old" shows that the read replaces the text rather than leaving it.
  CSimpleSerializable<std::u16string> read(u"old");
  CVexoArchiveStream archive;
  FillForReading(archive, {1, 0, 0, 0, 0, 0});
  read.Deserialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_OK);
  EXPECT_EQ(read.GetValue(), u"");
}

TEST(TextValues, TrailingNulsAreDropped) {
  CSimpleSerializable<std::u16string> wide;
  CVexoArchiveStream wideArchive;
  // Count 4 announces four units, 'a', 'b' and two NULs; every trailing NUL is dropped, not only
  // the last.
  FillForReading(wideArchive, Form().U32(4).Raw({'a', 0, 'b', 0, 0, 0, 0, 0}));
  wide.Deserialize(&wideArchive);
  EXPECT_EQ(wideArchive.m_status, VEXO_OK);
  EXPECT_EQ(wide.GetValue(), u"ab");

  CSimpleSerializable<std::string> narrow;
  CVexoArchiveStream narrowArchive;
  // The narrow form follows the same rule with one byte per character.
  FillForReading(narrowArchive, Form().U32(4).Raw({'a', 'b', 0, 0}));
  narrow.Deserialize(&narrowArchive);
  EXPECT_EQ(narrowArchive.m_status, VEXO_OK);
  EXPECT_EQ(narrow.GetValue(), "ab");
}

TEST(TextValues, LongTextsReadBackUnchanged) {
  // Lengths around 256 show that a count above one byte is written and read in full; 256 gives 4 +
  // 257 × 2 = 518 bytes.
  for (size_t length : {255u, 256u, 257u, 300u}) {
    SCOPED_TRACE(length);
    std::u16string text(length, u'x');
    for (size_t i = 0; i < length; ++i) text[i] = static_cast<char16_t>(u'a' + i % 26);
    const ByteVector bytes = SerializeToBytes(Value(text).get());
    EXPECT_EQ(bytes.size(), 4 + (length + 1) * 2);

    CSimpleSerializable<std::u16string> read;
    CVexoArchiveStream archive;
    FillForReading(archive, bytes);
    read.Deserialize(&archive);
    EXPECT_EQ(archive.m_status, VEXO_OK);
    EXPECT_EQ(read.GetValue(), text);
  }
}

TEST(TextValues, ShortReadLeavesTheTextAsItWas) {
  CSimpleSerializable<std::u16string> read(u"kept");
  CVexoArchiveStream archive;
  // Count 3 asks for six bytes but only two follow, so the read fails and "kept" must stay.
  FillForReading(archive, Form().U32(3).Raw({'a', 0}));
  read.Deserialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
  EXPECT_EQ(read.GetValue(), u"kept");
}

TEST(ScalarValues, ShortReadLeavesTheValueAsItWas) {
  CSimpleSerializable<uint32_t> read(7);
  CVexoArchiveStream archive;
  // Only two of the four bytes are present; failing must leave the earlier 7.
  FillForReading(archive, {1, 2});
  read.Deserialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
  EXPECT_EQ(read.GetValue(), 7u);
}

TEST(ScalarValues, AnyNonZeroByteReadsAsTrue) {
  CSimpleSerializable<bool> read;
  CVexoArchiveStream archive;
  // Byte 2 reads as true, and writing it back gives the normalized byte 1.
  FillForReading(archive, {2});
  read.Deserialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_OK);
  EXPECT_TRUE(read.GetValue());
  EXPECT_EQ(SerializeToBytes(&read), ByteVector({1}));
}

TEST(SimpleValues, ResetZeroesScalarsAndClearEmptiesTexts) {
  CSimpleSerializable<uint32_t> number(5);
  // For a scalar, Clear keeps the value and Reset zeroes it; for text the test expects the
  // reverse, Reset keeps and Clear empties.
  number.Clear();
  EXPECT_EQ(number.GetValue(), 5u);
  number.Reset();
  EXPECT_EQ(number.GetValue(), 0u);

  CSimpleSerializable<std::u16string> text(u"abc");
  text.Reset();
  EXPECT_EQ(text.GetValue(), u"abc");
  text.Clear();
  EXPECT_EQ(text.GetValue(), u"");
}

// Compares the raw bytes behind the ISimpleSerializable view; CheckQueryInterface shows this view
// adds no reference, so it is not released here.
template <class T>
void ExpectView(const T& value, uint32_t expectedSize, const void* expectedData) {
  auto object = ValuePtr::Adopt(new CSimpleSerializable<T>(value));
  ISimpleSerializable* view = nullptr;
  ASSERT_EQ(object->QueryInterface(ISimpleSerializable::kIid, reinterpret_cast<void**>(&view)), VEXO_OK);
  EXPECT_EQ(view->GetValueSize(), expectedSize);
  EXPECT_EQ(std::memcmp(view->GetValueData(), expectedData, expectedSize), 0);
}

TEST(SimpleValues, ViewAnswersTheValueBytesAndSize) {
  const bool yes = true;
  const uint8_t byte = 0xAB;
  const uint16_t word = 0x1234;
  const int32_t number = -3;
  const uint32_t unsignedNumber = 9;
  const int64_t wide = -5;
  const uint64_t unsignedWide = 6;
  const double real = 2.5;
  ExpectView(yes, 1, &yes);
  ExpectView(byte, 1, &byte);
  ExpectView(word, 2, &word);
  ExpectView(number, 4, &number);
  ExpectView(unsignedNumber, 4, &unsignedNumber);
  ExpectView(wide, 8, &wide);
  ExpectView(unsignedWide, 8, &unsignedWide);
  ExpectView(real, 8, &real);
  // Texts report their NUL as well: "abc" is 4 bytes, and u"abc" is 4 units of two bytes, 8.
  ExpectView(std::string("abc"), 4, "abc");
  ExpectView(std::u16string(u"abc"), 8, u"abc");
}

TEST(SimpleValues, CopyFromCopiesOnlyTheSameTypeName) {
  auto unsignedValue = VexoPtr<CSimpleSerializable<uint32_t>>::Adopt(new CSimpleSerializable<uint32_t>(7));
  auto signedValue = VexoPtr<CSimpleSerializable<int32_t>>::Adopt(new CSimpleSerializable<int32_t>(-5));
  // The 32-bit unsigned value's type name reads unsigned long; CopyFrom compares these names, so
  // the signed and unsigned values below refuse each other.
  EXPECT_EQ(std::u16string(unsignedValue->GetTypeName()), u"class CSimpleSerializable<unsigned long> *");

  signedValue->CopyFrom(unsignedValue.get());
  EXPECT_EQ(signedValue->GetValue(), -5);
  unsignedValue->CopyFrom(signedValue.get());
  EXPECT_EQ(unsignedValue->GetValue(), 7u);
  // A null source leaves the value as it was.
  unsignedValue->CopyFrom(nullptr);
  EXPECT_EQ(unsignedValue->GetValue(), 7u);

  unsignedValue->CopyFrom(Value<uint32_t>(9).get());
  EXPECT_EQ(unsignedValue->GetValue(), 9u);

  CSimpleSerializableList<std::u16string> texts;
  // Lists and basic values copy by the same rule; the basic copy must bring along both the long
  // text and its type word.
  texts.CopyFrom(List<std::u16string>({u"a", u"bc"}).get());
  EXPECT_EQ(texts.GetValues(), (std::vector<std::u16string>{u"a", u"bc"}));

  CBasicSerializable basic;
  basic.CopyFrom(ValuePtr::Adopt(new CBasicSerializable(u"a longer text")).get());
  EXPECT_EQ(basic.GetType(), CBasicSerializable::kTypeText);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(basic.GetData())), u"a longer text");
}

// A copy of a value of the same class answers what the archive round trip
// answers, bit for bit: texts lose their trailing NULs (inner NULs stay), a
// NaN keeps its payload, a copy of itself changes only what the archive would.
template <class T>
void ExpectCopyAsThroughTheArchive(const T& source, const T& start) {
  // Both targets start from the same value, so any difference comes only from how the copy was
  // made.
  CSimpleSerializable<T> direct(start);
  CSimpleSerializable<T> archived(start);
  CSimpleSerializable<T> from(source);
  direct.CopyFrom(&from);
  Vexo::CopyThroughArchive(&archived, &from);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the same bits, not only an equal value
  EXPECT_EQ(std::memcmp(&direct.GetValue(), &archived.GetValue(), std::is_class_v<T> ? 0 : sizeof(T)), 0);
  if constexpr (std::is_class_v<T>) {
    EXPECT_EQ(direct.GetValue(), archived.GetValue());
  }
  // Copying a value onto itself must match a round trip of a value through the archive onto
  // itself.
  from.CopyFrom(&from);
  CSimpleSerializable<T> self(source);
  Vexo::CopyThroughArchive(&self, &self);
  if constexpr (std::is_class_v<T>) {
    EXPECT_EQ(from.GetValue(), self.GetValue());
  } else {
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): the same bits, not only an equal value
    EXPECT_EQ(std::memcmp(&from.GetValue(), &self.GetValue(), sizeof(T)), 0);
  }
}

TEST(SimpleValues, CopyOfTheSameClassAnswersAsTheArchiveRoundTrip) {
  using namespace std::string_literals;
  // Trailing NULs go ("abc"), an inner NUL stays ("a\0b"), an all-NUL text becomes empty, and 300
  // units test a long count.
  ExpectCopyAsThroughTheArchive<std::u16string>(u"abc\0\0"s, u"old"s);
  ExpectCopyAsThroughTheArchive<std::u16string>(u"a\0b"s, u"old"s);
  ExpectCopyAsThroughTheArchive<std::u16string>(u"\0\0"s, u"old"s);
  ExpectCopyAsThroughTheArchive<std::u16string>(std::u16string(300, u'x'), u""s);
  ExpectCopyAsThroughTheArchive<std::string>("abc\0"s, "old"s);
  ExpectCopyAsThroughTheArchive<bool>(true, false);
  ExpectCopyAsThroughTheArchive<uint8_t>(0xFE, 1);
  ExpectCopyAsThroughTheArchive<int64_t>(-3, 5);
  uint64_t nanBits = 0x7FF0000000000123ull;  // a signalling NaN with a payload
  double nan = 0;
  // memcpy sets the exact bit pattern without an arithmetic conversion that could change it.
  std::memcpy(&nan, &nanBits, sizeof(nan));
  ExpectCopyAsThroughTheArchive<double>(nan, 1.5);
}

// A class derived from a value class writes its own form: its values are
// copied through the archive, never field by field.
class DoubledOnTheWire : public CSimpleSerializable<uint32_t> {
 public:
  // The base constructor stores the value unchanged; only the written form is doubled.
  explicit DoubledOnTheWire(uint32_t value) : CSimpleSerializable<uint32_t>(value) {}
  // Writes twice the value instead of the base form; with no Deserialize of its own, the base
  // reader takes the doubled word.
  uint32_t Serialize(IVexoArchive* archive) override {
    const uint32_t doubled = GetValue() * 2;
    return archive->Write(&doubled, sizeof(doubled), 1);
  }
};

TEST(SimpleValues, CopyOfADerivedClassGoesThroughItsArchiveForm) {
  DoubledOnTheWire source(21);
  CSimpleSerializable<uint32_t> copy(1);
  // 21 is written as 42 and read by the base class as 42, which shows CopyFrom used the source's
  // Serialize, not its field.
  copy.CopyFrom(&source);
  EXPECT_EQ(copy.GetValue(), 42u);
}

// True when pointer lies in [object, object + size); used to tell inline storage from a heap
// block.
bool LiesInside(const void* pointer, const void* object, size_t size) {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  const auto start = reinterpret_cast<uintptr_t>(object);
  return address >= start && address < start + size;
}

TEST(BasicValue, EightBytesStayInlineNineGoToTheHeap) {
  const ByteVector nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (uint32_t size : {8u, 9u}) {
    SCOPED_TRACE(size);
    CBasicSerializable value;
    value.SetValue(CBasicSerializable::kTypeBinary, nine.data(), size);
    // Size 8 must lie inside the object and size 9 outside it.
    EXPECT_EQ(LiesInside(value.GetData(), &value, sizeof(value)), size == 8);
    EXPECT_EQ(value.GetSize(), size);
    EXPECT_EQ(ByteVector(value.GetData(), value.GetData() + size), ByteVector(nine.begin(), nine.begin() + size));

    Form expected;
    expected.U32(size);
    for (uint32_t i = 0; i < size; ++i) expected.Raw({nine[i]});
    // The type word of kTypeBinary comes last, after the size and the data bytes, as 6.
    expected.U32(6);
    EXPECT_EQ(SerializeToBytes(&value), ByteVector(expected));
  }
}

TEST(BasicValue, TextConstructorHoldsTheTextAndItsNul) {
  CBasicSerializable text(u"abc");
  // Type 5 and size 8: three units plus the NUL, two bytes each.
  EXPECT_EQ(text.GetType(), 5u);
  EXPECT_EQ(text.GetSize(), 8u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(text.GetData())), u"abc");

  CBasicSerializable empty;
  EXPECT_EQ(empty.GetType(), 0u);
  EXPECT_EQ(empty.GetSize(), 0u);
}

TEST(BasicValue, TypeWordPassesThroughUnchanged) {
  // Type words the class gives no meaning, up to 0x12345678, must come back exactly as written.
  for (uint32_t type : {4u, 8u, 9u, 0x12345678u}) {
    SCOPED_TRACE(type);
    const ValuePtr value = Basic(type, {1});
    CBasicSerializable read;
    CVexoArchiveStream archive;
    FillForReading(archive, SerializeToBytes(value.get()));
    read.Deserialize(&archive);
    EXPECT_EQ(archive.m_status, VEXO_OK);
    EXPECT_EQ(read.GetType(), type);
  }
}

TEST(BasicValue, SetValueMayTakeItsOwnBytes) {
  CBasicSerializable heap;
  // Twelve bytes go to the heap; each later call reads from the value's own current buffer: 10
  // still on the heap, then 5 that fit inline taken from the heap block, then 4 from the inline
  // buffer itself, so the expected texts hold only if the source is read before the old storage is
  // released or overwritten.
  heap.SetValue(6, "0123456789ab", 12);
  heap.SetValue(6, heap.GetData() + 2, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(heap.GetData()), heap.GetSize()), "23456789ab");
  heap.SetValue(6, heap.GetData() + 3, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(heap.GetData()), heap.GetSize()), "56789");
  heap.SetValue(6, heap.GetData() + 1, 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(heap.GetData()), heap.GetSize()), "6789");
}

TEST(BasicValue, ResetClearAndMissingBytesLeaveItEmpty) {
  // A heap text, an inline four-byte value and a null source each end with size 0 and type 0.
  CBasicSerializable value(u"a text on the heap");
  value.Reset();
  EXPECT_EQ(value.GetSize(), 0u);
  EXPECT_EQ(value.GetType(), 0u);

  value.SetValue(7, "\x01\x02\x03\x04", 4);
  value.Clear();
  EXPECT_EQ(value.GetSize(), 0u);
  EXPECT_EQ(value.GetType(), 0u);

  value.SetValue(6, "0123456789", 10);
  // Null data with a non-zero size empties the value rather than keeping "0123456789".
  value.SetValue(6, nullptr, 10);
  EXPECT_EQ(value.GetSize(), 0u);
  EXPECT_EQ(value.GetType(), 0u);
}

// A reader must not trust the size word: a size beyond the stream, or data
// that cannot all be read, leaves the value empty and fails; the type word is
// never taken from the data bytes.
TEST(BasicValue, BrokenStreamsLeaveTheValueEmpty) {
  // Each case is a label and a stream that cannot be read in full.
  struct Case {
    const char* label;
    ByteVector bytes;
  };
  // A size word of 0xFFFFFFFF followed by only one word; 10 bytes announced with 8 present; a type
  // word missing after 2 data bytes; a type word cut to 2 bytes that must not be taken as the
  // type.
  const Case cases[] = {
      {"size 0xFFFFFFFF in 8 bytes", Form().U32(0xFFFFFFFF).U32(5)},
      {"ten announced, eight present", Form().U32(10).Raw({5, 0, 0, 0, 'a', 0, 'b', 0})},
      {"four announced, two present", Form().U32(4).Raw({1, 2})},
      {"type word missing", Form().U32(2).Raw({'a', 0})},
      {"type word cut", Form().U32(2).Raw({'a', 0, 5, 0})},
  };
  for (const Case& broken : cases) {
    SCOPED_TRACE(broken.label);
    CBasicSerializable value(u"previous value on the heap");
    CVexoArchiveStream archive;
    FillForReading(archive, broken.bytes);
    // The previous heap value must be dropped; in watched builds no block may be sized by the
    // stream's size word.
    const auto largest = LargestAllocationDuring([&] { value.Deserialize(&archive); });
    if (largest) {
      EXPECT_LT(*largest, kSmallBlock);
    }
    EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
    EXPECT_EQ(value.GetSize(), 0u);
    EXPECT_EQ(value.GetType(), 0u);
  }
}

// Sizes count units with the NUL, so "abc" needs 4.
TEST(TextList, GetAtReportsTheNeededSize) {
  CSimpleSerializableList<std::u16string> list;
  list.Add(u"abc");
  char16_t buffer[8] = {u'z', u'z', u'z', u'z', u'z'};

  uint32_t size = 3;
  // Too small: MORE_DATA, size raised to the needed 4, and the buffer untouched.
  EXPECT_EQ(list.GetAt(0, buffer, &size), VEXO_E_MORE_DATA);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(buffer[0], u'z');

  size = 4;
  EXPECT_EQ(list.GetAt(0, buffer, &size), VEXO_OK);
  EXPECT_EQ(size, 4u);
  // Exactly 4 units: the text and its NUL are written, and the fifth 'z' shows nothing is written
  // past them.
  EXPECT_EQ(std::u16string(buffer, 5), std::u16string(u"abc\0z", 5));

  size = 8;
  // Index 1 is one past the single element.
  EXPECT_EQ(list.GetAt(1, buffer, &size), VEXO_E_INVALIDARG);
  EXPECT_EQ(list.GetAt(0, buffer, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(list.GetAt(0, nullptr, &size), VEXO_E_INVALIDARG);
  // With a null buffer and a too-small size of 1, the call is answered as a size query: MORE_DATA
  // and the needed 4.
  size = 1;
  EXPECT_EQ(list.GetAt(0, nullptr, &size), VEXO_E_MORE_DATA);
  EXPECT_EQ(size, 4u);

  CSimpleSerializableList<std::string> narrow;
  narrow.Add("hi");
  char narrowBuffer[3] = {};
  size = 3;
  // "hi" needs 3 bytes with its NUL and fits exactly.
  EXPECT_EQ(narrow.GetAt(0, narrowBuffer, &size), VEXO_OK);
  EXPECT_EQ(std::string(narrowBuffer), "hi");
}

TEST(SimpleLists, AddGetRemoveAndClear) {
  CSimpleSerializableList<int32_t> numbers;
  const int32_t values[] = {10, 20, 30};
  // Add takes a pointer; adding null is ignored, so the count stays 3.
  for (const int32_t& value : values) numbers.Add(&value);
  numbers.Add(nullptr);
  EXPECT_EQ(numbers.GetCount(), 3u);

  int32_t out = 0;
  EXPECT_EQ(numbers.GetAt(2, &out), VEXO_OK);
  EXPECT_EQ(out, 30);
  // Index 3 is one past the end; a null output is refused even for a valid index.
  EXPECT_EQ(numbers.GetAt(3, &out), VEXO_E_INVALIDARG);
  EXPECT_EQ(numbers.GetAt(0, nullptr), VEXO_E_INVALIDARG);

  EXPECT_EQ(numbers.RemoveAt(3), VEXO_E_INVALIDARG);
  EXPECT_EQ(numbers.RemoveAt(0), VEXO_OK);
  EXPECT_EQ(numbers.GetValues(), (std::vector<int32_t>{20, 30}));

  // Clear through the list view and through IVexoSerializable is one operation.
  ISimpleSerializableList<int32_t>* view = &numbers;
  // Clearing through the list interface and clearing through IVexoSerializable must both empty the
  // list.
  view->Clear();
  EXPECT_EQ(numbers.GetCount(), 0u);

  CSimpleSerializableList<bool> flags;
  const bool yes = true;
  flags.Add(&yes);
  bool flag = false;
  EXPECT_EQ(flags.GetAt(0, &flag), VEXO_OK);
  EXPECT_TRUE(flag);
  static_cast<IVexoSerializable*>(&flags)->Clear();
  EXPECT_EQ(flags.GetCount(), 0u);
}

TEST(SimpleLists, ReadingReplacesThePreviousElements) {
  CSimpleSerializableList<int32_t> numbers;
  // The four elements are replaced by the single element read, count 1 then 9, not appended to.
  numbers.SetValues({1, 2, 3, 4});
  CVexoArchiveStream archive;
  FillForReading(archive, Form().U32(1).U32(9));
  numbers.Deserialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_OK);
  EXPECT_EQ(numbers.GetValues(), std::vector<int32_t>{9});
}

TEST(SimpleLists, CutElementByElementFormsKeepWhatWasRead) {
  CSimpleSerializableList<bool> flags;
  CVexoArchiveStream flagArchive;
  // Bool lists read element by element: count 3 with two bytes gives true and false, and the
  // failed third is kept as false.
  FillForReading(flagArchive, Form().U32(3).Raw({1, 0}));
  flags.Deserialize(&flagArchive);
  EXPECT_EQ(flagArchive.m_status, VEXO_E_FAIL);
  EXPECT_EQ(flags.GetValues(), (std::vector<bool>{true, false, false}));

  CSimpleSerializableList<std::u16string> texts;
  CVexoArchiveStream textArchive;
  // "one" is read, the second text announces 4 units with only 2 bytes and is kept empty, and no
  // third is appended.
  FillForReading(textArchive, Form().U32(3).WideText(u"one").U32(4).Raw({'t', 0}));
  texts.Deserialize(&textArchive);
  EXPECT_EQ(textArchive.m_status, VEXO_E_FAIL);
  EXPECT_EQ(texts.GetValues(), (std::vector<std::u16string>{u"one", u""}));
}

TEST(SimpleLists, CutBlockFormLeavesTheListEmpty) {
  CSimpleSerializableList<uint32_t> numbers;
  numbers.SetValues({7});
  CVexoArchiveStream archive;
  // Three 4-byte numbers need 12 bytes and only 8 are present, so nothing is kept.
  FillForReading(archive, Form().U32(3).U32(1).U32(2));
  numbers.Deserialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
  EXPECT_TRUE(numbers.GetValues().empty());
}

// Counts come from outside: a huge one in a short stream must not size any
// allocation, and count x size must not wrap around in 32 bits.
TEST(SimpleLists, AllocationWatchSeesLargeBlocks) {
  // Checks the watch itself: a 100000-byte vector must be seen, or the test is skipped.
  const auto largest = LargestAllocationDuring([] { std::vector<uint8_t> block(100000); });
  if (!largest) GTEST_SKIP() << "the allocator can be watched only in sanitizer builds";
  EXPECT_GE(*largest, 100000u);
}

// Expects failure, only small blocks, the given element count, and a capacity of at most 64, which
// shows the count reserved nothing.
template <class T>
void ReadHugeCount(const ByteVector& bytes, size_t expectedElements) {
  CSimpleSerializableList<T> list;
  CVexoArchiveStream archive;
  FillForReading(archive, bytes);
  const auto largest = LargestAllocationDuring([&] { list.Deserialize(&archive); });
  if (largest) {
    EXPECT_LT(*largest, kSmallBlock);
  }
  EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
  EXPECT_EQ(list.GetValues().size(), expectedElements);
  EXPECT_LE(list.GetValues().capacity(), 64u);
}

TEST(SimpleLists, HugeCountsAllocateNothingBig) {
  // A huge count followed by a single word 1.
  const ByteVector huge = Form().U32(0xFFFFFFFF).U32(1);
  {
    SCOPED_TRACE("wide texts");
    // The word 1 is the first text's length; its one unit is missing, so one empty failed element
    // remains.
    ReadHugeCount<std::u16string>(huge, 1);  // the one text that failed, empty
  }
  {
    SCOPED_TRACE("narrow texts");
    // [1][0] is an empty text, then the next element fails: 2 elements.
    ReadHugeCount<std::string>(Form().U32(0xFFFFFFFF).U32(1).Raw({0}), 2);  // "" read, then one failed
  }
  {
    SCOPED_TRACE("bools");
    // The four bytes of the word 1 each read as a bool, then the fifth fails: 5 elements.
    ReadHugeCount<bool>(huge, 5);  // four bytes read, then one failed
  }
  // 0x40000001 × 4 = 0x100000004 wraps to 4 in 32 bits and 0x20000001 × 8 wraps to 8; with 8 bytes
  // present a wrapped size would fit, so these counts catch an unchecked product, while block
  // forms must keep no elements.
  for (uint32_t count : {0xFFFFFFFFu, 0x40000001u, 0x20000001u}) {
    SCOPED_TRACE(count);
    const ByteVector bytes = Form().U32(count).U64(0);
    ReadHugeCount<int32_t>(bytes, 0);
    ReadHugeCount<uint32_t>(bytes, 0);
    ReadHugeCount<double>(bytes, 0);
    ReadHugeCount<uint8_t>(bytes, 0);
    ReadHugeCount<uint64_t>(bytes, 0);
    ReadHugeCount<int64_t>(bytes, 0);
  }
}

// QueryInterface of a value class: IVexoSerializable and the class's second
// interface, which is counted for CBasicSerializable and a plain view for the
// simple values and lists.
template <class Class, class Second, bool kSecondCounted>
void CheckQueryInterface() {
  // Adopt takes the object's one reference, so the count starts at 1, as the checks below expect.
  auto owner = VexoPtr<Class>::Adopt(static_cast<Class*>(Class::Create()));
  Class* object = owner.get();

  void* out = nullptr;
  // The IVexoSerializable query adds a reference, giving 2, which is released at once.
  ASSERT_EQ(object->QueryInterface(IVexoSerializable::kIid, &out), VEXO_OK);
  EXPECT_EQ(out, static_cast<IVexoSerializable*>(object));
  EXPECT_EQ(object->RefCountForTesting(), 2u);
  static_cast<IVexoSerializable*>(out)->Release();

  // The second interface adds a reference only for counted kinds; a plain view returns the same
  // object with the count left at 1 and must not be released.
  ASSERT_EQ(object->QueryInterface(Second::kIid, &out), VEXO_OK);
  EXPECT_EQ(out, static_cast<Second*>(object));
  EXPECT_EQ(object->RefCountForTesting(), kSecondCounted ? 2u : 1u);
  // For a counted view, AddRef and Release through it move the object's own count.
  if constexpr (kSecondCounted) {
    auto* second = static_cast<Second*>(out);
    second->AddRef();
    EXPECT_EQ(object->RefCountForTesting(), 3u);
    EXPECT_EQ(second->Release(), 2u);
    EXPECT_EQ(second->Release(), 1u);
  }

  // An id that differs only in its last word must be refused, so all four words are compared.
  const VexoIID lastWordDiffers = {Second::kIid.word0, Second::kIid.word1, Second::kIid.word2, Second::kIid.word3 + 1};
  // out points at itself as a marker; NOINTERFACE must leave it unchanged.
  out = &out;
  EXPECT_EQ(object->QueryInterface(lastWordDiffers, &out), VEXO_E_NOINTERFACE);
  EXPECT_EQ(out, &out);
  EXPECT_EQ(object->QueryInterface(IVexoSerializableMap::kIid, &out), VEXO_E_NOINTERFACE);
  // An unknown id with null out gives NOINTERFACE, while a known id with null out gives
  // INVALIDARG.
  EXPECT_EQ(object->QueryInterface(lastWordDiffers, nullptr), VEXO_E_NOINTERFACE);
  EXPECT_EQ(object->QueryInterface(IVexoSerializable::kIid, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(object->QueryInterface(Second::kIid, nullptr), VEXO_E_INVALIDARG);
  // No failed query may leave a reference behind.
  EXPECT_EQ(object->RefCountForTesting(), 1u);

  // QueryInterfaceOf on a null object answers NULL_OBJECT and clears out for either id.
  for (const VexoIID& id : {IVexoSerializable::kIid, Second::kIid}) {
    out = &out;
    EXPECT_EQ(Vexo::QueryInterfaceOf<Class>(nullptr, id, &out), VEXO_E_NULL_OBJECT);
    EXPECT_EQ(out, nullptr);
  }
}

TEST(ValueQueryInterface, FollowsTheRulesForEveryValueClass) {
  {
    SCOPED_TRACE("CBasicSerializable");
    // true: the basic view is counted, so QueryInterface for it adds a reference.
    CheckQueryInterface<CBasicSerializable, IBasicVexoSerializable, true>();
  }
  {
    SCOPED_TRACE("CSimpleSerializable<unsigned int>");
    CheckQueryInterface<CSimpleSerializable<uint32_t>, ISimpleSerializable, false>();
  }
  {
    SCOPED_TRACE("CSimpleSerializable<std::wstring>");
    CheckQueryInterface<CSimpleSerializable<std::u16string>, ISimpleSerializable, false>();
  }
  {
    SCOPED_TRACE("CSimpleSerializableList<int>");
    CheckQueryInterface<CSimpleSerializableList<int32_t>, ISimpleSerializableList<int32_t>, false>();
  }
  {
    SCOPED_TRACE("CSimpleSerializableList<std::wstring>");
    CheckQueryInterface<CSimpleSerializableList<std::u16string>, ISimpleSerializableList<std::u16string>, false>();
  }
}

TEST(ValueQueryInterface, BasicViewReadsTheSameValue) {
  // "key" gives type 5 and size (3 + 1) × 2 = 8.
  auto value = VexoPtr<IVexoSerializable>::Adopt(new CBasicSerializable(u"key"));
  VexoPtr<IBasicVexoSerializable> basic;
  // QueryFrom fills basic from the value, and both read the same stored bytes.
  ASSERT_EQ(basic.QueryFrom(value.get()), VEXO_OK);
  EXPECT_EQ(basic->GetType(), 5u);
  EXPECT_EQ(basic->GetSize(), 8u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(basic->GetData())), u"key");
}

// A callee that keeps the value for a while, as one holding a counted pointer.
void HoldBriefly(IVexoSerializable* value) {
  // Adds a reference for the callee, takes counted copies and releases them; the in-place objects
  // must come back at count 1 and never be freed.
  value->AddRef();
  VexoPtr<IVexoSerializable> held(value);
  VexoPtr<IVexoSerializable> copy = held;
  value->Release();
}

TEST(InPlaceValues, SurviveAddRefReleasePairs) {
  // 29 characters plus the NUL make 30 units, 60 bytes, past 8, so the text is on the heap.
  VexoInterfaceInPlace<CBasicSerializable> key(u"a key longer than eight bytes");
  HoldBriefly(key.AsInterface());
  EXPECT_EQ(key.RefCountForTesting(), 1u);
  EXPECT_EQ(key.GetSize(), 60u);
  EXPECT_EQ(std::u16string(key.GetTypeName()), u"class CBasicSerializable *");

  VexoInterfaceInPlace<CSimpleSerializable<std::u16string>> text(u"in place");
  HoldBriefly(text.AsInterface());
  EXPECT_EQ(text.RefCountForTesting(), 1u);
  EXPECT_EQ(text.GetValue(), u"in place");
  EXPECT_EQ(std::u16string(text.GetTypeName()), std::u16string(CSimpleSerializable<std::u16string>::kTypeName));

  VexoInterfaceInPlace<CSimpleSerializableList<int32_t>> list;
  // CopyFrom fills the in-place list from a list of the same type name.
  list.CopyFrom(List<int32_t>({4, 5}).get());
  HoldBriefly(list.AsInterface());
  EXPECT_EQ(list.GetValues(), (std::vector<int32_t>{4, 5}));
}

TEST(ValueReaders, MakeBoolSerializableGivesACountedValue) {
  ValuePtr made;
  const bool yes = true;
  // Receive gives the slot; the made value must hold exactly the one reference that made owns.
  MakeBoolSerializable(made.Receive(), &yes);
  ASSERT_TRUE(made);
  EXPECT_EQ(std::u16string(made->GetTypeName()), u"class CSimpleSerializable<bool> *");
  EXPECT_EQ(static_cast<CSimpleSerializable<bool>*>(made.get())->RefCountForTesting(), 1u);
  EXPECT_EQ(SerializeToBytes(made.get()), ByteVector{1});
}

TEST(ValueReaders, ReadTheirTypeAndGiveTheInitialValueForOthers) {
  bool flag = false;
  // Each reader takes only its own type; another type or null gives false, 0 or empty text,
  // whatever was there before.
  ReadBoolFromSerializable(Value<bool>(true).get(), &flag);
  EXPECT_TRUE(flag);
  // A 32-bit value of 1 is not a bool, so the flag becomes false.
  ReadBoolFromSerializable(Value<uint32_t>(1).get(), &flag);
  EXPECT_FALSE(flag);
  flag = true;
  // flag was true; a null source still sets it to false.
  ReadBoolFromSerializable(nullptr, &flag);
  EXPECT_FALSE(flag);

  uint64_t number = 0;
  ReadUInt64FromSerializable(Value<uint64_t>(0x1122334455667788).get(), &number);
  EXPECT_EQ(number, 0x1122334455667788u);
  // A signed 64-bit value is refused by the unsigned reader, leaving 0.
  ReadUInt64FromSerializable(Value<int64_t>(5).get(), &number);
  EXPECT_EQ(number, 0u);

  std::u16string text;
  ReadWideStringFromSerializable(Value<std::u16string>(u"wide").get(), &text);
  EXPECT_EQ(text, u"wide");
  ReadWideStringFromSerializable(Value<std::string>("narrow").get(), &text);
  EXPECT_EQ(text, u"");
}

TEST(ValueReaders, ReleaseInterfaceVectorReleasesEveryElement) {
  auto value = VexoPtr<CSimpleSerializable<int32_t>>::Adopt(new CSimpleSerializable<int32_t>(1));
  // Two extra references for the two non-null entries; null is skipped, the count ends at 1, and
  // the vector is emptied with its capacity released.
  value->AddRef();
  value->AddRef();
  std::vector<IVexoSerializable*> values = {value.get(), nullptr, value.get()};
  ReleaseInterfaceVector(values);
  EXPECT_EQ(value->RefCountForTesting(), 1u);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(values.capacity(), 0u);
}

}  // namespace
