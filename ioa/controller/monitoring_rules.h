// The library's registry monitoring rules ("KVXIOARegRules.dat") and file
// rules (no-delete extensions and exclusions): made at service start,
// consulted by the notification filter and the enrichers, cleared at
// pre-stop and destroyed at finalisation, after the last call in flight.
#pragma once

#include <cstdint>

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

// The objects, or null; valid while the caller holds an in-flight
// reference of the library (or runs on a life-cycle export).
Ioa::RegistryRuleSet* RegistryRules();
Ioa::CFileRules* FileRules();

}  // namespace Vexo::IoaController
