/*
 * Keeps a locked cache of configuration values, one field per row of kCacheTable, and keeps it
 * current from the host's change notifications. Refresh subscribes, marks the manager ready and
 * fills the cache. From then on OnItemChanged dispatches each change by scope: scope 0 through
 * kFirstTable, scope 4 through kSecondTable, and scope -2 through both. These handlers re-read
 * fields and decide whether the controller hears of the change. The typed getters and
 * CopyDiscardFilterHashes copy fields out under m_lock, and changes that arrive before Refresh
 * succeeds or after Finalize change nothing.
 */
#include "managers/config_manager.h"

#include <exception>
#include <iterator>
#include <new>

#include "framework/framework_trace.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"
#include "managers/derived_config.h"

namespace {

using Kind = CConfigMgrPLG::CacheKind;

constexpr int32_t kScopeDefault = 0;
constexpr int32_t kScopeOtherComponents = 4;
// Scope -2 is taken by both tables, so one change there may both re-read a scope-0 field and run
// the item's scope-4 action.
constexpr int32_t kScopeAll = -2;

constexpr uint32_t kItemProtection = 0x01012011;
constexpr uint32_t kItemSetASwitch = 0x01012055;
constexpr uint32_t kItemReportSwitch = 0x0101203D;
constexpr uint32_t kItemReportAllowed = 0x01012054;
constexpr uint32_t kItemIoaSwitch = 0x01016002;
constexpr uint32_t kItemIoaMode = 0x0101600A;
constexpr uint32_t kItemInitConfigurationBool = 0x01012022;
// This item and kItemInt64 are not in kRefreshReadOrder: OnServiceInitEnd reads them, and
// first-table changes re-read them.
constexpr uint32_t kItemLogFlag = 0x0400972C;
constexpr uint32_t kItemInt64 = 0x0401701E;
constexpr uint32_t kItemBarList = 0x0200500B;
constexpr char16_t kBarListSeparator = u'|';

// One row per cache field; m_cache holds the fields in the same order as kCacheTable.
struct CacheRow {
  uint32_t item;
  // The scope that FillCache and first-table re-reads use; second-table re-reads choose their own
  // scope.
  int32_t scope;
  // Picks both the variant alternative the field holds and the reader that ReReadItem uses for it.
  Kind kind;
};

// The cache: one field per row, in this order. GetCachedBool serves the Bool
// rows, GetCachedUInt the UInt rows, GetCachedString the Text rows and
// GetCachedStringList the TextList, RuleNames and BarList rows; the hash sets
// are copied by the hash knowledge cache, and the i64 row has no getter.
constexpr CacheRow kCacheTable[] = {
    {0x03018015, kScopeDefault, Kind::Text},
    {0x03078003, kScopeDefault, Kind::Text},
    {0x04009015, kScopeDefault, Kind::Text},
    {0x0400905B, kScopeDefault, Kind::UInt},
    {0x0400902B, kScopeDefault, Kind::Bool},
    {0x03085007, kScopeDefault, Kind::Bool},
    {0x04009079, kScopeDefault, Kind::Bool},
    {0x04009701, kScopeDefault, Kind::Text},
    {0x0400A005, kScopeDefault, Kind::UInt},
    {0x0402A010, kScopeDefault, Kind::RuleNames},
    {0x0400972C, kScopeDefault, Kind::UInt},
    {0x03034001, kScopeOtherComponents, Kind::Bool},
    {0x03034002, kScopeOtherComponents, Kind::TextList},
    {0x03034005, kScopeOtherComponents, Kind::TextList},
    {0x03034003, kScopeOtherComponents, Kind::TextList},
    {0x0306F001, kScopeOtherComponents, Kind::Bool},
    {0x0306F002, kScopeOtherComponents, Kind::TextList},
    {0x03038001, kScopeOtherComponents, Kind::Bool},
    {0x0400904C, kScopeOtherComponents, Kind::TextList},
    {0x03038002, kScopeOtherComponents, Kind::TextList},
    {0x0303E001, kScopeOtherComponents, Kind::Bool},
    {0x0303E002, kScopeOtherComponents, Kind::Md5Hashes},
    {0x0303E003, kScopeOtherComponents, Kind::Md5Hashes},
    {0x03070001, kScopeOtherComponents, Kind::Bool},
    {0x03070004, kScopeOtherComponents, Kind::Bool},
    {0x03070008, kScopeOtherComponents, Kind::Bool},
    {0x0200500B, kScopeOtherComponents, Kind::BarList},
    {0x01016002, kScopeDefault, Kind::Bool},
    {0x0101600A, kScopeDefault, Kind::Bool},
    {0x01012022, kScopeDefault, Kind::Bool},
    {0x01012011, kScopeDefault, Kind::Bool},
    {0x01012055, kScopeDefault, Kind::Bool},
    {0x0101203D, kScopeDefault, Kind::Bool},
    {0x0401701E, kScopeDefault, Kind::Int64},
};

// The items IsCached names: the settings of other components that the
// manager keeps (a list of its own, apart from what the getters serve).
constexpr uint32_t kCachedForOtherComponents[] = {
    0x01016002, 0x0101600A, 0x0200500B, 0x03018015, 0x03034001, 0x03034002, 0x03034003, 0x03034005,
    0x03038001, 0x03038002, 0x0303E001, 0x0303E002, 0x0303E003, 0x0306F001, 0x0306F002, 0x03070001,
    0x03070004, 0x03070008, 0x03078003, 0x03085007, 0x04009015, 0x0400902B, 0x0400904C, 0x0400905B,
    0x04009079, 0x04009701, 0x0400972C, 0x0400A005, 0x0401701E, 0x0402A010,
};
// Fails the build when an id is added to or removed from the list without the count being updated.
static_assert(std::size(kCachedForOtherComponents) == 30);

// The ids RegisterItems registers, in this order, before the behaviour
// object's own.
constexpr uint32_t kWatchedItems[] = {
    0x03085007, 0x03078003, 0x03017002, 0x01016002, 0x04002025, 0x0402A010, 0x0400A005, 0x04009701, 0x0400902B,
    0x04009015, 0x0400905B, 0x04009079, 0x0400972C, 0x03034001, 0x03034002, 0x03034005, 0x03034003, 0x0306F001,
    0x0306F002, 0x03038001, 0x03038002, 0x0303E001, 0x0303E002, 0x0303E003, 0x03070001, 0x03070004, 0x03070008,
    0x0400904C, 0x0200500B, 0x01017005, 0x01012014, 0x01012015, 0x01012016, 0x01012051, 0x01012009, 0x01012011,
    0x01012055, 0x01012026, 0x0101202A, 0x01012041, 0x0101202F, 0x01012031, 0x01012030, 0x01012023, 0x0101202B,
    0x0101203E, 0x01012040, 0x01012035, 0x01012037, 0x01012033, 0x01012034, 0x01012012, 0x01012042, 0x01012043,
    0x01012044, 0x01012045, 0x01012046, 0x01012049, 0x0101204B, 0x0101204C, 0x0101204D, 0x0101204E, 0x0101204F,
    0x01012010, 0x01016009, 0x01015004, 0x01012022, 0x0101600A, 0x01015005, 0x0101203D, 0x0101202D, 0x0401701E,
    0x03018015,
};
// Fails the build when an id is added to or removed from the list without the count being updated.
static_assert(std::size(kWatchedItems) == 73);

// Refresh reads these first, in this order, each with its cache row's reader
// and scope; the rest of the fill follows in FillCache.
constexpr uint32_t kRefreshReadOrder[] = {
    0x03078003, 0x04009015, 0x0400905B, 0x0400902B, 0x03085007, 0x04009079, 0x04009701, 0x0400A005, 0x03018015,
    0x0402A010, 0x03034001, 0x03034002, 0x03034005, 0x03034003, 0x0306F001, 0x0306F002, 0x03038001, 0x03038002,
    0x0303E001, 0x03070001, 0x03070004, 0x03070008, 0x0303E003, 0x0303E002, 0x0400904C,
};

// Changes at scope 0 or -2.
enum class FirstAction {
  // clang-format off
  ReRead,              // re-read into the cache
  RuleNames,           // re-read the rule names into the cache
  ReReadIfChanged,     // re-read the bool; store and trace it when it changed
  Nothing,             //
  ProtectionSwitches,  // re-read 0x01012011 and 0x01012055 (falling back to 0x01012011)
  ReportTime,          // re-read; when now true, record the report time
  ProcessNames,        // reload the configured process-name list
  HashReload,          // HashKnowledgeCache::Reload (item)
  InitConfigurationBool,  // read from the configuration object handed to the initialiser
  // clang-format on
};
enum class Forward { No, Yes, WhenChanged };

struct FirstTableRow {
  uint32_t first;  // a row names one item, or a range of items
  uint32_t last;
  FirstAction action;
  // Yes forwards after every change, WhenChanged forwards only when ReReadBoolIfChanged reported a
  // new value, and No never forwards.
  Forward forward;
};

// Searched from the top, and the first row whose range holds the item wins; an item in no row is
// ignored at scope 0. For example, 0x01012035 lies in 0x01012033..0x01012037 and is forwarded
// without touching the cache. Every ReRead and RuleNames row names an item that has a cache row,
// since the handler reads that row's scope.
constexpr FirstTableRow kFirstTable[] = {
    // 0x03085007, 0x0400902B, 0x04009079 (bool), 0x0400905B, 0x0400972C (u32), 0x03018015 (text), 0x0401701E (i64)
    {0x03085007, 0x03085007, FirstAction::ReRead, Forward::Yes},
    {0x0400902B, 0x0400902B, FirstAction::ReRead, Forward::Yes},
    {0x04009079, 0x04009079, FirstAction::ReRead, Forward::Yes},
    {0x0400905B, 0x0400905B, FirstAction::ReRead, Forward::Yes},
    {0x0400972C, 0x0400972C, FirstAction::ReRead, Forward::Yes},
    {0x03018015, 0x03018015, FirstAction::ReRead, Forward::Yes},
    {0x0401701E, 0x0401701E, FirstAction::ReRead, Forward::Yes},
    // 0x03078003, 0x04009701, 0x04009015 (text), 0x0400A005 (u32)
    {0x03078003, 0x03078003, FirstAction::ReRead, Forward::No},
    {0x04009701, 0x04009701, FirstAction::ReRead, Forward::No},
    {0x04009015, 0x04009015, FirstAction::ReRead, Forward::No},
    {0x0400A005, 0x0400A005, FirstAction::ReRead, Forward::No},
    // 0x0402A010
    {0x0402A010, 0x0402A010, FirstAction::RuleNames, Forward::Yes},
    // 0x01016002, 0x0101600A
    {0x01016002, 0x01016002, FirstAction::ReReadIfChanged, Forward::WhenChanged},
    {0x0101600A, 0x0101600A, FirstAction::ReReadIfChanged, Forward::WhenChanged},
    // 0x01014002, 0x01014006, 0x01015004, 0x01015005, 0x01016009, 0x01017005, 0x03017002, 0x04002025
    {0x01014002, 0x01014002, FirstAction::Nothing, Forward::Yes},
    {0x01014006, 0x01014006, FirstAction::Nothing, Forward::Yes},
    {0x01015004, 0x01015004, FirstAction::Nothing, Forward::Yes},
    {0x01015005, 0x01015005, FirstAction::Nothing, Forward::Yes},
    {0x01016009, 0x01016009, FirstAction::Nothing, Forward::Yes},
    {0x01017005, 0x01017005, FirstAction::Nothing, Forward::Yes},
    {0x03017002, 0x03017002, FirstAction::Nothing, Forward::Yes},
    {0x04002025, 0x04002025, FirstAction::Nothing, Forward::Yes},
    // The 30 controller items forwarded as they are
    {0x01012009, 0x01012009, FirstAction::Nothing, Forward::Yes},
    {0x01012012, 0x01012012, FirstAction::Nothing, Forward::Yes},
    {0x01012014, 0x01012014, FirstAction::Nothing, Forward::Yes},
    {0x01012015, 0x01012015, FirstAction::Nothing, Forward::Yes},
    {0x01012023, 0x01012023, FirstAction::Nothing, Forward::Yes},
    {0x01012027, 0x01012027, FirstAction::Nothing, Forward::Yes},
    {0x01012028, 0x01012028, FirstAction::Nothing, Forward::Yes},
    {0x0101202B, 0x0101202B, FirstAction::Nothing, Forward::Yes},
    {0x0101202D, 0x0101202D, FirstAction::Nothing, Forward::Yes},
    {0x0101202F, 0x0101202F, FirstAction::Nothing, Forward::Yes},
    {0x01012030, 0x01012030, FirstAction::Nothing, Forward::Yes},
    {0x01012031, 0x01012031, FirstAction::Nothing, Forward::Yes},
    {0x01012033, 0x01012037, FirstAction::Nothing, Forward::Yes},
    {0x0101203E, 0x0101203E, FirstAction::Nothing, Forward::Yes},
    {0x01012042, 0x01012047, FirstAction::Nothing, Forward::Yes},
    {0x01012049, 0x01012049, FirstAction::Nothing, Forward::Yes},
    {0x0101204B, 0x0101204F, FirstAction::Nothing, Forward::Yes},
    // 0x01012026, 0x0101202A, 0x01012041
    {0x01012026, 0x01012026, FirstAction::Nothing, Forward::Yes},
    {0x0101202A, 0x0101202A, FirstAction::Nothing, Forward::Yes},
    {0x01012041, 0x01012041, FirstAction::Nothing, Forward::Yes},
    // 0x01012011, 0x01012055, 0x0101203D
    {0x01012011, 0x01012011, FirstAction::ProtectionSwitches, Forward::Yes},
    {0x01012055, 0x01012055, FirstAction::ReRead, Forward::Yes},
    {0x0101203D, 0x0101203D, FirstAction::ReportTime, Forward::Yes},
    // 0x01012010; 0x01012016, 0x01012051; 0x01012022
    {0x01012010, 0x01012010, FirstAction::ProcessNames, Forward::No},
    {0x01012016, 0x01012016, FirstAction::HashReload, Forward::No},
    {0x01012051, 0x01012051, FirstAction::HashReload, Forward::No},
    {0x01012022, 0x01012022, FirstAction::InitConfigurationBool, Forward::No},
    // The 37 controller items that change nothing here
    {0x0101200A, 0x0101200F, FirstAction::Nothing, Forward::No},
    {0x01012013, 0x01012013, FirstAction::Nothing, Forward::No},
    {0x01012017, 0x01012021, FirstAction::Nothing, Forward::No},
    {0x01012024, 0x01012025, FirstAction::Nothing, Forward::No},
    {0x01012029, 0x01012029, FirstAction::Nothing, Forward::No},
    {0x0101202C, 0x0101202C, FirstAction::Nothing, Forward::No},
    {0x0101202E, 0x0101202E, FirstAction::Nothing, Forward::No},
    {0x01012032, 0x01012032, FirstAction::Nothing, Forward::No},
    {0x01012038, 0x0101203C, FirstAction::Nothing, Forward::No},
    {0x0101203F, 0x0101203F, FirstAction::Nothing, Forward::No},
    {0x01012040, 0x01012040, FirstAction::Nothing, Forward::No},
    {0x01012048, 0x01012048, FirstAction::Nothing, Forward::No},
    {0x0101204A, 0x0101204A, FirstAction::Nothing, Forward::No},
    {0x01012050, 0x01012050, FirstAction::Nothing, Forward::No},
    {0x01012052, 0x01012054, FirstAction::Nothing, Forward::No},
};

// Changes at scope 4 or -2.
enum class SecondAction {
  // Re-reads at the notified scope, so a change at -2 is read at -2.
  ReReadAtChangeScope,
  // Re-reads at scope 4 whatever scope was notified.
  ReReadAtScope4,
  // Replaces the hash set with one read at the notified scope.
  DiscardHashesAtChangeScope,
  // Replaces the hash set with one read at scope 4.
  DiscardHashesAtScope4,
  BarListAtScope4,  // the text split at '|' replaces the list, unless it is empty
};
// What follows the re-read: HashReload tells the hash knowledge cache, and ForwardSet makes the
// controller hear of the change.
enum class SecondThen { Nothing, HashReload, ForwardSet };

struct SecondTableRow {
  uint32_t item;
  SecondAction action;
  SecondThen then;
};

// Matched by exact id; an item not listed is ignored at scope 4. Every item here has a cache row,
// which ReReadItem needs in order to do anything.
constexpr SecondTableRow kSecondTable[] = {
    {0x03034001, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x03038001, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x0303E001, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x0306F001, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x03034002, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x03034005, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x03038002, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x0306F002, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x0400904C, SecondAction::ReReadAtChangeScope, SecondThen::HashReload},
    {0x03034003, SecondAction::ReReadAtChangeScope, SecondThen::Nothing},
    {0x0303E002, SecondAction::DiscardHashesAtChangeScope, SecondThen::HashReload},
    {0x0303E003, SecondAction::DiscardHashesAtScope4, SecondThen::HashReload},
    {0x03070001, SecondAction::ReReadAtScope4, SecondThen::ForwardSet},
    {0x03070004, SecondAction::ReReadAtScope4, SecondThen::ForwardSet},
    {0x03070008, SecondAction::ReReadAtScope4, SecondThen::ForwardSet},
    {0x0200500B, SecondAction::BarListAtScope4, SecondThen::Nothing},
};

const CacheRow* CacheRowOf(uint32_t item) {
  for (const CacheRow& row : kCacheTable) {
    if (row.item == item) return &row;
  }
  return nullptr;
}

// Valid only for a pointer into kCacheTable. Because m_cache is built in the same order, the
// difference indexes the matching field.
size_t CacheIndexOf(const CacheRow* row) { return static_cast<size_t>(row - std::begin(kCacheTable)); }

// Gives each field the alternative of its row's kind, and the std::get calls on fields rely on
// that.
CConfigMgrPLG::CachedValue EmptyValueOf(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return std::u16string();
    case Kind::UInt:
      return uint32_t{0};
    case Kind::Bool:
      return false;
    case Kind::TextList:
    case Kind::RuleNames:
    case Kind::BarList:
      return std::vector<std::u16string>();
    case Kind::Md5Hashes:
      return Md5Set();
    case Kind::Int64:
      return int64_t{0};
  }
  return false;
}

// Splits at the separator keeping empty pieces between separators; the rest
// after the last separator is kept only when it is not empty, so a trailing
// separator never gives a trailing empty piece (the controller's own text
// split follows the same rule).
std::vector<std::u16string> SplitKeepingEmpty(const std::u16string& text, char16_t separator) {
  std::vector<std::u16string> pieces;
  size_t start = 0;
  // For example, "a||b|" gives "a", "", "b". The separators next to each other give the empty
  // middle piece, and the trailing one leaves start equal to the size, so nothing more is added.
  // An empty text gives no pieces.
  for (size_t found = text.find(separator); found != std::u16string::npos; found = text.find(separator, start)) {
    pieces.emplace_back(text, start, found - start);
    start = found + 1;
  }
  if (start < text.size()) pieces.emplace_back(text, start);
  return pieces;
}

const char* TrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

// Published by SetConfigManagerInstance with a release store and read with an acquire load.
std::atomic<CConfigMgrPLG*> g_configManager{nullptr};

}  // namespace

namespace Vexo {

CConfigMgrPLG* ConfigManagerInstance() { return g_configManager.load(std::memory_order_acquire); }

// Sets both the instance and the view that the config_access helpers use, so passing null clears
// both.
void SetConfigManagerInstance(CConfigMgrPLG* manager) {
  g_configManager.store(manager, std::memory_order_release);
  SetConfigManagerView(manager);
}

}  // namespace Vexo

// With a null host neither pointer is set: Refresh then answers false, and every store read
// answers VEXO_E_NOT_READY.
CConfigMgrPLG::CConfigMgrPLG(IVexoInterface* host) {
  if (host != nullptr) {
    m_subscription.QueryFrom(host);
    VexoPtr<IConfigTransport> transport;
    if (Vexo::Succeeded(transport.QueryFrom(host))) m_store = transport;
  }
  m_cache.reserve(std::size(kCacheTable));
  // Every field starts empty with its row's kind, so the getters serve false, 0 or empty until the
  // fields are read.
  for (const CacheRow& row : kCacheTable) m_cache.push_back(EmptyValueOf(row.kind));
}

// A list kept apart from kCacheTable. An item named here may still be unserved by a getter of the
// wanted kind, and rows such as 0x01012011 are not named here at all.
bool CConfigMgrPLG::IsCached(uint32_t item) {
  for (uint32_t cached : kCachedForOtherComponents) {
    if (cached == item) return true;
  }
  return false;
}

// An untyped lookup for the manager's own writes. Callers pass items that have rows and assign a
// value of the row kind's type, which keeps each field's alternative.
CConfigMgrPLG::CachedValue* CConfigMgrPLG::FieldOf(uint32_t item) {
  const CacheRow* row = CacheRowOf(item);
  return row != nullptr ? &m_cache[CacheIndexOf(row)] : nullptr;
}

const CConfigMgrPLG::CachedValue* CConfigMgrPLG::FieldOf(uint32_t item, Kind kind) const {
  const CacheRow* row = CacheRowOf(item);
  if (row == nullptr) return nullptr;
  // A list request is also served by the RuleNames and BarList rows, which hold the same vector
  // type; any other kind mismatch answers not cached. For example, GetCachedStringList(0x0200500B)
  // copies the bar list, while GetCachedBool(0x0400905B) fails.
  const bool listServed = kind == Kind::TextList && (row->kind == Kind::RuleNames || row->kind == Kind::BarList);
  if (row->kind != kind && !listServed) return nullptr;
  return &m_cache[CacheIndexOf(row)];
}

uint32_t CConfigMgrPLG::GetCachedBool(uint32_t item, bool* out) const {
  std::lock_guard lock(m_lock);
  const CachedValue* field = FieldOf(item, Kind::Bool);
  // The lookup comes before the out check, so an unserved item answers VEXO_E_NOT_CACHED even with
  // a null out.
  if (field == nullptr) return VEXO_E_NOT_CACHED;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  *out = std::get<bool>(*field);
  return VEXO_OK;
}

uint32_t CConfigMgrPLG::GetCachedUInt(uint32_t item, uint32_t* out) const {
  std::lock_guard lock(m_lock);
  const CachedValue* field = FieldOf(item, Kind::UInt);
  if (field == nullptr) return VEXO_E_NOT_CACHED;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  *out = std::get<uint32_t>(*field);
  return VEXO_OK;
}

uint32_t CConfigMgrPLG::GetCachedString(uint32_t item, std::u16string* out) const {
  std::lock_guard lock(m_lock);
  const CachedValue* field = FieldOf(item, Kind::Text);
  if (field == nullptr) return VEXO_E_NOT_CACHED;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  *out = std::get<std::u16string>(*field);
  return VEXO_OK;
}

uint32_t CConfigMgrPLG::GetCachedStringList(uint32_t item, std::vector<std::u16string>* out) const {
  std::lock_guard lock(m_lock);
  const CachedValue* field = FieldOf(item, Kind::TextList);
  if (field == nullptr) return VEXO_E_NOT_CACHED;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  *out = std::get<std::vector<std::u16string>>(*field);
  return VEXO_OK;
}

// The set is copied under the lock, so a later re-read that replaces the field leaves the caller's
// copy as it was.
uint32_t CConfigMgrPLG::CopyDiscardFilterHashes(uint32_t item, Md5Set* out) const {
  std::lock_guard lock(m_lock);
  const CachedValue* field = FieldOf(item, Kind::Md5Hashes);
  if (field == nullptr) return VEXO_E_NOT_CACHED;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  *out = std::get<Md5Set>(*field);
  return VEXO_OK;
}

uint32_t CConfigMgrPLG::ReReadItem(uint32_t item, int32_t scope) {
  const CacheRow* row = CacheRowOf(item);
  if (row == nullptr) return VEXO_E_NOT_CACHED;
  IConfigurable* store = m_store.get();
  // The reads below run with the lock held, so a getter waits for a read to finish before it
  // copies the field.
  std::lock_guard lock(m_lock);
  CachedValue& field = m_cache[CacheIndexOf(row)];
  uint32_t code = VEXO_E_FAIL;
  // The typed readers write the field only when the store delivered a value
  // of a non-negative status: a failing read leaves the field as it was.
  switch (row->kind) {
    case Kind::Text:
      code = GetConfigString(store, scope, item, &std::get<std::u16string>(field));
      break;
    case Kind::UInt:
      code = GetConfigUInt(store, scope, item, &std::get<uint32_t>(field));
      break;
    case Kind::Bool:
      code = GetConfigBool(store, scope, item, &std::get<bool>(field));
      break;
    case Kind::TextList:
      code = GetConfigStringList(store, scope, item, &std::get<std::vector<std::u16string>>(field));
      break;
    case Kind::RuleNames:
      // Empties and refills the list only when the query succeeds.
      code = ReadDlpRuleNames(this, item, &std::get<std::vector<std::u16string>>(field));
      break;
    case Kind::Md5Hashes: {
      // A delivered set replaces the cached one, so a hash the administrator
      // removed stops being excluded without a restart.
      Md5Set hashes;
      bool delivered = false;
      code = ReadDiscardFilterHashes(this, scope, item, &hashes, &delivered);
      // A succeeding code without delivered keeps the old set.
      if (Vexo::Succeeded(code) && delivered) field = std::move(hashes);
      break;
    }
    case Kind::BarList: {
      // One text split at '|'; an empty text leaves the list as it was.
      std::u16string text;
      code = GetConfigString(store, scope, item, &text);
      if (Vexo::Succeeded(code) && !text.empty()) field = SplitKeepingEmpty(text, kBarListSeparator);
      break;
    }
    case Kind::Int64:
      // The i64 reader always uses scope 0, and the rule-name reader takes no scope, so the scope
      // argument does not reach these two kinds.
      code = GetConfigInt64(store, item, &std::get<int64_t>(field));
      break;
  }
  // Unknown items answer VEXO_E_NOT_CACHED, otherwise the reader's code is answered. Only
  // ReReadProtectionSwitches uses this code, to choose its fallback.
  return code;
}

bool CConfigMgrPLG::ReReadBoolIfChanged(uint32_t item) {
  std::lock_guard lock(m_lock);
  // The item must have a Bool cache row, and both ReReadIfChanged items of kFirstTable do.
  bool& cached = std::get<bool>(*FieldOf(item));
  // Starting from the cached value means that a read which succeeds without a result compares
  // equal and reports no change.
  bool value = cached;
  // A failing read reports no change, so for WhenChanged rows the controller is not told.
  if (Vexo::Failed(GetConfigBool(m_store.get(), kScopeDefault, item, &value))) return false;
  if (value == cached) return false;
  cached = value;
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation,
                                 Vexo::kTraceConfigBoolChanged, "item {} is now {}", Vexo::Os::Hex(item),
                                 TrueFalse(value));
  return true;
}

void CConfigMgrPLG::ReReadProtectionSwitches() {
  std::lock_guard lock(m_lock);
  ReReadItem(kItemProtection, kScopeDefault);
  // When the 0x01012055 read fails, its field copies the value just read for 0x01012011. For
  // example, with that read failing and 0x01012011 true, both fields read true.
  if (Vexo::Failed(ReReadItem(kItemSetASwitch, kScopeDefault))) {
    *FieldOf(kItemSetASwitch) = std::get<bool>(*FieldOf(kItemProtection));
  }
}

void CConfigMgrPLG::ReReadReportSwitch() {
  std::lock_guard lock(m_lock);
  ReReadItem(kItemReportSwitch, kScopeDefault);
  // Only a switch that is now on goes further; turning it off records nothing.
  if (!std::get<bool>(*FieldOf(kItemReportSwitch))) return;
  bool allowed = false;
  // The allowed item has no cache row and is read from the store each time. A failing read leaves
  // it false, so no report time is stored.
  GetConfigBool(m_store.get(), kScopeDefault, kItemReportAllowed, &allowed);
  if (!allowed || !Vexo::LogHooks().LogObjectExists()) return;
  const uint64_t now = Vexo::UtilityHooks().GetLogTimestamp(m_store.get());
  Vexo::LogHooks().StoreReportTime(now);
}

void CConfigMgrPLG::ReadInitConfigurationBool() {
  // The object comes from the core, not from the store; when there is none the field keeps its
  // value.
  VexoPtr<IConfigurable> configuration = Vexo::CoreHooks().GetInitConfigurationObject();
  if (configuration == nullptr) return;
  // Written under the lock like every other field: the getters read it there.
  std::lock_guard lock(m_lock);
  bool value = false;
  // Read with GetItem, so the field changes only on a succeeding code.
  if (Vexo::Succeeded(GetConfigBoolValue(configuration.get(), kScopeDefault, kItemInitConfigurationBool, &value))) {
    *FieldOf(kItemInitConfigurationBool) = value;
  }
}

bool CConfigMgrPLG::Refresh() {
  // A second call only traces: it neither re-subscribes nor refills the cache.
  if (IsReady()) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelVerbose, Vexo::kTraceConfigRefreshAgain,
                                   "configuration manager already ready");
    return true;
  }
  // Without a subscription interface this fails with VEXO_E_MISSING_INTERFACE, and the manager
  // stays not ready.
  const uint32_t code = m_subscription != nullptr ? m_subscription->Subscribe(static_cast<IItemConfigConcerned*>(this))
                                                  : VEXO_E_MISSING_INTERFACE;
  if (Vexo::Failed(code)) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelError,
                                   Vexo::kTraceConfigSubscribeFailed, "configuration subscription failed: {}",
                                   Vexo::Os::Hex(code));
    return false;
  }
  // Set before FillCache because OnItemChangedUnguarded, which FillCache calls for the bar list,
  // does nothing while the manager is not ready.
  m_ready.store(true, std::memory_order_release);
  FillCache();
  bool protection = false;
  bool setA = false;
  // Read back through the getters only for the trace; a failing getter leaves its value false.
  GetCachedBool(kItemProtection, &protection);
  GetCachedBool(kItemSetASwitch, &setA);
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation, Vexo::kTraceConfigRefreshed,
                                 "ready {}; item 0x01012011 {}; item 0x01012055 {}", TrueFalse(IsReady()),
                                 TrueFalse(protection), TrueFalse(setA));
  return IsReady();
}

void CConfigMgrPLG::FillCache() {
  // Every id in kRefreshReadOrder has a cache row, and its read uses that row's scope.
  for (uint32_t item : kRefreshReadOrder) ReReadItem(item, CacheRowOf(item)->scope);
  // The bar list goes through the change path. Scope 4 reaches only kSecondTable, whose BarList
  // row re-reads at scope 4 and forwards nothing.
  OnItemChangedUnguarded(kScopeOtherComponents, kItemBarList);
  ReReadProtectionSwitches();
  // A plain re-read, without the report-time step that ReReadReportSwitch adds on a change.
  ReReadItem(kItemReportSwitch, kScopeDefault);
  ReReadItem(kItemIoaSwitch, kScopeDefault);
  ReReadItem(kItemIoaMode, kScopeDefault);
  ReadInitConfigurationBool();
  ProcessNameList names;
  // The same call that the ProcessNames change runs; the list it returns here is not kept.
  GetConfiguredProcessNameList(&names, true);
}

void CConfigMgrPLG::Finalize() {
  // Unsubscribes only after a successful Refresh. From then on, changes reaching
  // OnItemChangedUnguarded do nothing until a new Refresh.
  if (IsReady()) {
    if (m_subscription != nullptr) m_subscription->Unsubscribe(static_cast<IItemConfigConcerned*>(this));
    m_ready.store(false, std::memory_order_release);
  }
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation, Vexo::kTraceConfigFinalized,
                                 "configuration manager finalised");
}

uint32_t CConfigMgrPLG::RegisterItems(IdRegistrar* registrar) {
  if (registrar == nullptr) return VEXO_E_INVALIDARG;
  try {
    // The fixed ids go first, then the behaviour object's, each handed to PushBack by address.
    for (const uint32_t& item : kWatchedItems) registrar->PushBack(&item);
    std::vector<uint32_t> behaviourItems;
    Vexo::BehaviourHooks().GetWatchedItems(&behaviourItems);
    for (const uint32_t& item : behaviourItems) registrar->PushBack(&item);
    return VEXO_OK;
  } catch (const std::bad_alloc&) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelError, Vexo::kTraceConfigCallbackFailed,
                                   "RegisterItems: out of memory");
    return VEXO_E_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelError, Vexo::kTraceConfigCallbackFailed,
                                   "RegisterItems: {}", error.what());
    return VEXO_E_FAIL;
  }
}

uint32_t CConfigMgrPLG::OnItemChanged(int32_t scope, uint32_t item, IVexoSerializable*) {
  try {
    // The change reaches the controller's objects only while the controller
    // takes calls: a teardown waits for a change in progress and drops the
    // later ones, so that none runs on an object it has freed.
    const Vexo::HostCallbackScope callback;
    if (!callback) {
      Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelVerbose,
                                     Vexo::kTraceConfigItemChanged, "item {} changed at scope {}: dropped, stopping",
                                     Vexo::Os::Hex(item), scope);
      // A dropped change still answers success to the host.
      return VEXO_OK;
    }
    return OnItemChangedUnguarded(scope, item);
  } catch (const std::bad_alloc&) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelError, Vexo::kTraceConfigCallbackFailed,
                                   "OnItemChanged {}: out of memory", Vexo::Os::Hex(item));
    return VEXO_E_OUT_OF_MEMORY;
  } catch (const std::exception& error) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelError, Vexo::kTraceConfigCallbackFailed,
                                   "OnItemChanged {}: {}", Vexo::Os::Hex(item), error.what());
    return VEXO_E_FAIL;
  }
}

uint32_t CConfigMgrPLG::OnItemChangedUnguarded(int32_t scope, uint32_t item) {
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelVerbose, Vexo::kTraceConfigItemChanged,
                                 "item {} changed at scope {}", Vexo::Os::Hex(item), scope);
  // Before Refresh or after Finalize the change is only traced.
  if (!IsReady()) return VEXO_OK;
  bool forward = false;
  // At scope -2 both handlers run, and either may set forward. For example, 0x03070001 at -2 finds
  // no first-table row, but its second-table row re-reads at scope 4 and forwards.
  if (scope == kScopeDefault || scope == kScopeAll) HandleFirstTableChange(item, forward);
  if (scope == kScopeOtherComponents || scope == kScopeAll) HandleSecondTableChange(scope, item, forward);
  // The lock is not held here: the core may read the cache on this thread.
  if (forward && Vexo::CoreHooks().ControllerExists()) Vexo::CoreHooks().OnControllerConfigChanged(scope, item);
  return VEXO_OK;
}

void CConfigMgrPLG::HandleFirstTableChange(uint32_t item, bool& forward) {
  const FirstTableRow* found = nullptr;
  for (const FirstTableRow& row : kFirstTable) {
    if (row.first <= item && item <= row.last) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return;
  bool changed = false;
  switch (found->action) {
    case FirstAction::ReRead:
    case FirstAction::RuleNames:
      // RuleNames shares this re-read because ReReadItem picks the rule-name reader from the row's
      // kind.
      ReReadItem(item, CacheRowOf(item)->scope);
      break;
    case FirstAction::ReReadIfChanged:
      changed = ReReadBoolIfChanged(item);
      break;
    case FirstAction::Nothing:
      break;
    case FirstAction::ProtectionSwitches:
      ReReadProtectionSwitches();
      break;
    case FirstAction::ReportTime:
      ReReadReportSwitch();
      break;
    case FirstAction::ProcessNames: {
      ProcessNameList names;
      GetConfiguredProcessNameList(&names, true);
      break;
    }
    case FirstAction::HashReload:
      // The items of these rows have no cache row, so nothing is re-read before the reload.
      Vexo::UtilityHooks().ReloadHashKnowledge(item);
      break;
    case FirstAction::InitConfigurationBool:
      ReadInitConfigurationBool();
      break;
  }
  if (found->forward == Forward::Yes || (found->forward == Forward::WhenChanged && changed)) forward = true;
}

void CConfigMgrPLG::HandleSecondTableChange(int32_t scope, uint32_t item, bool& forward) {
  const SecondTableRow* found = nullptr;
  for (const SecondTableRow& row : kSecondTable) {
    if (row.item == item) {
      found = &row;
      break;
    }
  }
  if (found == nullptr) return;
  switch (found->action) {
    case SecondAction::ReReadAtChangeScope:
    case SecondAction::DiscardHashesAtChangeScope:
      // These rows pass -2 through as the read scope.
      ReReadItem(item, scope);
      break;
    case SecondAction::ReReadAtScope4:
    case SecondAction::DiscardHashesAtScope4:
    case SecondAction::BarListAtScope4:
      ReReadItem(item, kScopeOtherComponents);
      break;
  }
  switch (found->then) {
    case SecondThen::Nothing:
      break;
    case SecondThen::HashReload:
      // Runs after the re-read, so the reload finds the field already updated.
      Vexo::UtilityHooks().ReloadHashKnowledge(item);
      break;
    case SecondThen::ForwardSet:
      forward = true;
      break;
  }
}

void CConfigMgrPLG::OnServiceInitEnd() {
  try {
    {
      std::lock_guard lock(m_lock);
      uint32_t logFlag = 0;
      // Unlike ReReadItem, a failing read here stores 0 rather than keeping the old value.
      if (Vexo::Failed(GetConfigUInt(m_store.get(), kScopeDefault, kItemLogFlag, &logFlag))) logFlag = 0;
      *FieldOf(kItemLogFlag) = logFlag;
      // The i64 item is read only here and when it changes.
      ReReadItem(kItemInt64, kScopeDefault);
    }
    // Runs the scope-0 change for 0x0101600A, a re-read that forwards only when its value moved.
    // The lock scope ends before this because the change path may call the controller, which can
    // read the cache.
    OnItemChangedUnguarded(kScopeDefault, kItemIoaMode);
    Vexo::BehaviourHooks().DeriveDataControlSwitches();
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation,
                                   Vexo::kTraceConfigServiceInitEnd, "configuration manager: service started");
  } catch (const std::exception& error) {
    // std::bad_alloc derives from std::exception, so it is caught here too and no exception
    // reaches the host.
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelError, Vexo::kTraceConfigCallbackFailed,
                                   "OnServiceInitEnd: {}", error.what());
  }
}
