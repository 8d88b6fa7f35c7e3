// Named values of a serializable map: basic form, bytes, texts and the
// "InfoDiscard" record, with the statuses of the wrong cases.
#include "controller/util/common/named_values.h"

#include <gtest/gtest.h>

#include <vector>

#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/vexo_ptr.h"

namespace {

using namespace Vexo::Controller;

// Each test gets its own empty map in m_map, so values put by one test never reach another.
class NamedValuesTest : public ::testing::Test {
 protected:
  NamedValuesTest() : m_map(VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap())) {}

  // Stores the bytes under the name with the given type tag. An ASSERT inside a void helper only
  // leaves the helper, so a failed store shows up here and the test goes on.
  void Put(const char16_t* name, uint32_t type, const std::vector<uint8_t>& bytes) {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    auto value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable());
    value->SetValue(type, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(m_map->SetValue(key.get(), value.get()), 0u);
  }
  // Stores a text value; InfoDiscardRecord uses it to check that a text value under a binary name
  // gives kNamedValueWrongType.
  void PutText(const char16_t* name, const char16_t* text) {
    auto key = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(name));
    auto value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable(text));
    ASSERT_EQ(m_map->SetValue(key.get(), value.get()), 0u);
  }

  VexoPtr<CVexoSerializableMap> m_map;
};

// With an 8-byte buffer and a 5-byte blob the copy succeeds and size keeps the caller's 8. With
// room for 4 the call reports kNamedValueTooSmall and sets size to the 5 bytes needed. A null
// buffer counts as having no room even when size says 100.
TEST_F(NamedValuesTest, BuffersAndTexts) {
  Put(u"Blob", CBasicSerializable::kTypeBinary, {1, 2, 3, 4, 5});
  PutText(u"Path", u"C:\\a.exe");

  uint8_t buffer[8] = {};
  uint32_t size = sizeof(buffer);
  EXPECT_EQ(QueryNamedBuffer(m_map.get(), u"Blob", buffer, &size), 0u);
  EXPECT_EQ(size, sizeof(buffer)) << "left as given";
  EXPECT_EQ(buffer[4], 5);

  size = 4;
  EXPECT_EQ(QueryNamedBuffer(m_map.get(), u"Blob", buffer, &size), kNamedValueTooSmall);
  EXPECT_EQ(size, 5u);
  size = 100;
  EXPECT_EQ(QueryNamedBuffer(m_map.get(), u"Blob", nullptr, &size), kNamedValueTooSmall);
  EXPECT_EQ(size, 5u);

  std::u16string text;
  EXPECT_EQ(QueryNamedString(m_map.get(), u"Path", &text), 0u);
  EXPECT_EQ(text, u"C:\\a.exe");
  EXPECT_EQ(QueryNamedString(m_map.get(), u"Blob", &text), kNamedValueWrongType);

  // A missing name passes the map's status through.
  size = 8;
  EXPECT_NE(QueryNamedBuffer(m_map.get(), u"Missing", buffer, &size), 0u);
  EXPECT_NE(QueryNamedString(m_map.get(), u"Missing", &text), 0u);
}

// The record is filled with 0xEE first so that the zeroed tail is visible. A 24-byte blob lands in
// bytes 0 to 23 and byte 24 onward is cleared. A second Put under the same name replaces the
// value: 41 bytes do not fit, so the call reports kNamedValueTooSmall and the record keeps the
// 0x11 bytes from the first copy.
TEST_F(NamedValuesTest, InfoDiscardRecord) {
  std::array<uint8_t, kInfoDiscardRecordSize> record{};
  record.fill(0xEE);
  Put(u"InfoDiscard", CBasicSerializable::kTypeBinary, std::vector<uint8_t>(24, 0x11));
  EXPECT_EQ(QueryInfoDiscardBlob(m_map.get(), &record), 0u);
  EXPECT_EQ(record[23], 0x11);
  EXPECT_EQ(record[24], 0) << "the rest is zero";

  Put(u"InfoDiscard", CBasicSerializable::kTypeBinary, std::vector<uint8_t>(41, 0x22));
  EXPECT_EQ(QueryInfoDiscardBlob(m_map.get(), &record), kNamedValueTooSmall);
  EXPECT_EQ(record[0], 0x11) << "nothing copied";

  PutText(u"InfoDiscard", u"text");
  EXPECT_EQ(QueryInfoDiscardBlob(m_map.get(), &record), kNamedValueWrongType);
}

}  // namespace
