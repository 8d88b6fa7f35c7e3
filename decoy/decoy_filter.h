// The host's file filter as the decoy plug-in configures it: the paths to
// watch ("DECOY_FILE_PATHS": every decoy directory and what is inside it,
// and every user's Desktop), the applications that may touch them
// ("DECOY_EXCLUDED_APPLICATION_PATHS", parameter 0x04033004 resolved), and
// the filter's switch. The filter is on exactly while protection is on.
//
// Each variable travels as one multi-string message (every entry in UTF-16
// with its NUL, one more NUL at the end) through the filter-configuration
// service's item 0x0200B003.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decoy/decoy_directory_list.h"
#include "framework/vexo_ptr.h"
#include "hostapi/filter_config_service.h"

namespace Vexo::Decoy {

inline constexpr char16_t kDecoyFilePathsVariable[] = u"DECOY_FILE_PATHS";
inline constexpr char16_t kExcludedApplicationPathsVariable[] = u"DECOY_EXCLUDED_APPLICATION_PATHS";
inline constexpr uint32_t kFilterSwitchItem = 0x0200B004;
inline constexpr uint32_t kDecoyFilterFeature = 41;
// The filter status while the filter is off.
inline constexpr uint32_t kFilterOff = 0x8000010B;

// The multi-string bytes of a list.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& entries);

// Sends one variable: 0x80000106 without a service, else the service's status.
uint32_t SetFilterVariableList(HostFilterConfigService* service, std::u16string_view name,
                               const std::vector<std::u16string>& entries);

// The "DECOY_FILE_PATHS" entries of a directory set and the profiles folder.
std::vector<std::u16string> DecoyFilePathEntries(const DecoyDirectorySet& set, std::u16string_view profilesDirectory);

class DecoyFilter {
 public:
  struct Hooks {
    // Parameter 0x04033004; nothing when it cannot be read.
    std::function<std::optional<std::vector<std::u16string>>()> readExcludedApplications;
    // Writes the resolved list back to the store (scope -2).
    std::function<void(const std::vector<std::u16string>&)> writeExcludedApplications;
  };

  DecoyFilter(DecoyDirectories& directories, VexoPtr<HostFilterConfigService> service, Hooks hooks)
      : m_directories(directories), m_service(std::move(service)), m_hooks(std::move(hooks)) {}

  // Both variables; false when one was refused (the exclusions are not sent
  // when the paths were refused).
  bool PushFilterConfiguration();
  // Switches the filter, pushing the variables first when switching on.
  bool SetFilterEnabled(bool on);
  // While on: pushes both variables again and switches on again.
  bool RefreshFilter();
  uint32_t FilterStatus() const;

  // The built-in excluded application (the system's svchost.exe) and the
  // excluded application images of the attribution, rebuilt at every start.
  void InitExcludedApplications();
  void AddBuiltInExclusions();
  std::vector<std::u16string> BuiltInExcludedApplications() const;
  std::vector<std::u16string> ExcludedApplicationImages() const;

  // Parameter 0x04033004 resolved: "reset" means the built-in list; an
  // svchost.exe entry other than the built-in one is replaced by it. A
  // changed list is written back to the store.
  std::vector<std::u16string> ResolveExcludedApplications();

 private:
  bool SetFilterEnabledLocked(bool on);

  DecoyDirectories& m_directories;
  const VexoPtr<HostFilterConfigService> m_service;
  const Hooks m_hooks;

  mutable std::mutex m_lock;  // the switch and its status
  uint32_t m_status = kFilterOff;
  mutable std::mutex m_listsLock;
  std::vector<std::u16string> m_builtInExcludedApplications;
  std::vector<std::u16string> m_excludedApplicationImages;
};

}  // namespace Vexo::Decoy
