// Typed access to configuration items. Each helper builds the value object of
// its type, calls the configurable (the host's store or another configuration
// object) and turns the answer into a plain value with a defined result code.
// The store's codes pass through unchanged; a value of another type than
// asked never fails a read (it reads as false, 0 or empty). A null
// configurable answers 0x80000104 and leaves the out value as it was.
//
// The readers that go through the process's configuration manager (the
// defaults of GetConfigBoolOr, the writes of SetConfigUInt, the derived
// readers) see it through IConfigManagerView: the manager implements it and
// is published here, so these helpers stand below it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostapi/configuration.h"

// The process's configuration manager as the readers below it see it: its
// readiness, its store and the settings it keeps in its cache.
class IConfigManagerView {
 public:
  virtual bool IsReady() const = 0;
  // The host's store, borrowed: valid while the manager lives; null when the
  // host gave none.
  virtual IConfigurable* Store() const = 0;
  // Whether the manager keeps the item for other components (its IsCached).
  virtual bool KeepsInCache(uint32_t item) const = 0;
  // Under the manager's lock, copy the cached value of an item the getter
  // serves and answer 0; any other item answers 0x800001CB, `out` untouched.
  virtual uint32_t GetCachedBool(uint32_t item, bool* out) const = 0;
  virtual uint32_t GetCachedUInt(uint32_t item, uint32_t* out) const = 0;

 protected:
  ~IConfigManagerView() = default;
};

namespace Vexo {

// The view of the process's configuration manager, or null. Set with the
// manager itself (SetConfigManagerInstance), which keeps it published while
// it lives.
IConfigManagerView* ConfigManagerView();
void SetConfigManagerView(IConfigManagerView* view);
// The view when the manager is ready, else null.
IConfigManagerView* ReadyConfigManagerView();

}  // namespace Vexo

// Query family: QueryItems with the creator of the wanted type. The code is
// the store's when it fails or answers no result (the out value then
// untouched), else the first result's status; the value is taken only when
// that status is not negative.
uint32_t GetConfigString(IConfigurable* cfg, int32_t scope, uint32_t item, std::u16string* out);
uint32_t GetConfigBool(IConfigurable* cfg, int32_t scope, uint32_t item, bool* out);
uint32_t GetConfigUInt(IConfigurable* cfg, int32_t scope, uint32_t item, uint32_t* out);
uint32_t GetConfigInt64(IConfigurable* cfg, uint32_t item, int64_t* out);    // scope 0
uint32_t GetConfigUInt64(IConfigurable* cfg, uint32_t item, uint64_t* out);  // scope 0
uint32_t GetConfigStringList(IConfigurable* cfg, int32_t scope, uint32_t item, std::vector<std::u16string>* out);

// The query step the typed readers share, for any value type: QueryItems with
// the creator, then the first result's value copied into `value` (CopyFrom:
// a value of another type leaves it as it was) when its status is not
// negative. *taken (when given) tells whether a value was copied.
uint32_t GetConfigObject(IConfigurable* cfg, int32_t scope, uint32_t item, VexoCreator creator,
                         IVexoSerializable* value, bool* taken = nullptr);

// Get family: GetItem into an in-place value of the wanted type; *out is set
// only when the store's code is not negative, and that code is answered.
uint32_t GetConfigBoolValue(IConfigurable* cfg, int32_t scope, uint32_t item, bool* out);
uint32_t GetConfigStringValue(IConfigurable* cfg, uint32_t item, std::u16string* out);                   // scope 0
uint32_t GetConfigStringListValue(IConfigurable* cfg, uint32_t item, std::vector<std::u16string>* out);  // scope 0
uint32_t GetConfigUIntValue(IConfigurable* cfg, uint32_t item, uint32_t* out);                           // scope 0

// The bool item through the process's configuration manager at scope 0: its
// cache when it keeps the item, else its store; the default when the manager
// is missing or not ready or the store read fails. Never fails.
bool GetConfigBoolOr(uint32_t item, bool defaultValue);

// GetConfigString at scope 0, or the default when that fails.
std::u16string GetConfigStringOr(IConfigurable* cfg, uint32_t item, const std::u16string& defaultValue);

// Writes a u32 item through the process's configuration manager's store;
// 0x80000104 (and nothing made) when the manager is missing or not ready.
uint32_t SetConfigUInt(int32_t scope, uint32_t item, uint32_t value);

// The text stored in the map under a text key: a CBasicSerializable of type 5
// or a CSimpleSerializable<std::u16string> value. 0x80000000 for any other value
// (or a null out with a basic value); the map's code when the key is absent.
uint32_t GetMapText(IVexoSerializableMap* map, const char16_t* key, std::u16string* out);

// Whether text item 0x01018009 is not empty. The first call decides for the
// life of the process (a null configurable decides false); later calls answer
// the kept value whatever configurable they pass.
bool IsConfigTextItemSetCached(IConfigurable* cfg);
