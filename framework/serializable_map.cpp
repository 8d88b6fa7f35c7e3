#include "framework/serializable_map.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <string_view>

#include "framework/basic_serializable.h"
#include "framework/byte_order.h"
#include "framework/container_archive.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_archive.h"
#include "framework/vexo_factory.h"

namespace {

// The forms a key object can take.
enum class KeyForm {
  // clang-format off
  kBasicText,    // CBasicSerializable of type 5
  kBasicNumber,  // CBasicSerializable of type 7
  kBasicOther,   // CBasicSerializable of any other type
  kSimpleText,   // CSimpleSerializable<std::u16string>, known by its type-name text
  kOther,        // anything else, or no object
  // clang-format on
};

// What each key form answers: 0 when it makes a key. storeCode is the answer
// of SetValue and GetValue, removeCode that of Remove.
struct KeyFormRow {
  KeyForm form;
  uint32_t storeCode;
  uint32_t removeCode;
};

// clang-format off
constexpr KeyFormRow kKeyForms[] = {
    {KeyForm::kBasicText,   VEXO_OK,            VEXO_OK},
    {KeyForm::kBasicNumber, VEXO_OK,            VEXO_OK},
    {KeyForm::kBasicOther,  VEXO_E_FAIL,        VEXO_E_FAIL},
    {KeyForm::kSimpleText,  VEXO_OK,            VEXO_E_FAIL},
    {KeyForm::kOther,       VEXO_E_NOINTERFACE, VEXO_E_FAIL},
};
// clang-format on

const KeyFormRow& RowOf(KeyForm form) {
  return *std::find_if(std::begin(kKeyForms), std::end(kKeyForms),
                       [form](const KeyFormRow& row) { return row.form == form; });
}

// The text in a block of UTF-16 units, up to its first NUL and never past
// the block's size in bytes.
std::u16string TextFromUnits(const void* data, uint32_t sizeInBytes) {
  if (data == nullptr) return {};
  std::u16string text(sizeInBytes / sizeof(char16_t), u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * sizeof(char16_t));
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  return text;
}

// "0x" and eight upper-case hexadecimal digits, most significant first.
std::u16string NumberKeyText(uint32_t number) {
  static constexpr char16_t kDigits[] = u"0123456789ABCDEF";
  std::u16string text = u"0x";
  for (int shift = 28; shift >= 0; shift -= 4) text.push_back(kDigits[(number >> shift) & 0xF]);
  return text;
}

// Works out the form of a key object and, for a usable one, its text key.
KeyForm ReadKey(IVexoSerializable* key, std::u16string& text) {
  if (key == nullptr) return KeyForm::kOther;

  VexoPtr<IBasicVexoSerializable> basic;
  if (Vexo::Succeeded(basic.QueryFrom(key)) && basic) {
    switch (basic->GetType()) {
      case CBasicSerializable::kTypeText:
        text = TextFromUnits(basic->GetData(), basic->GetSize());
        return KeyForm::kBasicText;
      case CBasicSerializable::kTypeNumber: {
        uint8_t bytes[4] = {};  // a number shorter than 4 bytes reads as zero-extended
        const uint8_t* data = basic->GetData();
        if (data != nullptr) std::memcpy(bytes, data, std::min<uint32_t>(basic->GetSize(), 4));
        text = NumberKeyText(Vexo::LoadU32(bytes));
        return KeyForm::kBasicNumber;
      }
      default:
        return KeyForm::kBasicOther;
    }
  }

  const char16_t* typeName = key->GetTypeName();
  if (typeName != nullptr && std::u16string_view(typeName) == CSimpleSerializable<std::u16string>::kTypeName) {
    // The simple view is not counted: it lives as long as the key object.
    ISimpleSerializable* view = nullptr;
    if (Vexo::Succeeded(key->QueryInterface(ISimpleSerializable::kIid, reinterpret_cast<void**>(&view))) &&
        view != nullptr) {
      text = TextFromUnits(view->GetValueData(), view->GetValueSize());
      return KeyForm::kSimpleText;
    }
  }
  return KeyForm::kOther;
}

}  // namespace

IVexoSerializable* CVexoSerializableMap::Create() { return new CVexoSerializableMap(); }

void CVexoSerializableMap::Clear() { m_entries.clear(); }

uint32_t CVexoSerializableMap::GetKeyAt(uint32_t index, CBasicSerializable** out) {
  if (out == nullptr || index >= m_entries.size()) return VEXO_E_INVALIDARG;
  const std::u16string& key = std::next(m_entries.begin(), index)->first;
  auto* text = new CBasicSerializable();
  text->SetValue(CBasicSerializable::kTypeText, key.c_str(),
                 static_cast<uint32_t>((key.size() + 1) * sizeof(char16_t)));
  *out = text;
  return VEXO_OK;
}

uint32_t CVexoSerializableMap::SetValue(IVexoSerializable* key, IVexoSerializable* value) {
  // The entry already stored under the key is replaced only once the new copy
  // exists, so a failed call loses nothing.
  if (value == nullptr) return VEXO_E_FAIL;
  const VexoCreator creator = CVexoFactory::Instance().Lookup(value->GetTypeName());
  if (creator == nullptr) return VEXO_E_FAIL;
  auto copy = VexoPtr<IVexoSerializable>::Adopt(creator());
  if (!copy) return VEXO_E_FAIL;
  copy->CopyFrom(value);

  std::u16string text;
  const uint32_t code = RowOf(ReadKey(key, text)).storeCode;
  if (Vexo::Failed(code)) return code;
  m_entries.insert_or_assign(std::move(text), std::move(copy));
  return VEXO_OK;
}

uint32_t CVexoSerializableMap::GetValue(IVexoSerializable* key, IVexoSerializable** out) {
  if (out == nullptr) return VEXO_E_INVALIDARG;
  std::u16string text;
  const uint32_t code = RowOf(ReadKey(key, text)).storeCode;
  if (Vexo::Failed(code)) return code;
  const auto found = m_entries.find(text);
  if (found == m_entries.end()) return VEXO_E_FAIL;
  *out = VexoPtr<IVexoSerializable>(found->second).Detach();
  return VEXO_OK;
}

uint32_t CVexoSerializableMap::Remove(IVexoSerializable* key) {
  std::u16string text;
  const uint32_t code = RowOf(ReadKey(key, text)).removeCode;
  if (Vexo::Failed(code)) return code;
  return m_entries.erase(text) != 0 ? VEXO_OK : VEXO_E_FAIL;
}

uint32_t CVexoSerializableMap::Serialize(IVexoArchive* archive) {
  const uint32_t moved = Vexo::WriteCountToArchive(archive, GetCount());
  for (const auto& [key, value] : m_entries) {
    WriteTextToArchive(archive, key);
    WriteObjectToArchive(archive, value.get());
  }
  return moved;
}

uint32_t CVexoSerializableMap::Deserialize(IVexoArchive* archive) {
  uint32_t count = 0;
  const uint32_t moved = Vexo::ReadCountFromArchive(archive, count);
  m_entries.clear();
  Vexo::ArchiveNestingGuard nesting;
  if (!nesting.Allowed()) {
    archive->m_status = VEXO_E_FAIL;
    return moved;
  }
  // A map reserves nothing, so the count only bounds the loop; every entry
  // must arrive completely before it is kept.
  try {
    for (uint32_t read = 0; read < count && Vexo::Succeeded(archive->m_status); ++read) {
      std::u16string key;
      ReadTextFromArchive(archive, key);
      if (Vexo::Failed(archive->m_status)) break;
      // A key is a text up to its NUL, as every key object gives it: a NUL
      // unit inside a stored key ends it, so that the entry can be found and
      // removed by the key that GetKeyAt hands out.
      key.resize(std::char_traits<char16_t>::length(key.c_str()));
      VexoPtr<IVexoSerializable> value;
      ReadObjectFromArchive(archive, value.Receive());
      if (Vexo::Failed(archive->m_status)) break;
      // The first entry under a key stays; a later value is released unused.
      m_entries.try_emplace(std::move(key), std::move(value));
    }
  } catch (const std::exception&) {
    archive->m_status = VEXO_E_FAIL;  // out of memory: keep what was read
  }
  return moved;
}

uint32_t GetMapValue(IVexoSerializableMap* map, IVexoSerializable* key, IVexoSerializable** out) {
  if (map == nullptr || out == nullptr) return VEXO_E_INVALIDARG;
  VexoPtr<IVexoSerializable> found;
  const uint32_t code = map->GetValue(key, found.Receive());
  if (Vexo::Failed(code)) return code;
  if (!found) {  // QueryInterface on no object
    *out = nullptr;
    return VEXO_E_NULL_OBJECT;
  }
  return found->QueryInterface(IVexoSerializable::kIid, reinterpret_cast<void**>(out));
}

uint32_t GetMapValueForText(IVexoSerializableMap* map, const char16_t* text, IVexoSerializable** out) {
  if (map == nullptr || text == nullptr) return VEXO_E_INVALIDARG;
  VexoInterfaceInPlace<CBasicSerializable> key(text);
  return GetMapValue(map, key.AsInterface(), out);
}
