// Configuration reads and writes of the behaviour object: through the global
// configuration store handed to the controller, or through the process's
// configuration manager (its cache when it keeps the item, else its store).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hostapi/configuration.h"

namespace Vexo::Controller {

// Store readers: 0x80000104 without a store; *out is set only on success.
uint32_t ReadStoreBool(IConfigurable* store, uint32_t item, bool* out);
uint32_t ReadStoreUInt(IConfigurable* store, uint32_t item, uint32_t* out);
uint32_t ReadStoreText(IConfigurable* store, uint32_t item, std::u16string* out);
uint32_t ReadStoreStringList(IConfigurable* store, uint32_t item, std::vector<std::u16string>* out);

// Manager readers: 0x80000104 when the manager is absent or not ready.
uint32_t ReadManagerBoolStatus(uint32_t item, bool* out);
bool ReadManagerBool(uint32_t item, bool defaultValue);
uint32_t ReadManagerUInt(uint32_t item, uint32_t defaultValue);
int64_t ReadManagerInt64(uint32_t item, int64_t defaultValue);
std::u16string ReadManagerString(uint32_t item, const std::u16string& defaultValue);

// Sets the wide text as the item at scope 0 through the manager's store;
// 0x80000104 when the manager is absent or not ready.
uint32_t PublishConfigString(uint32_t item, const std::u16string& text);

// The manager's store (its configuration service) when it is ready, else null.
IConfigurable* ReadyManagerStore();

}  // namespace Vexo::Controller
