/*
 * Turns typed configuration reads into calls on an IConfigurable and plain results. The query
 * readers go through QueryFirstValue, which runs QueryItems into a QueryResults list that releases
 * every result when it goes, and takes only the first result's value. The get readers go through
 * GetScalarValue, which lets GetItem fill an in-place value. The helpers bound to the
 * configuration manager reach it through one atomic view pointer, published with a release store
 * and read with an acquire load, and they act only when that view says it is ready.
 */
#include "managers/config_access.h"

#include <atomic>
#include <utility>

#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/serializable_readers.h"
#include "framework/simple_serializable.h"
#include "framework/simple_serializable_list.h"
#include "framework/vexo_ptr.h"

namespace {

// The item that IsConfigTextItemSetCached reads; it is named only by its id.
constexpr uint32_t kItemConfigText01018009 = 0x01018009;

// Read without a lock: the release store in SetConfigManagerView pairs with the acquire load in
// ConfigManagerView, so a reader that sees the pointer also sees what was written before it was
// published.
std::atomic<IConfigManagerView*> g_configManagerView{nullptr};

// The in-place result list of one query. Every result the store appended is
// released when the list goes, whatever the store answered.
class QueryResults {
 public:
  QueryResults() = default;
  QueryResults(const QueryResults&) = delete;
  QueryResults& operator=(const QueryResults&) = delete;
  // Null entries are skipped rather than released, and the iterator the list hands out is freed
  // with ReleaseListIterator after the walk.
  ~QueryResults() {
    IList<IConfigResult*>::IListIterator* it = m_list.FromHead();
    for (; !it->IsEnd(); it->Next()) {
      if (IConfigResult* result = *it->Value()) result->Release();
    }
    ReleaseListIterator(&it);
  }

  ConfigResultList* List() { return &m_list; }

  // The first result, or null when the list is empty or its first entry is.
  IConfigResult* First() {
    IConfigResult** first = m_list.Front();
    return first != nullptr ? *first : nullptr;
  }

 private:
  Vexo::ListInPlace<IConfigResult*> m_list;
};

// Runs QueryItems and hands the first result's value to `take` when the
// result's status is not negative. Answers the store's code when it fails or
// answers no result, else the first result's status.
template <class Take>
uint32_t QueryFirstValue(IConfigurable* cfg, int32_t scope, uint32_t item, VexoCreator creator, Take take) {
  // Checked before anything is built, so a null configurable answers VEXO_E_NOT_READY and never
  // calls take.
  if (cfg == nullptr) return VEXO_E_NOT_READY;
  QueryResults results;
  uint32_t code = cfg->QueryItems(scope, item, creator, results.List());
  // A failing QueryItems code returns here untouched. A succeeding one with no result falls
  // through and is answered as is, so the caller gets success with its out value unchanged.
  if (Vexo::Failed(code)) return code;
  if (IConfigResult* first = results.First()) {
    // The signed status is reinterpreted as a u32 code, so a negative status is a failing code and
    // take is skipped.
    code = static_cast<uint32_t>(first->m_status);
    if (Vexo::Succeeded(code)) take(first->m_value);
  }
  return code;
}

// Copies the source into a fresh in-place value (0 when the source is of
// another type) and answers its content.
template <class T>
T CopyIntoFresh(IVexoSerializable* source) {
  // Starting from T{} means that a source of another type, which CopyFrom leaves untaken, reads as
  // 0.
  VexoInterfaceInPlace<CSimpleSerializable<T>> value{T{}};
  value.CopyFrom(source);
  return value.GetValue();
}

template <class T>
uint32_t GetScalarValue(IConfigurable* cfg, int32_t scope, uint32_t item, T* out) {
  if (cfg == nullptr) return VEXO_E_NOT_READY;
  VexoInterfaceInPlace<CSimpleSerializable<T>> value{T{}};
  const uint32_t code = cfg->GetItem(scope, item, value.AsInterface());
  // out is written only on a succeeding code; a failing GetItem leaves it as the caller had it.
  if (Vexo::Succeeded(code) && out != nullptr) *out = value.GetValue();
  return code;
}

}  // namespace

namespace Vexo {

IConfigManagerView* ConfigManagerView() { return g_configManagerView.load(std::memory_order_acquire); }

void SetConfigManagerView(IConfigManagerView* view) { g_configManagerView.store(view, std::memory_order_release); }

// Folds both conditions into one null check: a published manager that is not yet ready counts as
// none.
IConfigManagerView* ReadyConfigManagerView() {
  IConfigManagerView* manager = ConfigManagerView();
  return manager != nullptr && manager->IsReady() ? manager : nullptr;
}

}  // namespace Vexo

uint32_t GetConfigString(IConfigurable* cfg, int32_t scope, uint32_t item, std::u16string* out) {
  return QueryFirstValue(cfg, scope, item, &CSimpleSerializable<std::u16string>::Create,
                         [out](IVexoSerializable* value) { ReadWideStringFromSerializable(value, out); });
}

uint32_t GetConfigBool(IConfigurable* cfg, int32_t scope, uint32_t item, bool* out) {
  return QueryFirstValue(cfg, scope, item, &CSimpleSerializable<bool>::Create,
                         [out](IVexoSerializable* value) { ReadBoolFromSerializable(value, out); });
}

// Copied through a fresh u32 rather than read in place, so a value of another type gives 0 and a
// null out is skipped.
uint32_t GetConfigUInt(IConfigurable* cfg, int32_t scope, uint32_t item, uint32_t* out) {
  return QueryFirstValue(cfg, scope, item, &CSimpleSerializable<uint32_t>::Create, [out](IVexoSerializable* value) {
    if (out != nullptr) *out = CopyIntoFresh<uint32_t>(value);
  });
}

uint32_t GetConfigInt64(IConfigurable* cfg, uint32_t item, int64_t* out) {
  return QueryFirstValue(cfg, 0, item, &CSimpleSerializable<int64_t>::Create, [out](IVexoSerializable* value) {
    if (out != nullptr) *out = CopyIntoFresh<int64_t>(value);
  });
}

uint32_t GetConfigUInt64(IConfigurable* cfg, uint32_t item, uint64_t* out) {
  return QueryFirstValue(cfg, 0, item, &CSimpleSerializable<uint64_t>::Create,
                         [out](IVexoSerializable* value) { ReadUInt64FromSerializable(value, out); });
}

uint32_t GetConfigStringList(IConfigurable* cfg, int32_t scope, uint32_t item, std::vector<std::u16string>* out) {
  return QueryFirstValue(cfg, scope, item, &CSimpleSerializableList<std::u16string>::Create,
                         [out](IVexoSerializable* value) {
                           // A fresh, empty list: a value of another type leaves it empty.
                           VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> list;
                           list.CopyFrom(value);
                           if (out != nullptr) *out = list.GetValues();
                         });
}

uint32_t GetConfigObject(IConfigurable* cfg, int32_t scope, uint32_t item, VexoCreator creator,
                         IVexoSerializable* value, bool* taken) {
  // Cleared before any check, so *taken is false on every early return, including a null value or
  // a null configurable.
  if (taken != nullptr) *taken = false;
  // A null target answers VEXO_E_INVALIDARG without querying the store.
  if (value == nullptr) return VEXO_E_INVALIDARG;
  return QueryFirstValue(cfg, scope, item, creator, [value, taken](IVexoSerializable* answer) {
    value->CopyFrom(answer);
    if (taken != nullptr) *taken = true;
  });
}

uint32_t GetConfigBoolValue(IConfigurable* cfg, int32_t scope, uint32_t item, bool* out) {
  return GetScalarValue(cfg, scope, item, out);
}

uint32_t GetConfigStringValue(IConfigurable* cfg, uint32_t item, std::u16string* out) {
  return GetScalarValue(cfg, 0, item, out);
}

uint32_t GetConfigUIntValue(IConfigurable* cfg, uint32_t item, uint32_t* out) {
  return GetScalarValue(cfg, 0, item, out);
}

uint32_t GetConfigStringListValue(IConfigurable* cfg, uint32_t item, std::vector<std::u16string>* out) {
  if (cfg == nullptr) return VEXO_E_NOT_READY;
  VexoInterfaceInPlace<CSimpleSerializableList<std::u16string>> value;
  const uint32_t code = cfg->GetItem(0, item, value.AsInterface());
  if (Vexo::Succeeded(code) && out != nullptr) *out = value.GetValues();
  return code;
}

bool GetConfigBoolOr(uint32_t item, bool defaultValue) {
  IConfigManagerView* manager = Vexo::ReadyConfigManagerView();
  if (manager == nullptr) return defaultValue;
  bool value = false;
  // The cache is tried only for items the manager keeps. A kept item that is not a Bool row makes
  // GetCachedBool fail, and the read falls through to the store. For example, 0x0400905B is kept
  // as a u32, so a bool read of it goes to the store.
  if (manager->KeepsInCache(item) && Vexo::Succeeded(manager->GetCachedBool(item, &value))) return value;
  // Reset before the store read so that a read that succeeds without a result answers false, not
  // the default.
  value = false;
  // Only a failing code brings the default, and a negative status of the first result counts as
  // failing.
  if (Vexo::Failed(GetConfigBool(manager->Store(), 0, item, &value))) return defaultValue;
  return value;
}

std::u16string GetConfigStringOr(IConfigurable* cfg, uint32_t item, const std::u16string& defaultValue) {
  std::u16string text;
  if (Vexo::Failed(GetConfigString(cfg, 0, item, &text))) return defaultValue;
  return text;
}

uint32_t SetConfigUInt(int32_t scope, uint32_t item, uint32_t value) {
  IConfigManagerView* manager = Vexo::ReadyConfigManagerView();
  // Both the manager and its store must exist; nothing is allocated before that check.
  if (manager == nullptr || manager->Store() == nullptr) return VEXO_E_NOT_READY;
  auto object = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(value));
  return manager->Store()->SetItem(0, scope, item, object.get(), 0);
}

uint32_t GetMapText(IVexoSerializableMap* map, const char16_t* key, std::u16string* out) {
  VexoPtr<IVexoSerializable> value;
  const uint32_t code = GetMapValueForText(map, key, value.Receive());
  // A missing key or a failing lookup passes the map's code through.
  if (Vexo::Failed(code)) return code;

  VexoPtr<IBasicVexoSerializable> basic;
  if (Vexo::Succeeded(basic.QueryFrom(value.get()))) {
    // A basic value must be of the text type. A basic value of any other type answers VEXO_E_FAIL
    // without trying the simple-text path.
    if (out == nullptr || basic->GetType() != CBasicSerializable::kTypeText) return VEXO_E_FAIL;
    // The text up to its NUL, never past the value's bytes.
    const uint8_t* bytes = basic->GetData();
    // Two bytes make one unit, low byte first, and an odd trailing byte is dropped. For example, a
    // 7-byte value gives 3 units, and a NUL in the second unit leaves text of one unit.
    const uint32_t units = basic->GetSize() / 2;
    std::u16string text;
    for (uint32_t index = 0; index < units; ++index) {
      const auto unit = static_cast<char16_t>(bytes[2 * index] | (bytes[2 * index + 1] << 8));
      if (unit == u'\0') break;
      text.push_back(unit);
    }
    *out = std::move(text);
    return VEXO_OK;
  }

  // A value that is not basic is matched by the simple text type's name instead.
  if (value != nullptr && std::u16string_view(value->GetTypeName()) ==
                              std::u16string_view(CSimpleSerializable<std::u16string>::kTypeName)) {
    if (out == nullptr) return VEXO_E_FAIL;
    ReadWideStringFromSerializable(value.get(), out);
    return VEXO_OK;
  }
  return VEXO_E_FAIL;
}

bool IsConfigTextItemSetCached(IConfigurable* cfg) {
  // A function-local static is initialised once, on the first call, even across threads, so only
  // that first call's cfg is ever used. A failing read leaves text empty and therefore decides
  // false.
  static const bool kTextItemSet = [cfg] {
    if (cfg == nullptr) return false;
    std::u16string text;
    GetConfigString(cfg, 0, kItemConfigText01018009, &text);
    return !text.empty();
  }();
  return kTextItemSet;
}
