// The library's registry monitoring rules ("KVXIOARegRules.dat") and file
// rules (no-delete extensions and exclusions): made at service start,
// consulted by the notification filter and the enrichers, cleared at
// pre-stop and destroyed at finalisation, after the last call in flight.
#pragma once

#include <cstdint>
#include <string_view>

#include "hostapi/notification.h"
#include "ioa/engine/file_rule_exclusions.h"
#include "ioa/engine/registry_rules.h"

namespace Vexo::IoaController {

// The registry rules' data file in the install folder.
inline constexpr const char* kRegistryRulesFile = "KVXIOARegRules.dat";

// Service start: the registry rule set with the text of its data file
// (read, deciphered and deleted), published at once when a text was read;
// then the file rules, loaded. Objects made earlier are kept.
void CreateMonitoringRules();
// Pre-stop: the registry rules leave the filter.
void ClearRegistryRules();
// Finalisation: both objects are destroyed.
void DestroyMonitoringRules();

// What the configuration manager forwards to the file rules; nothing
// without them.
void LoadFileRules();
void ClearNoDeleteExtensions();
void OnFileRulesConfigChanged(uint32_t item);

// What the enrichers ask of the rules about one event.
// A registry event (key, value name, data as text) is dropped when registry
// rules were loaded and none of action 3 matches it; the enumerations of
// keys and values (operation ids 30014, 30016) are always dropped then.
bool IsRegistryEventExcluded(uint32_t operationId, std::u16string_view key, std::u16string_view valueName,
                             std::u16string_view data);
// The notification filter's registry test: false (drop the notification)
// when registry rules were loaded and a MITRE registry change (not an
// enumeration) of a 0x200054 notification matches no rule of action 3.
bool IsRegistryNotificationWanted(HostNotification* notification);
// A deleted file is dropped when the file rules are loaded and exclude it.
bool IsDeletedFileExcluded(std::u16string_view path, uint64_t processKey, uint32_t userToken);

// The objects, or null; valid while the caller holds an in-flight
// reference of the library (or runs on a life-cycle export).
Ioa::RegistryRuleSet* RegistryRules();
Ioa::CFileRules* FileRules();

}  // namespace Vexo::IoaController
