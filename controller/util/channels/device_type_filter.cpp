/*
 * Publishes the device-type list into the filter variable while protection is on and clears it on
 * request, using an atomic flag so that each call acts only when the published state changes.
 * Publish reads the protection switch only when the list is not yet published, then sends one
 * clear followed by one add per type. Clear sends one clear. Reset only drops the flag and leaves
 * whatever the filter holds.
 */
#include "controller/util/channels/device_type_filter.h"

#include <atomic>
#include <string_view>

#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/common/util_trace.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "managers/controller_hooks.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kDeviceTypeVariable = u"DC_DEVICE_TYPE";

// The device types published, in order.
constexpr uint32_t kPublishedDeviceTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};

// 1 while the variable is published. Read and written by the export threads
// and the configuration-change handler.
std::atomic<uint8_t> g_published{0};

// False when there is no configuration service, when the read fails, or when the switch reads
// false.
bool IsProtectionOn() {
  const VexoPtr<IConfigurable> store = LogHooks().GetConfigService();
  bool on = false;
  return store && Succeeded(GetConfigBool(store.get(), 0, kProtectionItem, &on)) && on;
}

}  // namespace

void PublishDeviceTypeFilter() {
  if (g_published.load(std::memory_order_acquire) == 1 || !IsProtectionOn()) {
    return;
  }
  // Clearing first drops any values that an earlier publish left, before the nine adds that
  // follow.
  ClearFilterVariable(kDeviceTypeVariable, kFilterValueNumber);
  for (const uint32_t deviceType : kPublishedDeviceTypes) {
    SetFilterVariableU32(kDeviceTypeVariable, deviceType);
  }
  g_published.store(1, std::memory_order_release);
  UtilTrace().Message(kTraceFlagFilterVariables, Os::kTraceLevelInformation, kTraceDeviceTypeFilterPublished,
                      "device-type filter published");
}

void ClearDeviceTypeFilter() {
  if (g_published.load(std::memory_order_acquire) != 1) {
    return;
  }
  ClearFilterVariable(kDeviceTypeVariable, kFilterValueNumber);
  g_published.store(0, std::memory_order_release);
  UtilTrace().Message(kTraceFlagFilterVariables, Os::kTraceLevelInformation, kTraceDeviceTypeFilterCleared,
                      "device-type filter cleared");
}

void ResetDeviceTypeFilter() { g_published.store(0, std::memory_order_release); }

}  // namespace Vexo::Controller
