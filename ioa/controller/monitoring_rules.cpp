/*
 * Keeps the library's single registry rule set and file rule set behind two atomic pointers. The
 * life-cycle exports create both objects once and delete them at finalisation; each query loads a
 * pointer and asks that object. Both rule objects read their settings through
 * LibraryRulesConfiguration, which goes to the configuration manager's store at every call. The
 * file rules also reach the host's process history and path canonizer through
 * LibraryFileRulesLookups. Every query treats a rule object that is missing or not yet loaded as
 * "keep the event".
 */
#include "ioa/controller/monitoring_rules.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "controller/util/config/enciphered_data_file.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/config_items.h"
#include "ioa/controller/library_state.h"
#include "ioa/controller/ol_event_value.h"
#include "platform/maker/kvlalloc/allocator.h"

namespace Vexo::IoaController {

namespace {

constexpr VexoIID kProcessHistoryServiceIid = MakeIid("{17CD9C7C-7535-8ECD-3284-56B8EF373931}");

// The items, read from the host's store at every call.
class LibraryRulesConfiguration final : public Ioa::IRulesConfiguration {
 public:
  // False when there is no manager or store, when the read fails, or when the item reads false.
  bool MonitoringEnabled() override {
    IConfigurable* store = Store();
    bool enabled = false;
    return store != nullptr && Succeeded(GetConfigBoolValue(store, 0, kItemIoaEnabled, &enabled)) && enabled;
  }
  // nullopt tells the caller the item could not be read; an empty list that was read is returned
  // as an empty list.
  std::optional<std::vector<std::u16string>> NoDeleteExtensions() override {
    std::vector<std::u16string> extensions;
    IConfigurable* store = Store();
    if (store == nullptr || Failed(GetConfigStringListValue(store, kItemNoDeleteExtensions, &extensions))) {
      return std::nullopt;
    }
    return extensions;
  }
  std::optional<std::u16string> ExclusionsXml() override {
    std::u16string xml;
    IConfigurable* store = Store();
    if (store == nullptr || Failed(GetConfigStringValue(store, kItemFileRuleExclusions, &xml))) return std::nullopt;
    return xml;
  }

 private:
  // Looked up at every call rather than kept, so the answer follows whatever manager Library()
  // holds at that moment; no manager gives a null store.
  static IConfigurable* Store() {
    const VexoPtr<CConfigMgrPLG>& manager = Library().configManager;
    return manager != nullptr ? manager->Store() : nullptr;
  }
};

// The host's process history (present or not) and path canonizer.
class LibraryFileRulesLookups final : public Ioa::IFileRulesLookups {
 public:
  // Asks the host at every call; the fetched reference is dropped on return, and only whether one
  // came back counts.
  bool ProcessHistoryPresent() override {
    IVexoInterface* host = Library().host;
    if (host == nullptr) return false;
    VexoPtr<IVexoInterface> service;
    return Succeeded(host->QueryInterface(kProcessHistoryServiceIid, service.ReceiveVoid())) && service != nullptr;
  }
  std::u16string CanonicalizePathWithKey(std::u16string_view path, uint32_t userToken, uint64_t processKey) override {
    PathCanonizer* canonizer = Library().services.canonizer.get();
    if (canonizer == nullptr) return {};
    const std::u16string pathText(path);
    // The token value is handed through to the canonizer as it came.
    const auto token = reinterpret_cast<Os::HANDLE>(static_cast<uintptr_t>(userToken));
    // The 64-bit process key is passed as its low 32 bits, then its high 32 bits; for example,
    // 0x0000000500000010 passes 0x10 and then 0x5.
    VexoPtr<CanonizerText> text = VexoPtr<CanonizerText>::Adopt(canonizer->CanonicalizeForProcess(
        pathText.c_str(), token, u"", static_cast<uint32_t>(processKey), static_cast<uint32_t>(processKey >> 32)));
    if (text == nullptr || text->GetText() == nullptr) return {};
    // The returned string is built from the text before the local text object goes out of scope.
    return text->GetText();
  }
};

LibraryRulesConfiguration g_configuration;
LibraryFileRulesLookups g_lookups;
// Set only by the life-cycle exports; the exchange in DestroyMonitoringRules makes any later load
// see null.
std::atomic<Ioa::RegistryRuleSet*> g_registryRules{nullptr};
std::atomic<Ioa::CFileRules*> g_fileRules{nullptr};

// nullopt when the file gave no text; otherwise the text is copied and the returned buffer is
// freed with Pfree.
std::optional<std::string> ReadRegistryRulesText() {
  char* text = Controller::ReadEncipheredDataFile(kRegistryRulesFile, 0);
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  Pfree(text);
  return copy;
}

}  // namespace

// The registry rule set is made even when no text was read, but it is then left unpublished.
void CreateMonitoringRules() {
  if (g_registryRules.load() == nullptr) {
    std::optional<std::string> text = ReadRegistryRulesText();
    // Taken before the move, because text is handed over to the rule set.
    const bool read = text.has_value();
    auto rules =
        std::make_unique<Ioa::RegistryRuleSet>(std::move(text), g_configuration, Ioa::ChannelFilterVariables());
    if (read) rules->Publish();
    // Stored only after Publish, so a reader that loads the pointer never meets a set that is
    // still awaiting its publish.
    g_registryRules.store(rules.release());
  }
  if (g_fileRules.load() == nullptr) {
    auto rules = std::make_unique<Ioa::CFileRules>(g_configuration, Ioa::ChannelFilterVariables(), g_lookups);
    // Load runs before the pointer is stored, so no reader can reach the object while it is
    // loading.
    rules->Load();
    g_fileRules.store(rules.release());
  }
}

void ClearRegistryRules() {
  if (Ioa::RegistryRuleSet* rules = g_registryRules.load()) rules->Clear();
}

void DestroyMonitoringRules() {
  // exchange nulls each pointer before the delete, so a later CreateMonitoringRules makes fresh
  // objects; deleting a null pointer does nothing.
  delete g_registryRules.exchange(nullptr);
  delete g_fileRules.exchange(nullptr);
}

void LoadFileRules() {
  if (Ioa::CFileRules* rules = g_fileRules.load()) rules->Load();
}

void ClearNoDeleteExtensions() {
  if (Ioa::CFileRules* rules = g_fileRules.load()) rules->ClearNoDeleteExtensions();
}

void OnFileRulesConfigChanged(uint32_t item) {
  if (Ioa::CFileRules* rules = g_fileRules.load()) rules->OnConfigChanged(item);
}

bool IsRegistryEventExcluded(uint32_t operationId, std::u16string_view key, std::u16string_view valueName,
                             std::u16string_view data) {
  Ioa::RegistryRuleSet* rules = g_registryRules.load();
  if (rules == nullptr || !rules->IsLoaded()) return false;
  // Once rules are loaded, key and value enumerations are excluded whatever the rules say.
  if (operationId == kOperationIdRegistryPostEnumKey || operationId == kOperationIdRegistryPostEnumValue) return true;
  // A match keeps the event, so an event that matches no rule is excluded.
  return !rules->Match(key, valueName, data);
}

bool IsRegistryNotificationWanted(HostNotification* notification) {
  constexpr uint32_t kBehaviourNotification = 0x200014;
  constexpr uint32_t kMitreNotification = 0x200054;
  constexpr uint32_t kItemKey = 0x03;
  constexpr uint32_t kItemValueName = 0x23;
  constexpr uint32_t kItemData = 0x24;
  Ioa::RegistryRuleSet* rules = g_registryRules.load();
  // Without loaded rules or without a notification, nothing is filtered out.
  if (rules == nullptr || !rules->IsLoaded() || notification == nullptr) return true;
  const uint32_t code = notification->GetCode();
  if (code != kMitreNotification && code != kBehaviourNotification) return true;
  const OlEventValue value(notification);
  const std::optional<Controller::OlEventRecordReader>& record = value.Record();
  if (!record) return true;
  // Only the low 16 bits of the header's operation type are compared.
  const uint32_t operationType = record->Header().operationType & 0xFFFF;
  const uint32_t operationId = record->Header().operationId;
  // Every case except a 0x200054 MITRE registry change is kept; a 0x200014 notification passes the
  // code test above only to be kept here.
  if (operationType == kOperationLast || code != kMitreNotification || operationType != kOperationTypeMitreRegistry ||
      operationId == kOperationIdRegistryPostEnumKey || operationId == kOperationIdRegistryPostEnumValue) {
    return true;
  }
  std::u16string key;
  std::u16string valueName;
  std::u16string data;
  // Other item numbers are ignored. A data item shorter than 2 bytes leaves data empty, and a
  // repeated item number keeps its last text.
  record->ForEachItem([&](const Controller::OlEventRecordItem& item) {
    if (item.Number() == kItemKey) {
      key = Controller::ReadItemText(item.data);
    } else if (item.Number() == kItemValueName) {
      valueName = Controller::ReadItemText(item.data);
    } else if (item.Number() == kItemData && item.data.size() >= 2) {
      data = Controller::ReadItemText(item.data);
    }
  });
  return rules->Match(key, valueName, data);
}

bool IsDeletedFileExcluded(std::u16string_view path, uint64_t processKey, uint32_t userToken) {
  Ioa::CFileRules* rules = g_fileRules.load();
  // The path is looked up only when file rules exist and are loaded.
  return rules != nullptr && rules->IsLoaded() && rules->IsExcluded(path, processKey, userToken);
}

Ioa::RegistryRuleSet* RegistryRules() { return g_registryRules.load(); }

Ioa::CFileRules* FileRules() { return g_fileRules.load(); }

}  // namespace Vexo::IoaController
