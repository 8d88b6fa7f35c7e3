/*
 * Derives controller settings from configuration items. Structured items are read into rule-name
 * lists and MD5 sets. u32 and bool items are combined into yes/no answers, read from the cache
 * first and the store second. The data-control decision becomes extension lists that go to filter
 * variables, a published text item and a switch item: ApplyDataControlSettings decides and calls
 * PublishDataControlLists, keeping the last group pair in two atomics so that a repeated unforced
 * call with the same pair does nothing. The process-name list is published as an immutable shared
 * vector behind a mutex, so readers copy the pointer and a reload swaps it without touching their
 * copies.
 */
#include "managers/derived_config.h"

#include <atomic>
#include <mutex>

#include "framework/framework_trace.h"
#include "framework/info_discard_filter_list.h"
#include "framework/serializable_list.h"
#include "framework/serializable_map.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"

namespace {

// Item ids passed to the configuration readers and writers below. The data-control item shares its
// id with the notification manager's data-control switch.
constexpr uint32_t kItemAnalysisProfileMode = 0x0400905B;
constexpr uint32_t kItemProfileAnalysis = 0x0400A005;
constexpr uint32_t kItemProtectionOff = 0x0400902B;
constexpr uint32_t kDerivedConfigItemLogFlag = 0x0400972C;
constexpr uint32_t kItemDataControl = 0x01012023;
constexpr uint32_t kDerivedConfigItemIoaSwitch = 0x01016002;
constexpr uint32_t kItemExtensionsFirst = 0x01012026;
constexpr uint32_t kItemExtensionsSecond = 0x0101202A;
constexpr uint32_t kItemExtensionsThird = 0x01012041;
constexpr uint32_t kItemExtensionsText = 0x02002009;
constexpr uint32_t kItemDataControlSwitch = 0x02002008;
constexpr uint32_t kItemProcessNames = 0x01012010;

// Values of the analysis-profile mode item. Deferred hands the decision on to the profile item. On
// decides yes, and any other value decides no. Compared is the only value IsItem0400905BValue7351
// accepts.
constexpr uint32_t kProfileModeDeferred = 1704;
constexpr uint32_t kProfileModeOn = 3901;
constexpr uint32_t kProfileModeCompared = 7351;
// kLogFlagBit is the bit ApplyItem0400972CFlag sets or clears. kFilterVariableTypeText is the type
// passed when IC_EXTENSIONS is cleared.
constexpr uint32_t kLogFlagBit = 0x20;
constexpr uint32_t kFilterVariableTypeText = 4;

// Map key of a rule name, the notification's fixed-value name that gives the profile scope, the
// filter variable name, and the two queues flushed when data control is off.
constexpr char16_t kRuleNameKey[] = u"DLPRuleName";
constexpr char16_t kAnalysisProfileValue[] = u"NOTIFICATION_ANALYSIS_PROFILE";
constexpr char16_t kExtensionsVariable[] = u"IC_EXTENSIONS";
constexpr char16_t kQueueUncached[] = u"AsyncICQUncached";
constexpr char16_t kQueueCached[] = u"AsyncICQCached";

// The discard-filter record bytes that hold the MD5.
constexpr size_t kDiscardRecordMd5Offset = 20;

// The data-control groups: any true item turns the group on (read in order,
// stopping at the first true).
constexpr uint32_t kFirstGroupItems[] = {0x01012042, 0x01012043, 0x01012044};
constexpr uint32_t kSecondGroupItems[] = {0x01012045, 0x01012046};

// Appended after the configured process names, in this order.
constexpr const char16_t* kBuiltInProcessNames[] = {
    u"cb_console_runner.exe",
    u"shoppa2.exe",
    u"AlohaKitchen.exe",
    u"bds.exe",
    u"qtcreator.exe",
    u"qmake.exe",
    u"g++.exe",
    u"xdesproc.exe",
    u"msvsmon.exe",
    u"vstest.discoveryengine.x86.exe",
    u"microsoft.visualstudio.web.host.exe",
    u"vbcscompiler.exe",
    u"iisexpress.exe",
    u"cargo.exe",
};
// Ties the array to the count of built-in names stated for the published list; adding or removing
// a name means changing this number too.
static_assert(std::size(kBuiltInProcessNames) == 14);

// The last data-control decision; used by the configuration-change path.
std::atomic<bool> g_firstGroupApplied{false};
std::atomic<bool> g_secondGroupApplied{false};

// Guards g_processNames only while the pointer is swapped or copied; configuration is never read
// under it.
std::mutex g_processNamesLock;
ProcessNameList g_processNames;  // null until the first call

const char* DerivedConfigTrueFalse(bool value) { return value ? "TRUE" : "FALSE"; }

// A u32 item from the manager's cache, else from its store at `scope`.
uint32_t ReadUIntCacheFirst(const IConfigManagerView& manager, uint32_t item, int32_t scope, uint32_t* out) {
  // A failed cache read, whatever its code, falls through to the store, and the store's code
  // becomes the answer, so *out is meaningful only on success.
  if (Vexo::Succeeded(manager.GetCachedUInt(item, out))) return VEXO_OK;
  return GetConfigUInt(manager.Store(), scope, item, out);
}

// A bool item from the manager's cache, else from its store at scope 0.
uint32_t ReadBoolCacheFirst(const IConfigManagerView& manager, uint32_t item, bool* out) {
  if (Vexo::Succeeded(manager.GetCachedBool(item, out))) return VEXO_OK;
  return GetConfigBool(manager.Store(), 0, item, out);
}

// Any failed read counts as false, so a group whose items cannot be read stays off.
bool ReadInitBool(IConfigurable* configuration, uint32_t item) {
  bool value = false;
  if (Vexo::Failed(GetConfigBoolValue(configuration, 0, item, &value))) return false;
  return value;
}

// Stops at the first item that reads true, and later items are not read. Example: items reading
// {off, on, unreadable} stop after the second read and answer true.
template <size_t N>
bool AnyItemOn(IConfigurable* configuration, const uint32_t (&items)[N]) {
  for (uint32_t item : items) {
    if (ReadInitBool(configuration, item)) return true;
  }
  return false;
}

}  // namespace

// The null check on out comes after the query, so a null out still costs a store read and then
// answers VEXO_E_INVALIDARG.
uint32_t ReadDlpRuleNames(IConfigManagerView* manager, uint32_t item, std::vector<std::u16string>* out) {
  if (manager == nullptr || manager->Store() == nullptr) return VEXO_E_NOT_READY;
  VexoInterfaceInPlace<CVexoSerializableList> list;
  uint32_t code = GetConfigObject(manager->Store(), 0, item, &CVexoSerializableList::Create, list.AsInterface());
  if (Vexo::Failed(code)) return code;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  out->clear();
  // Failed element fetches and map queries skip the element without touching code. Each GetMapText
  // overwrites code. Example: [named map, unnamed map] yields one name and the unnamed map's
  // failing code. An empty list answers the query's code.
  for (uint32_t index = 0; index < list.GetCount(); ++index) {
    VexoPtr<IVexoSerializable> element;
    if (Vexo::Failed(list.GetAt(index, element.Receive()))) continue;
    VexoPtr<IVexoSerializableMap> map;
    if (Vexo::Failed(map.QueryFrom(element.get()))) continue;
    std::u16string name;
    code = GetMapText(map.get(), kRuleNameKey, &name);
    if (Vexo::Succeeded(code)) out->push_back(std::move(name));
  }
  return code;
}

uint32_t ReadDiscardFilterHashes(IConfigManagerView* manager, int32_t scope, uint32_t item, Md5Set* out,
                                 bool* delivered) {
  // Cleared first, so the flag is false on every early return.
  if (delivered != nullptr) *delivered = false;
  if (manager == nullptr || manager->Store() == nullptr) return VEXO_E_NOT_READY;
  VexoInterfaceInPlace<CInfoDiscardFilterList> filters;
  const uint32_t code =
      GetConfigObject(manager->Store(), scope, item, &CInfoDiscardFilterList::Create, filters.AsInterface(), delivered);
  if (Vexo::Failed(code)) return code;
  if (out == nullptr) return VEXO_E_INVALIDARG;
  // Each record gives one hash: TMD5::kSize bytes starting at kDiscardRecordMd5Offset. Equal
  // hashes collapse in the set, and entries already in out stay.
  for (const CInfoDiscardFilterList::Record& record : filters.GetRecords()) {
    out->insert(TMD5(std::span<const uint8_t, TMD5::kSize>(record.data() + kDiscardRecordMd5Offset, TMD5::kSize)));
  }
  return code;
}

bool IsItem0400905BValue7351() {
  IConfigManagerView* manager = Vexo::ReadyConfigManagerView();
  if (manager == nullptr) return false;
  uint32_t value = 0;
  // Read at scope 0. Any failure answers false rather than assuming a mode.
  if (Vexo::Failed(ReadUIntCacheFirst(*manager, kItemAnalysisProfileMode, 0, &value))) return false;
  return value == kProfileModeCompared;
}

bool IsItem04009079Enabled() {
  const bool enabled = GetConfigBoolOr(0x04009079, false);
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelVerbose, Vexo::kTraceConfigDerivedAnswer,
                                 "item 0x04009079 {}", DerivedConfigTrueFalse(enabled));
  return enabled;
}

bool IsItem0101600AEnabled() {
  const bool enabled = GetConfigBoolOr(0x0101600A, false);
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelVerbose, Vexo::kTraceConfigDerivedAnswer,
                                 "item 0x0101600A {}", DerivedConfigTrueFalse(enabled));
  return enabled;
}

// Decides in up to three steps. A non-deferred mode decides outright. Otherwise the profile item
// decides, read at the scope the notification names. Any decision that is not yes falls back to
// the protection-off item. Example: mode 3901 with flag false gives true. Mode 5 gives no, so the
// answer is the negation of protection-off.
bool UseNotificationAnalysisProfile(HostNotification* notification, bool flag) {
  IConfigManagerView* manager = Vexo::ReadyConfigManagerView();
  bool decided = false;
  bool decision = false;
  uint32_t mode = 0;
  if (manager != nullptr && Vexo::Succeeded(ReadUIntCacheFirst(*manager, kItemAnalysisProfileMode, 0, &mode)) &&
      mode != kProfileModeDeferred) {
    decided = true;
    decision = mode == kProfileModeOn;
  } else {
    uint32_t profile = 0;
    if (notification != nullptr) {
      uint32_t size = sizeof(profile);
      uint32_t read = 0;
      // The value is taken only when the host reports exactly four bytes; any other size leaves
      // scope 0.
      if (Vexo::Succeeded(notification->ReadFixedValue(kAnalysisProfileValue, &read, &size)) && size == sizeof(read)) {
        profile = read;
      }
    }
    uint32_t analysis = 0;
    // The profile number is passed as the store scope of the analysis item.
    if (manager != nullptr &&
        Vexo::Succeeded(ReadUIntCacheFirst(*manager, kItemProfileAnalysis, static_cast<int32_t>(profile), &analysis))) {
      decided = true;
      decision = analysis == 1;
    }
  }

  bool answer = false;
  if (decided && decision) {
    // flag inverts only a positive decision; the protection fallback ignores it.
    answer = !flag;
  } else if (manager != nullptr) {
    bool protectionOff = false;
    // A failed read leaves answer false.
    if (Vexo::Succeeded(ReadBoolCacheFirst(*manager, kItemProtectionOff, &protectionOff))) answer = !protectionOff;
  }
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelVerbose, Vexo::kTraceConfigDerivedAnswer,
                                 "notification analysis profile {}", DerivedConfigTrueFalse(answer));
  return answer;
}

// Reads the store directly, skipping the cache. Example: 1 or 2 sets 0x20. 0 clears it, and so
// does a failed read or a missing manager. 3 leaves flagWord unchanged.
void ApplyItem0400972CFlag(uint32_t& flagWord) {
  uint32_t value = 0;
  if (IConfigManagerView* manager = Vexo::ReadyConfigManagerView()) {
    if (Vexo::Failed(GetConfigUInt(manager->Store(), 0, kDerivedConfigItemLogFlag, &value))) value = 0;
  }
  if (value == 0) {
    flagWord &= ~kLogFlagBit;
  } else if (value == 1 || value == 2) {
    flagWord |= kLogFlagBit;
  }
}

// With on false or the data-control item off, every call publishes empty lists and flushes both
// queues; the stored group pair is neither checked nor changed on this path.
void ApplyDataControlSettings(bool on, bool force) {
  VexoPtr<IConfigurable> configuration = Vexo::CoreHooks().GetInitConfigurationObject();
  IConfigurable* cfg = configuration.get();
  if (!on || !ReadInitBool(cfg, kItemDataControl)) {
    Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation,
                                   Vexo::kTraceConfigDataControl, "data control off (asked {})",
                                   DerivedConfigTrueFalse(on));
    PublishDataControlLists({}, {}, {});
    Vexo::CoreHooks().FlushOpQueue(kQueueUncached);
    Vexo::CoreHooks().FlushOpQueue(kQueueCached);
    return;
  }
  const bool firstGroup = AnyItemOn(cfg, kFirstGroupItems);
  const bool secondGroup = AnyItemOn(cfg, kSecondGroupItems);
  // Example: two unforced calls that both find groups (true, false) publish only once. The pair is
  // stored before the lists are read.
  if (!force && firstGroup == g_firstGroupApplied.load() && secondGroup == g_secondGroupApplied.load()) return;
  g_firstGroupApplied.store(firstGroup);
  g_secondGroupApplied.store(secondGroup);

  std::vector<std::u16string> list1;
  std::vector<std::u16string> list2;
  std::vector<std::u16string> list3;
  // The first group takes lists 1 and 2, and the second takes lists 1 and 3. List 1 is read once
  // even when both groups are on.
  if (firstGroup) {
    GetConfigStringListValue(cfg, kItemExtensionsFirst, &list1);
    GetConfigStringListValue(cfg, kItemExtensionsSecond, &list2);
  }
  if (secondGroup) {
    if (!firstGroup) GetConfigStringListValue(cfg, kItemExtensionsFirst, &list1);
    GetConfigStringListValue(cfg, kItemExtensionsThird, &list3);
  }
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation,
                                 Vexo::kTraceConfigDataControl, "data control groups {} {}",
                                 DerivedConfigTrueFalse(firstGroup), DerivedConfigTrueFalse(secondGroup));
  PublishDataControlLists(list1, list2, list3);
}

void PublishDataControlLists(const std::vector<std::u16string>& list1, const std::vector<std::u16string>& list2,
                             const std::vector<std::u16string>& list3) {
  Vexo::ControllerUtilityHooks& utilities = Vexo::UtilityHooks();
  // The variable is cleared before the three lists are sent in order.
  utilities.ClearFilterVariable(kExtensionsVariable, kFilterVariableTypeText);
  utilities.SetFilterVariableExtensions(kExtensionsVariable, list1);
  utilities.SetFilterVariableExtensions(kExtensionsVariable, list2);
  utilities.SetFilterVariableExtensions(kExtensionsVariable, list3);

  // The text is framed by '|'. Example: lists {"doc"}, {}, {"pdf"} give "|doc|pdf|". With no
  // extension the text stays empty.
  const bool anyExtension = !list1.empty() || !list2.empty() || !list3.empty();
  std::u16string text;
  if (anyExtension) {
    text = u"|";
    for (const auto* list : {&list1, &list2, &list3}) {
      for (const std::u16string& extension : *list) text += extension + u"|";
    }
  }
  Vexo::BehaviourHooks().PublishConfigString(kItemExtensionsText, text);

  // The switch is on when the separate switch item is on or any extension exists. It is written as
  // 1 or 0 at scope 0.
  const bool dataControlSwitch = GetConfigBoolOr(kDerivedConfigItemIoaSwitch, false) || anyExtension;
  SetConfigUInt(0, kItemDataControlSwitch, dataControlSwitch ? 1 : 0);
  Vexo::FrameworkTrace().Message(Vexo::kTraceFlagConfig, Vexo::Os::kTraceLevelInformation,
                                 Vexo::kTraceConfigDataControl, "data-control switch {}",
                                 DerivedConfigTrueFalse(dataControlSwitch));
}

// A reload builds the new list outside the lock. A missing configuration or a failed read leaves
// published null, which keeps the current list.
ProcessNameList* GetConfiguredProcessNameList(ProcessNameList* out, bool reload) {
  ProcessNameList published;
  if (reload) {
    VexoPtr<IConfigurable> configuration = Vexo::CoreHooks().GetInitConfigurationObject();
    std::vector<std::u16string> names;
    if (configuration != nullptr &&
        Vexo::Succeeded(GetConfigStringListValue(configuration.get(), kItemProcessNames, &names))) {
      // Configured names come first, then the built-ins; duplicates are kept.
      names.insert(names.end(), std::begin(kBuiltInProcessNames), std::end(kBuiltInProcessNames));
      published = std::make_shared<const std::vector<std::u16string>>(std::move(names));
    }
  }
  // One hold: the first call's empty list, a reload's new list (the previous
  // one lives on while readers hold it) and the caller's copy; a plain read
  // takes the lock once and copies the pointer.
  std::lock_guard lock(g_processNamesLock);
  if (published != nullptr) {
    g_processNames = std::move(published);
  } else if (g_processNames == nullptr) {
    g_processNames = std::make_shared<const std::vector<std::u16string>>();
  }
  if (out != nullptr) *out = g_processNames;
  // Returns out itself, which is null when the caller passed null.
  return out;
}
