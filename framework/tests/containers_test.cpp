// The container values: CVexoSerializableList, CVexoSerializableMap and
// CInfoDiscardFilterList. Their byte forms, the map's key forms, and readers
// fed with cut, crafted or hostile archives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/basic_serializable.h"
#include "framework/byte_order.h"
#include "framework/info_discard_filter_list.h"
#include "framework/reference_buffer.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/tests/value_test_support.h"
#include "framework/vexo_archive.h"
#include "framework/vexo_ptr.h"

#if defined(VEXO_ADDRESS_SANITIZER)
// The sanitizer runtime reports every heap block it hands out to these hooks.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));
// Defined only where the sanitizer hook declaration exists; LargestAllocationProbe installs the
// hooks only under it.
#define VEXO_TEST_ALLOCATION_HOOKS 1
#endif

namespace {

using ValueTest::ByteVector;
using ValueTest::FillForReading;
using ValueTest::Form;
using ValueTest::StreamBytes;

using Record = CInfoDiscardFilterList::Record;

// Type-name texts as written before each value in a record. The expected byte forms below are
// built from them, so they must match the classes' GetTypeName texts unit for unit.
constexpr const char16_t* kListName = u"class CVexoSerializableList *";
constexpr const char16_t* kMapName = u"class CVexoSerializableMap *";
constexpr const char16_t* kFilterName = u"class CInfoDiscardFilterList *";
constexpr const char16_t* kBasicName = u"class CBasicSerializable *";
constexpr const char16_t* kUIntName = u"class CSimpleSerializable<unsigned long> *";
constexpr const char16_t* kBoolName = u"class CSimpleSerializable<bool> *";
constexpr const char16_t* kTextName =
    u"class CSimpleSerializable<class std::basic_string<wchar_t,struct std::char_traits<wchar_t>,class "
    u"std::allocator<wchar_t> > > *";

// A value type that the factory does not know.
class CUnregisteredValue : public Vexo::SerializableBase<CUnregisteredValue, IVexoSerializable> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoSerializable>>;
  // Has a type name but is unknown to the factory, so containers refuse to add it. Its Serialize
  // and Deserialize touch no bytes and only report success.
  const char16_t* GetTypeName() const override { return u"class CUnregisteredValue *"; }
  uint32_t Serialize(IVexoArchive* archive) override {
    archive->m_status = VEXO_OK;
    return 0;
  }
  uint32_t Deserialize(IVexoArchive* archive) override {
    archive->m_status = VEXO_OK;
    return 0;
  }
};

// Hands a fresh object to VexoPtr through Adopt, which takes over the reference new gave it
// without adding one; the reference counts checked in later tests rely on that.
template <class Value, class... Args>
VexoPtr<IVexoSerializable> MakeValue(Args&&... args) {
  return VexoPtr<IVexoSerializable>::Adopt(new Value(std::forward<Args>(args)...));
}

VexoPtr<IVexoSerializable> UInt(uint32_t value) { return MakeValue<CSimpleSerializable<uint32_t>>(value); }
VexoPtr<IVexoSerializable> Text(const std::u16string& value) {
  return MakeValue<CSimpleSerializable<std::u16string>>(value);
}
VexoPtr<IVexoSerializable> BasicText(const char16_t* text) { return MakeValue<CBasicSerializable>(text); }

// Builds a basic value of any type word from raw bytes, as in the binary key case with bytes {1,
// 2}.
VexoPtr<IVexoSerializable> Basic(uint32_t type, const ByteVector& bytes) {
  auto* value = new CBasicSerializable();
  value->SetValue(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return VexoPtr<IVexoSerializable>::Adopt(value);
}

// A number-typed basic value holding the four bytes StoreU32 writes for the number; the map turns
// such keys into hex text.
VexoPtr<IVexoSerializable> BasicNumber(uint32_t number) {
  uint8_t bytes[4];
  Vexo::StoreU32(bytes, number);
  return Basic(CBasicSerializable::kTypeNumber, ByteVector(bytes, bytes + 4));
}

// Checks that the object exists and carries CSimpleSerializable<T>'s type name before reading its
// value. A null gives T{}, so the test can go on after the failed check.
template <class T>
T SimpleValue(IVexoSerializable* value) {
  EXPECT_NE(value, nullptr);
  if (value == nullptr) return T{};
  EXPECT_EQ(std::u16string(value->GetTypeName()), std::u16string(CSimpleSerializable<T>::kTypeName));
  return static_cast<CSimpleSerializable<T>*>(value)->GetValue();
}

// Starts from an all-zero record and sets only the listed bytes. Records are 40 bytes, so index 39
// is the last one.
Record MakeRecord(std::initializer_list<std::pair<size_t, uint8_t>> bytes) {
  Record record{};
  for (const auto& [index, byte] : bytes) record[index] = byte;
  return record;
}

// Add stores a copy of each value and skips null or unregistered ones, so the list's elements are
// never the objects passed in.
VexoPtr<CVexoSerializableList> ListOf(const std::vector<VexoPtr<IVexoSerializable>>& values) {
  auto list = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
  for (const auto& value : values) list->Add(value.get());
  return list;
}

using Entries = std::vector<std::pair<std::u16string, VexoPtr<IVexoSerializable>>>;

// Keys go in as basic texts. Every SetValue must succeed, so a refused entry shows up as a test
// failure rather than as a shorter map.
VexoPtr<CVexoSerializableMap> MapOf(const Entries& entries) {
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  for (const auto& [key, value] : entries) {
    EXPECT_EQ(map->SetValue(BasicText(key.c_str()).get(), value.get()), VEXO_OK);
  }
  return map;
}

// Insert keeps a single copy of each record, so a repeated record is dropped.
VexoPtr<CInfoDiscardFilterList> FilterOf(const std::vector<Record>& records) {
  auto filter = VexoPtr<CInfoDiscardFilterList>::Adopt(new CInfoDiscardFilterList());
  for (const Record& record : records) filter->Insert(record);
  return filter;
}

// Serializes into a fresh stream and returns every byte written, failing the test on a non-OK
// status.
ByteVector Archived(IVexoSerializable* value) {
  CVexoArchiveStream archive;
  value->Serialize(&archive);
  EXPECT_EQ(archive.m_status, VEXO_OK);
  return StreamBytes(archive);
}

// Reads from a stream already set up for reading and returns the archive's status, which the tests
// check instead of Deserialize's return value.
uint32_t ReadInto(IVexoSerializable* value, const ByteVector& bytes) {
  CVexoArchiveStream archive;
  FillForReading(archive, bytes);
  value->Deserialize(&archive);
  return archive.m_status;
}

// Key objects from GetKeyAt come with a reference, which Adopt releases on return. A key is a
// text-typed basic value of two bytes per unit ending in a NUL, and the NUL is dropped: a size of
// 6 gives 3 units, the text "ab".
std::u16string KeyAt(CVexoSerializableMap* map, uint32_t index) {
  CBasicSerializable* key = nullptr;
  EXPECT_EQ(map->GetKeyAt(index, &key), VEXO_OK);
  if (key == nullptr) return {};
  auto holder = VexoPtr<CBasicSerializable>::Adopt(key);
  EXPECT_EQ(key->GetType(), CBasicSerializable::kTypeText);
  EXPECT_EQ(key->GetSize() % 2, 0u);
  std::u16string text(key->GetSize() / 2, u'\0');
  std::memcpy(text.data(), key->GetData(), key->GetSize());
  EXPECT_FALSE(text.empty());
  if (!text.empty()) {
    EXPECT_EQ(text.back(), u'\0');  // the key comes with its NUL
    text.pop_back();
  }
  return text;
}

// Records the largest single heap block taken while a probe is alive. Only
// AddressSanitizer builds can see allocations; elsewhere Available() is false.
class LargestAllocationProbe {
 public:
  LargestAllocationProbe() {
#if defined(VEXO_TEST_ALLOCATION_HOOKS)
    // The hooks go in once per process, on the first probe; later probes reuse the result.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    m_available = installed;
#endif
    // Every probe shares the two statics, so only one probe is meaningful at a time; each new one
    // starts its maximum from zero.
    s_largest = 0;
    s_active = true;
  }
  ~LargestAllocationProbe() { s_active = false; }

  bool Available() const { return m_available; }
  size_t Largest() const { return s_largest; }

 private:
  // Raises s_largest to size when size is larger. A failed compare_exchange_weak reloads seen, so
  // the loop ends once seen is at least size, even when other threads race.
  static void OnMalloc(const volatile void*, size_t size) {
    if (!s_active.load(std::memory_order_relaxed)) return;
    size_t seen = s_largest.load(std::memory_order_relaxed);
    while (size > seen && !s_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // Frees cannot change the maximum, so this hook does nothing.
  static void OnFree(const volatile void*) {}

  // Static because the hooks are plain function pointers with no way to carry a probe.
  static inline std::atomic<bool> s_active{false};
  static inline std::atomic<size_t> s_largest{0};
  bool m_available = false;
};

// ---------------------------------------------------------------------------
// Byte forms

TEST(SerializableListTest, ArchiveIsCountThenOneRecordPerElement) {
  // Count 2, then for each element its type-name text and the value's own form. The basic text
  // "ab" writes size 6 (three units with the NUL), the units, and then its type word after the
  // data.
  auto list = ListOf({UInt(7), BasicText(u"ab")});
  const ByteVector expected = Form()
                                  .U32(2)
                                  .WideText(kUIntName)
                                  .U32(7)
                                  .WideText(kBasicName)
                                  .U32(6)
                                  .Units(u"ab")
                                  .U32(CBasicSerializable::kTypeText);
  EXPECT_EQ(Archived(list.get()), expected);

  auto back = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
  back->Add(UInt(99).get());  // replaced by the read
  EXPECT_EQ(ReadInto(back.get(), expected), VEXO_OK);
  ASSERT_EQ(back->GetCount(), 2u);
  VexoPtr<IVexoSerializable> first, second;
  ASSERT_EQ(back->GetAt(0, first.Receive()), VEXO_OK);
  ASSERT_EQ(back->GetAt(1, second.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(first.get()), 7u);
  // The basic element is compared through its archive form against a fresh basic text of the same
  // value.
  EXPECT_EQ(Archived(second.get()), Archived(BasicText(u"ab").get()));
}

TEST(SerializableMapTest, ArchiveHoldsEntriesInCodeUnitOrderOfTheKeys) {
  // Inserted out of order; upper case, a prefix and units above 0x7F and 0x7FFF.
  auto map = MapOf({{u"beta", UInt(2)},
                    {u"alpha", UInt(1)},
                    {u"\xFF01", UInt(6)},
                    {u"al", UInt(0)},
                    {u"\x00E9", UInt(5)},
                    {u"Zed", MakeValue<CSimpleSerializable<bool>>(true)}});
  // Order is by unsigned 16-bit units: 'Z' (0x5A) precedes 'a' (0x61), "al" precedes "alpha" as
  // its prefix, and 0x00E9 and 0xFF01 come after every ASCII key. The bool value is one byte, 1.
  const ByteVector expected = Form()
                                  .U32(6)
                                  .WideText(u"Zed")
                                  .WideText(kBoolName)
                                  .Raw({1})
                                  .WideText(u"al")
                                  .WideText(kUIntName)
                                  .U32(0)
                                  .WideText(u"alpha")
                                  .WideText(kUIntName)
                                  .U32(1)
                                  .WideText(u"beta")
                                  .WideText(kUIntName)
                                  .U32(2)
                                  .WideText(u"\x00E9")
                                  .WideText(kUIntName)
                                  .U32(5)
                                  .WideText(u"\xFF01")
                                  .WideText(kUIntName)
                                  .U32(6);
  EXPECT_EQ(Archived(map.get()), expected);

  // GetKeyAt indexes the keys in the same order. Index 6 is one past the last, and a null out is
  // refused.
  const std::u16string keys[] = {u"Zed", u"al", u"alpha", u"beta", u"\x00E9", u"\xFF01"};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(KeyAt(map.get(), i), keys[i]);
  CBasicSerializable* past = nullptr;
  EXPECT_EQ(map->GetKeyAt(6, &past), VEXO_E_INVALIDARG);
  EXPECT_EQ(map->GetKeyAt(0, nullptr), VEXO_E_INVALIDARG);

  // Reading the archive and writing it again must give the same bytes.
  auto back = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  EXPECT_EQ(ReadInto(back.get(), expected), VEXO_OK);
  EXPECT_EQ(Archived(back.get()), expected);
}

// Records compare byte by byte as unsigned. lowLast and lowFull share 0x7F at byte 0, and byte 1
// (0x00 against 0xFF) puts lowLast first; high's 0x80 sorts after both. The second high is
// dropped, so the count is 3.
TEST(InfoDiscardFilterListTest, ArchiveHoldsRecordsInUnsignedByteOrderOnce) {
  const Record high = MakeRecord({{0, 0x80}});
  const Record lowFull = MakeRecord({{0, 0x7F}, {1, 0xFF}});
  const Record lowLast = MakeRecord({{0, 0x7F}, {39, 0x01}});
  auto filter = FilterOf({high, lowFull, lowLast, high});
  EXPECT_EQ(filter->GetCount(), 3u);
  EXPECT_TRUE(filter->Contains(lowLast));
  EXPECT_FALSE(filter->Insert(high));

  // A filter archive is the count followed by each 40-byte record as it is, with no type name per
  // record.
  ByteVector expected = Form().U32(3);
  for (const Record* record : {&lowLast, &lowFull, &high})
    expected.insert(expected.end(), record->begin(), record->end());
  EXPECT_EQ(Archived(filter.get()), expected);

  auto back = VexoPtr<CInfoDiscardFilterList>::Adopt(new CInfoDiscardFilterList());
  back->Insert(MakeRecord({{5, 5}}));  // replaced by the read
  EXPECT_EQ(ReadInto(back.get(), expected), VEXO_OK);
  EXPECT_EQ(back->GetRecords(), filter->GetRecords());
}

// CopyFrom must give the same archive bytes as the source, nested map included.
TEST(ContainerCopyTest, CopyFromGoesThroughTheArchiveForm) {
  auto inner = MapOf({{u"k", Text(u"v")}});
  auto list = ListOf({inner, UInt(3)});
  auto copy = VexoPtr<CVexoSerializableList>::Adopt(new CVexoSerializableList());
  copy->CopyFrom(list.get());
  EXPECT_EQ(Archived(copy.get()), Archived(list.get()));
  // An element is a copy, not the object that was added.
  VexoPtr<IVexoSerializable> first;
  ASSERT_EQ(copy->GetAt(0, first.Receive()), VEXO_OK);
  EXPECT_NE(first.get(), static_cast<IVexoSerializable*>(inner.get()));
}

// The type-name texts travel in every record and decide which type is made.
TEST(ContainerCopyTest, TypeNamesAreTheWireTexts) {
  EXPECT_EQ(std::u16string(ListOf({})->GetTypeName()), kListName);
  EXPECT_EQ(std::u16string(MapOf({})->GetTypeName()), kMapName);
  EXPECT_EQ(std::u16string(FilterOf({})->GetTypeName()), kFilterName);
}

// ---------------------------------------------------------------------------
// List operations

TEST(SerializableListTest, AddCopiesOnlyRegisteredTypes) {
  auto list = ListOf({UInt(1)});
  list->Add(MakeValue<CUnregisteredValue>().get());
  // Neither the unregistered value above nor null is added, which leaves one element.
  list->Add(nullptr);
  EXPECT_EQ(list->GetCount(), 1u);

  auto original = UInt(5);
  list->Add(original.get());
  VexoPtr<IVexoSerializable> added;
  ASSERT_EQ(list->GetAt(1, added.Receive()), VEXO_OK);
  // The stored element is a copy that holds the same value.
  EXPECT_NE(added.get(), original.get());
  EXPECT_EQ(SimpleValue<uint32_t>(added.get()), 5u);
}

TEST(SerializableListTest, IndexChecks) {
  auto list = ListOf({UInt(1), UInt(2), UInt(3)});
  // A marker pointer, never dereferenced, that shows a refused GetAt leaves out unchanged.
  IVexoSerializable* untouched = reinterpret_cast<IVexoSerializable*>(0x1);
  EXPECT_EQ(list->GetAt(3, &untouched), VEXO_E_INVALIDARG);
  EXPECT_EQ(untouched, reinterpret_cast<IVexoSerializable*>(0x1));
  EXPECT_EQ(list->GetAt(0, nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(list->RemoveAt(3), VEXO_E_INVALIDARG);

  // The element handed out is counted: it outlives its removal.
  VexoPtr<IVexoSerializable> second;
  ASSERT_EQ(list->GetAt(1, second.Receive()), VEXO_OK);
  // Removing index 1 shifts the later element down, so index 1 then holds 3.
  EXPECT_EQ(list->RemoveAt(1), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(second.get()), 2u);
  ASSERT_EQ(list->GetCount(), 2u);
  VexoPtr<IVexoSerializable> moved;
  ASSERT_EQ(list->GetAt(1, moved.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(moved.get()), 3u);

  list->Clear();
  EXPECT_EQ(list->GetCount(), 0u);
}

// ---------------------------------------------------------------------------
// Map keys and values

struct KeyFormCase {
  const char* name;
  std::function<VexoPtr<IVexoSerializable>()> makeKey;
  uint32_t storeCode;   // SetValue and GetValue
  std::u16string text;  // the text key, when storeCode is 0
  // Remove's code for a stored key; a key that was never stored expects failure.
  uint32_t removeCode;
};

TEST(SerializableMapTest, KeyFormsAndTheirCodes) {
  // Basic texts and basic numbers both become text keys, a number as "0x" and eight upper-case hex
  // digits: 0x1012011 gives "0x01012011". Binary and empty basics fail. A simple text stores but
  // cannot be removed, and any other key, or none, gives the no-interface code.
  const KeyFormCase cases[] = {
      // clang-format off
      {"basic text", [] { return BasicText(u"abc"); }, VEXO_OK, u"abc", VEXO_OK},
      {"basic number", [] { return BasicNumber(0x1012011); }, VEXO_OK, u"0x01012011", VEXO_OK},
      {"basic number, upper-case digits", [] { return BasicNumber(0xDEADBEEF); }, VEXO_OK, u"0xDEADBEEF", VEXO_OK},
      {"basic binary", [] { return Basic(CBasicSerializable::kTypeBinary, {1, 2}); }, VEXO_E_FAIL, u"", VEXO_E_FAIL},
      {"basic empty", [] { return MakeValue<CBasicSerializable>(); }, VEXO_E_FAIL, u"", VEXO_E_FAIL},
      {"simple text", [] { return Text(u"abc"); }, VEXO_OK, u"abc", VEXO_E_FAIL},
      {"simple number", [] { return UInt(1); }, VEXO_E_NOINTERFACE, u"", VEXO_E_FAIL},
      {"list", [] { return ListOf({}); }, VEXO_E_NOINTERFACE, u"", VEXO_E_FAIL},
      {"no key", [] { return VexoPtr<IVexoSerializable>(); }, VEXO_E_NOINTERFACE, u"", VEXO_E_FAIL},
      // clang-format on
  };
  for (const KeyFormCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
    auto key = c.makeKey();
    EXPECT_EQ(map->SetValue(key.get(), UInt(42).get()), c.storeCode);
    VexoPtr<IVexoSerializable> found;
    // GetValue answers OK for a stored key and otherwise the same code that SetValue gave.
    EXPECT_EQ(map->GetValue(key.get(), found.Receive()), Vexo::Succeeded(c.storeCode) ? VEXO_OK : c.storeCode);
    if (Vexo::Succeeded(c.storeCode)) {
      ASSERT_EQ(map->GetCount(), 1u);
      EXPECT_EQ(KeyAt(map.get(), 0), c.text);
      EXPECT_EQ(SimpleValue<uint32_t>(found.get()), 42u);
    } else {
      EXPECT_EQ(map->GetCount(), 0u);
    }
    EXPECT_EQ(map->Remove(key.get()), Vexo::Succeeded(c.storeCode) ? c.removeCode : VEXO_E_FAIL);
    // An entry survives only in the simple-text case, where storing succeeds and removal fails.
    EXPECT_EQ(map->GetCount(), Vexo::Succeeded(c.storeCode) && Vexo::Failed(c.removeCode) ? 1u : 0u);
  }
}

TEST(SerializableMapTest, NumberKeyIsFoundByItsTextInEveryForm) {
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  ASSERT_EQ(map->SetValue(BasicNumber(0x0400972C).get(), UInt(9).get()), VEXO_OK);
  EXPECT_EQ(KeyAt(map.get(), 0), u"0x0400972C");

  // The key is found by its text through a basic text, a simple text and GetMapValueForText. All
  // three hand out the one stored object, not copies.
  VexoPtr<IVexoSerializable> byBasic, bySimple, byHelper;
  EXPECT_EQ(map->GetValue(BasicText(u"0x0400972C").get(), byBasic.Receive()), VEXO_OK);
  EXPECT_EQ(map->GetValue(Text(u"0x0400972C").get(), bySimple.Receive()), VEXO_OK);
  EXPECT_EQ(GetMapValueForText(map.get(), u"0x0400972C", byHelper.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(byHelper.get()), 9u);
  EXPECT_EQ(byBasic.get(), byHelper.get());
  EXPECT_EQ(bySimple.get(), byHelper.get());

  VexoPtr<IVexoSerializable> missing;
  EXPECT_EQ(map->GetValue(BasicText(u"0x0400972c").get(), missing.Receive()), VEXO_E_FAIL);  // case matters
  EXPECT_EQ(GetMapValueForText(map.get(), u"0x0400972D", missing.Receive()), VEXO_E_FAIL);
  EXPECT_EQ(GetMapValueForText(map.get(), nullptr, missing.Receive()), VEXO_E_INVALIDARG);
  EXPECT_EQ(GetMapValueForText(nullptr, u"0x0400972C", missing.Receive()), VEXO_E_INVALIDARG);
  EXPECT_EQ(map->GetValue(BasicText(u"0x0400972C").get(), nullptr), VEXO_E_INVALIDARG);
  EXPECT_EQ(map->Remove(BasicText(u"0x0400972D").get()), VEXO_E_FAIL);
  EXPECT_EQ(map->Remove(BasicNumber(0x0400972C).get()), VEXO_OK);
  EXPECT_EQ(map->GetCount(), 0u);
}

TEST(SerializableMapTest, SecondSetValueReplacesAndReleasesTheFirstCopy) {
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  auto firstValue = UInt(1);
  ASSERT_EQ(map->SetValue(BasicText(u"k").get(), firstValue.get()), VEXO_OK);
  VexoPtr<IVexoSerializable> firstCopy;
  ASSERT_EQ(map->GetValue(BasicText(u"k").get(), firstCopy.Receive()), VEXO_OK);
  EXPECT_NE(firstCopy.get(), firstValue.get());
  auto* firstCounted = static_cast<CSimpleSerializable<uint32_t>*>(firstCopy.get());
  EXPECT_EQ(firstCounted->RefCountForTesting(), 2u);  // the map's and ours

  // A simple-text key with the same text replaces the entry. The count on the first copy falls
  // from 2 to 1, so the map released it while the test's holder keeps it alive.
  ASSERT_EQ(map->SetValue(Text(u"k").get(), UInt(2).get()), VEXO_OK);
  EXPECT_EQ(map->GetCount(), 1u);
  EXPECT_EQ(firstCounted->RefCountForTesting(), 1u);  // the map let go
  VexoPtr<IVexoSerializable> secondCopy;
  ASSERT_EQ(map->GetValue(BasicText(u"k").get(), secondCopy.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(secondCopy.get()), 2u);
}

// A SetValue that fails keeps the entry that was stored under the key.
TEST(SerializableMapTest, FailedSetValueKeepsTheStoredEntry) {
  auto map = MapOf({{u"k", UInt(1)}});
  // Neither an unregistered value nor a null one replaces the entry, and both report failure.
  EXPECT_EQ(map->SetValue(BasicText(u"k").get(), MakeValue<CUnregisteredValue>().get()), VEXO_E_FAIL);
  EXPECT_EQ(map->SetValue(BasicText(u"k").get(), nullptr), VEXO_E_FAIL);
  VexoPtr<IVexoSerializable> kept;
  ASSERT_EQ(map->GetValue(BasicText(u"k").get(), kept.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(kept.get()), 1u);
}

TEST(SerializableMapTest, GetMapValueAnswersTheValueCounted) {
  auto map = MapOf({{u"k", UInt(4)}});
  IVexoSerializable* out = nullptr;
  ASSERT_EQ(GetMapValue(map.get(), BasicText(u"k").get(), &out), VEXO_OK);
  auto held = VexoPtr<IVexoSerializable>::Adopt(out);
  EXPECT_EQ(static_cast<CSimpleSerializable<uint32_t>*>(out)->RefCountForTesting(), 2u);
  // A simple-number key gives the same no-interface code here as SetValue gives for it.
  EXPECT_EQ(GetMapValue(map.get(), UInt(1).get(), &out), VEXO_E_NOINTERFACE);
  EXPECT_EQ(GetMapValue(map.get(), BasicText(u"k").get(), nullptr), VEXO_E_INVALIDARG);
}

TEST(SerializableMapTest, DuplicateKeyInAnArchiveKeepsTheFirstEntry) {
  const ByteVector bytes = Form()
                               .U32(3)
                               .WideText(u"k")
                               .WideText(kUIntName)
                               .U32(1)
                               .WideText(u"k")
                               .WideText(kUIntName)
                               .U32(2)
                               .WideText(u"m")
                               .WideText(kUIntName)
                               .U32(3);
  // Three records are announced with "k" twice. The second "k" is skipped, the read still reports
  // OK, the map holds two entries, and "k" keeps the value 1.
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  EXPECT_EQ(ReadInto(map.get(), bytes), VEXO_OK);
  ASSERT_EQ(map->GetCount(), 2u);
  VexoPtr<IVexoSerializable> value;
  ASSERT_EQ(GetMapValueForText(map.get(), u"k", value.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(value.get()), 1u);
}

// A key with NUL units inside is the text before its first NUL, in every
// operation: found, listed and removed by that text, and colliding with an
// entry of that text read before it.
TEST(SerializableMapTest, KeyWithANulInsideAnArchiveIsCutAtTheNul) {
  const std::u16string inner(u"k\0x", 3);
  const std::u16string twoInner(u"n\0\0y", 4);
  const std::u16string collides(u"m\0z", 3);
  const ByteVector bytes = Form()
                               .U32(4)
                               .WideText(inner)
                               .WideText(kUIntName)
                               .U32(1)
                               .WideText(u"m")
                               .WideText(kUIntName)
                               .U32(2)
                               .WideText(collides)
                               .WideText(kUIntName)
                               .U32(3)
                               .WideText(twoInner)
                               .WideText(kUIntName)
                               .U32(4);
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  EXPECT_EQ(ReadInto(map.get(), bytes), VEXO_OK);
  // Four records give three entries, k, m and n, with values 1, 2 and 4; the value 3 of "m\0z" is
  // lost to the earlier "m".
  ASSERT_EQ(map->GetCount(), 3u);
  const std::pair<std::u16string, uint32_t> expected[] = {{u"k", 1}, {u"m", 2}, {u"n", 4}};
  for (uint32_t index = 0; index < 3; ++index) {
    const std::u16string key = KeyAt(map.get(), index);
    EXPECT_EQ(key, expected[index].first);
    VexoPtr<IVexoSerializable> value;
    ASSERT_EQ(GetMapValueForText(map.get(), key.c_str(), value.Receive()), VEXO_OK);
    EXPECT_EQ(SimpleValue<uint32_t>(value.get()), expected[index].second);
  }
  EXPECT_EQ(map->Remove(BasicText(u"k").get()), VEXO_OK);
  EXPECT_EQ(map->Remove(BasicText(u"n").get()), VEXO_OK);
  EXPECT_EQ(map->GetCount(), 1u);
  // Written back, every key is a plain text with its one NUL.
  EXPECT_EQ(Archived(map.get()), ByteVector(Form().U32(1).WideText(u"m").WideText(kUIntName).U32(2)));
}

// ---------------------------------------------------------------------------
// Interface discovery

struct QueryCase {
  const char* name;
  VexoIID id;
  uint32_t code;
};

// The serializable id with the lowest bit of its last word flipped, so a query must compare that
// word too.
constexpr VexoIID kAlmostSerializable = {IVexoSerializable::kIid.word0, IVexoSerializable::kIid.word1,
                                         IVexoSerializable::kIid.word2, IVexoSerializable::kIid.word3 ^ 1};

// Runs the cases on the object: an answered id hands out the object itself
// and raises its count by one; a refused id leaves out and count alone.
template <class Object>
void ExpectQueries(Object* object, std::initializer_list<QueryCase> cases) {
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts as a pointer to itself, so any write by a refused query is seen.
    void* sentinel = &sentinel;
    void* out = sentinel;
    const uint32_t before = object->RefCountForTesting();
    EXPECT_EQ(object->QueryInterface(c.id, &out), c.code);
    if (c.code == VEXO_OK) {
      EXPECT_EQ(out, static_cast<void*>(object));
      EXPECT_EQ(object->RefCountForTesting(), before + 1);
      // Release gives back the count the query added. A null out is then refused for an answered
      // id, while a refused id reports its own code even with a null out.
      object->Release();
      EXPECT_EQ(object->QueryInterface(c.id, nullptr), VEXO_E_INVALIDARG);
    } else {
      EXPECT_EQ(out, sentinel);
      EXPECT_EQ(object->RefCountForTesting(), before);
      EXPECT_EQ(object->QueryInterface(c.id, nullptr), c.code);
    }
  }
}

TEST(ContainerQueryTest, EachClassAnswersItsOwnIds) {
  auto list = ListOf({});
  ExpectQueries(list.get(), {{"serializable", IVexoSerializable::kIid, VEXO_OK},
                             {"list", IVexoSerializableList::kIid, VEXO_OK},
                             {"map", IVexoSerializableMap::kIid, VEXO_E_NOINTERFACE},
                             {"basic", IBasicVexoSerializable::kIid, VEXO_E_NOINTERFACE},
                             {"last word differs", kAlmostSerializable, VEXO_E_NOINTERFACE}});

  auto map = MapOf({});
  ExpectQueries(map.get(), {{"serializable", IVexoSerializable::kIid, VEXO_OK},
                            {"map", IVexoSerializableMap::kIid, VEXO_OK},
                            {"list", IVexoSerializableList::kIid, VEXO_E_NOINTERFACE}});

  auto filter = FilterOf({});
  ExpectQueries(filter.get(), {{"serializable", IVexoSerializable::kIid, VEXO_OK},
                               {"list", IVexoSerializableList::kIid, VEXO_E_NOINTERFACE},
                               {"map", IVexoSerializableMap::kIid, VEXO_E_NOINTERFACE}});

  // A reference buffer answers its buffer id but not the serializable one.
  const uint8_t bytes[] = {1, 2, 3};
  auto buffer = VexoPtr<CVexoReferenceBuffer>::Adopt(CVexoReferenceBuffer::Create(bytes, 3));
  ExpectQueries(buffer.get(), {{"buffer", IVexoBuffer::kIid, VEXO_OK},
                               {"serializable", IVexoSerializable::kIid, VEXO_E_NOINTERFACE}});
}

TEST(ContainerQueryTest, QueryOnNoObjectNullsOut) {
  void* out = &out;
  // On a null object, asking for the list's own id nulls out with the null-object code. The map
  // type, which lacks the list id, answers no-interface and leaves out alone, so the id is judged
  // before the missing object.
  EXPECT_EQ(Vexo::QueryInterfaceOf<CVexoSerializableList>(nullptr, IVexoSerializableList::kIid, &out),
            VEXO_E_NULL_OBJECT);
  EXPECT_EQ(out, nullptr);
  out = &out;
  EXPECT_EQ(Vexo::QueryInterfaceOf<CVexoSerializableMap>(nullptr, IVexoSerializableList::kIid, &out),
            VEXO_E_NOINTERFACE);
  EXPECT_EQ(out, &out);
}

TEST(ContainerQueryTest, InPlaceContainersSurviveCalleeReferences) {
  VexoInterfaceInPlace<CVexoSerializableList> list;
  list.Add(UInt(1).get());
  IVexoSerializable* held = nullptr;
  ASSERT_EQ(list.QueryInterface(IVexoSerializable::kIid, reinterpret_cast<void**>(&held)), VEXO_OK);
  // The query added one reference, so releasing it leaves 1.
  EXPECT_EQ(held->Release(), 1u);
  EXPECT_EQ(list.Release(), 0u);  // never freed by Release
  // The object is still usable after Release answered 0.
  EXPECT_EQ(list.GetCount(), 1u);
}

// ---------------------------------------------------------------------------
// Cut, crafted and hostile archives

// A container archive and the offsets at which each of its elements ends.
struct CutCase {
  const char* name;
  ByteVector bytes;
  // Offsets, ascending and in bytes, at which each element ends; the last must equal the archive
  // size.
  std::vector<size_t> elementEnds;
  // Makes the empty container that each prefix is read into.
  std::function<VexoPtr<IVexoSerializable>()> makeEmpty;
};

// Every proper prefix reads without harm, ends with status 0x80000000 and
// keeps exactly the elements that arrived whole: written back, they give the
// original bytes up to the end of the last of them.
void ExpectEveryPrefixReadsCleanly(const CutCase& c) {
  SCOPED_TRACE(c.name);
  ASSERT_EQ(c.elementEnds.back(), c.bytes.size());
  // Lengths run from 0 up to the full size, and only the full length must read with OK.
  for (size_t length = 0; length <= c.bytes.size(); ++length) {
    SCOPED_TRACE(length);
    auto container = c.makeEmpty();
    const ByteVector prefix(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(length));
    const uint32_t status = ReadInto(container.get(), prefix);
    // whole counts the elements whose end lies within the prefix. For the filter list at length
    // 90, the ends 44 and 84 lie within it, so whole is 2.
    uint32_t whole = 0;
    while (whole < c.elementEnds.size() && c.elementEnds[whole] <= length) ++whole;

    EXPECT_EQ(status, length == c.bytes.size() ? VEXO_OK : VEXO_E_FAIL);
    const ByteVector back = Archived(container.get());
    ByteVector expected = Form().U32(whole);
    // The rewrite is count whole followed by the original bytes from offset 4 to the end of the
    // last whole element, or up to 4 when none is whole; at length 90 that is bytes 4 to 84.
    // Prefixes shorter than 4 expect count 0.
    const size_t keptEnd = whole == 0 ? 4 : c.elementEnds[whole - 1];
    expected.insert(expected.end(), c.bytes.begin() + 4, c.bytes.begin() + static_cast<ptrdiff_t>(keptEnd));
    ASSERT_EQ(back, expected);
  }
}

TEST(ContainerReadTest, EveryPrefixOfAnArchiveReadsCleanly) {
  auto filterOfTwo = FilterOf({MakeRecord({{0, 1}}), MakeRecord({{0, 2}})});
  const std::vector<VexoPtr<IVexoSerializable>> listValues = {
      UInt(7),
      Text(u"text"),
      Basic(CBasicSerializable::kTypeBinary, ByteVector(12, 0xAB)),
      MapOf({{u"a", UInt(1)}, {u"b", ListOf({UInt(2), Text(u"")})}}),
      filterOfTwo,
      ListOf({BasicNumber(3)}),
  };
  std::vector<size_t> listEnds;
  // A list of the first i values has the same 4-byte count header, so its archive length is where
  // the ith element ends in the full list.
  for (size_t i = 1; i <= listValues.size(); ++i) {
    const std::vector<VexoPtr<IVexoSerializable>> first(listValues.begin(),
                                                        listValues.begin() + static_cast<ptrdiff_t>(i));
    listEnds.push_back(Archived(ListOf(first).get()).size());
  }

  const Entries mapEntries = {
      {u"a", Text(u"first")},
      {u"b", ListOf({UInt(1), UInt(2)})},
      {u"c", BasicText(u"third")},
  };
  std::vector<size_t> mapEnds;
  // The same prefix measure gives the end of each map entry.
  for (size_t i = 1; i <= mapEntries.size(); ++i) {
    const Entries first(mapEntries.begin(), mapEntries.begin() + static_cast<ptrdiff_t>(i));
    mapEnds.push_back(Archived(MapOf(first).get()).size());
  }

  // The filter offsets are 4 count bytes plus 40 per record: 44, 84 and 124.
  const CutCase cases[] = {
      {"list", Archived(ListOf(listValues).get()), listEnds, [] { return VexoPtr<IVexoSerializable>(ListOf({})); }},
      {"map", Archived(MapOf(mapEntries).get()), mapEnds, [] { return VexoPtr<IVexoSerializable>(MapOf({})); }},
      {"filter list",
       Archived(FilterOf({MakeRecord({{0, 1}}), MakeRecord({{0, 2}}), MakeRecord({{0, 3}})}).get()),
       {44, 84, 124},
       [] { return VexoPtr<IVexoSerializable>(FilterOf({})); }},
  };
  for (const CutCase& c : cases) ExpectEveryPrefixReadsCleanly(c);
}

TEST(ContainerReadTest, UnknownTypeStopsTheListAndIsNotKept) {
  const ByteVector bytes =
      Form().U32(3).WideText(kUIntName).U32(1).WideText(u"class CNoSuchValue *").U32(0).WideText(kUIntName).U32(3);
  // The second record names an unknown type. The read fails, keeps the first element and never
  // reaches the third.
  auto list = ListOf({});
  EXPECT_EQ(ReadInto(list.get(), bytes), VEXO_E_FAIL);
  ASSERT_EQ(list->GetCount(), 1u);
  VexoPtr<IVexoSerializable> first;
  ASSERT_EQ(list->GetAt(0, first.Receive()), VEXO_OK);
  EXPECT_EQ(SimpleValue<uint32_t>(first.get()), 1u);
  // What the list keeps writes a consistent archive again.
  EXPECT_EQ(Archived(list.get()), ByteVector(Form().U32(1).WideText(kUIntName).U32(1)));
}

// Announced counts far beyond the bytes present size nothing: each reader
// keeps the one element that is there and stops at the missing second.
TEST(ContainerReadTest, HugeAnnouncedCountsAllocateNothingBig) {
  const Record record = MakeRecord({{0, 9}});
  ByteVector filterBytes = Form().U32(0xFFFFFFFF);
  filterBytes.insert(filterBytes.end(), record.begin(), record.end());
  const struct {
    const char* name;
    ByteVector bytes;
    std::function<VexoPtr<IVexoSerializable>()> makeEmpty;
  } cases[] = {
      {"list", Form().U32(0xFFFFFFFF).WideText(kUIntName).U32(1),
       [] { return VexoPtr<IVexoSerializable>(ListOf({})); }},
      {"list past the length-error limit", Form().U32(0x40000000).WideText(kUIntName).U32(1),
       [] { return VexoPtr<IVexoSerializable>(ListOf({})); }},
      {"map", Form().U32(0xFFFFFFFF).WideText(u"k").WideText(kUIntName).U32(1),
       [] { return VexoPtr<IVexoSerializable>(MapOf({})); }},
      {"filter list", filterBytes, [] { return VexoPtr<IVexoSerializable>(FilterOf({})); }},
  };
  {
    LargestAllocationProbe probe;  // the probe itself sees a large block
    const std::vector<uint8_t> block(100000);
    // Checked only when the probe works: a 100000-byte block must register, or the size limit
    // below would pass without having seen anything.
    if (probe.Available()) {
      EXPECT_GE(probe.Largest(), block.size());
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto container = c.makeEmpty();
    CVexoArchiveStream archive;
    FillForReading(archive, c.bytes);
    size_t largest = 0;
    bool probed = false;
    {
      // The probe covers only Deserialize, not the stream setup or the rewrite.
      LargestAllocationProbe probe;
      container->Deserialize(&archive);
      largest = probe.Largest();
      probed = probe.Available();
    }
    EXPECT_EQ(archive.m_status, VEXO_E_FAIL);
    // Each archive announces more elements than it holds but holds exactly one, so the expected
    // rewrite is the same bytes with the count set to 1.
    ByteVector expected = c.bytes;
    Vexo::StoreU32(expected.data(), 1);
    EXPECT_EQ(Archived(container.get()), expected);
    if (probed) {
      // No block reaches 4096 bytes, so no reader reserved space from the announced count.
      EXPECT_LT(largest, 4096u);
    }
  }
}

// A stream that nests containers without end is refused at a fixed depth
// instead of running the reader off its stack.
TEST(ContainerReadTest, DeeplyNestedContainersFailCleanly) {
  // Lists in lists: [count 1][list record] repeated, then an empty list.
  const auto lists = [](size_t depth) {
    // Each level is count 1 followed by the list type name, so the next record is another list.
    // After depth levels, an empty list with count 0 ends it.
    ByteVector bytes;
    const ByteVector level = Form().U32(1).WideText(kListName);
    for (size_t i = 0; i < depth; ++i) bytes.insert(bytes.end(), level.begin(), level.end());
    const ByteVector innermost = Form().U32(0);
    bytes.insert(bytes.end(), innermost.begin(), innermost.end());
    return bytes;
  };
  auto shallow = ListOf({});
  const ByteVector shallowBytes = lists(20);
  // Twenty levels are within the limit: the read succeeds and rewrites the same bytes.
  EXPECT_EQ(ReadInto(shallow.get(), shallowBytes), VEXO_OK);
  EXPECT_EQ(Archived(shallow.get()), shallowBytes);

  auto deep = ListOf({});
  // 100000 levels fail, and the outer list keeps no element.
  EXPECT_EQ(ReadInto(deep.get(), lists(100000)), VEXO_E_FAIL);
  EXPECT_EQ(deep->GetCount(), 0u);
}

}  // namespace
