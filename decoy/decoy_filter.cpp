/*
 * Builds the decoy filter's two variables, sends them, and drives the filter's on/off switch.
 * PushFilterConfiguration turns the decoy directory set into path entries and the resolved
 * excluded applications into a second list. MultiStringBytes packs each list and
 * SetFilterVariableList sends it. SetFilterEnabledLocked pushes both lists before switching on and
 * keeps the outcome in m_status, where only VEXO_OK means on. RefreshFilter reuses that path to
 * resend everything while the filter is on. The excluded-application lists sit under their own
 * lock, apart from the switch lock, and resolving them may write a corrected list back through the
 * hooks.
 */
#include "decoy/decoy_filter.h"

#include <array>

#include "controller/util/channels/filter_variable_channel.h"
#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "decoy/system_texts.h"
#include "framework/vexo_result.h"

namespace Vexo::Decoy {
namespace {

// The two numbers of every decoy filter-variable message.
constexpr uint32_t kMessageOperation = 4;
constexpr uint32_t kMessageType = 4;

// A stored list that holds only this entry stands for the built-in exclusions.
constexpr char16_t kResetEntry[] = u"reset";
// Matched case-sensitively as a substring of the stored entries.
constexpr char16_t kSvchost[] = u"svchost.exe";

// The images the attribution treats as excluded applications, in order.
constexpr std::array<std::u16string_view, 17> kBuiltInExclusions = {
    u"%ProgramW6432%\\google\\chrome\\application\\chrome.exe",
    u"%ProgramW6432%\\Internet Explorer\\iexplore.exe",
    u"%ProgramW6432%\\mozilla firefox\\firefox.exe",
    u"%SYSTEMROOT%\\explorer.exe",
    u"%SYSTEMROOT%\\system32\\rdpinit.exe",
    u"%SYSTEMROOT%\\system32\\services.exe",
    u"%SYSTEMROOT%\\system32\\taskeng.exe",
    u"%SYSTEMROOT%\\system32\\userinit.exe",
    u"%SYSTEMROOT%\\system32\\winlogon.exe",
    u"%SYSTEMROOT%\\SystemApps\\Microsoft.MicrosoftEdge_8wekyb3d8bbwe\\MicrosoftEdge.exe",
    u"%PROGRAMFILES(X86)%\\google\\chrome\\application\\chrome.exe",
    u"%PROGRAMFILES(X86)%\\Internet Explorer\\iexplore.exe",
    u"%PROGRAMFILES(X86)%\\mozilla firefox\\firefox.exe",
    u"%SYSTEMROOT%\\SysWow64\\explorer.exe",
    u"%SYSTEMROOT%\\SysWow64\\rdpinit.exe",
    u"%SYSTEMROOT%\\SysWow64\\taskeng.exe",
    u"%SYSTEMROOT%\\SysWow64\\userinit.exe",
};

void TraceFailure(std::u16string_view what, uint32_t status) {
  DecoyTrace().Message(kTraceFilter, Os::kTraceLevelError, kMsgFilterVariable, "filter {} failed: {}", what,
                       Os::Hex(status));
}

}  // namespace

// Little-endian UTF-16 with each entry followed by a NUL unit and the whole list by one more NUL
// unit. For example, {u"ab"} gives 'a' 00 'b' 00 00 00 00 00, which is eight bytes, and an empty
// list gives two zero bytes.
std::vector<uint8_t> MultiStringBytes(const std::vector<std::u16string>& entries) {
  std::vector<uint8_t> bytes;
  auto append = [&bytes](char16_t unit) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (const auto& entry : entries) {
    for (const char16_t unit : entry) {
      append(unit);
    }
    append(u'\0');
  }
  append(u'\0');
  return bytes;
}

uint32_t SetFilterVariableList(HostFilterConfigService* service, std::u16string_view name,
                               const std::vector<std::u16string>& entries) {
  if (service == nullptr) {
    return VEXO_E_EMPTY_HOLDER;
  }
  const std::vector<uint8_t> bytes = MultiStringBytes(entries);
  // The service is wrapped as an IConfigurable holder, and the byte count is narrowed to 32 bits.
  // BuildNamedValueBlob's status is returned as it is.
  Controller::FilterConfigHolder holder{VexoPtr<IConfigurable>(service)};
  const uint32_t status = Controller::BuildNamedValueBlob(&holder, name, kMessageOperation, kMessageType,
                                                          static_cast<uint32_t>(bytes.size()), bytes.data());
  DecoyTrace().Message(kTraceFilter, Os::kTraceLevelVerbose, kMsgFilterVariable, "filter variable {}: {} entries -> {}",
                       name, entries.size(), Os::Hex(status));
  return status;
}

// Each directory gives two entries and the Desktops give one more, so N directories give 2N+1
// entries. For example, "C:\\D\\" yields the prefixed forms of "C:\\D" and "C:\\D\\*".
std::vector<std::u16string> DecoyFilePathEntries(const DecoyDirectorySet& set, std::u16string_view profilesDirectory) {
  std::vector<std::u16string> entries;
  for (const auto& directory : set) {
    std::u16string wide = WidenUtf8(directory);
    // Dropping one trailing separator keeps the wildcard entry from becoming "C:\\D\\\\*".
    if (wide.ends_with(u'\\')) {
      wide.pop_back();
    }
    entries.push_back(AddLongPathPrefix(wide));
    entries.push_back(AddLongPathPrefix(wide + u"\\*"));
  }
  entries.push_back(AddLongPathPrefix(std::u16string(profilesDirectory) + u"\\*\\Desktop"));
  return entries;
}

bool DecoyFilter::PushFilterConfiguration() {
  const std::vector<std::u16string> paths =
      DecoyFilePathEntries(m_directories.CopyDecoyDirectorySet(), WidenUtf8(GetProfilesDirectoryUtf8()));
  const uint32_t pathsStatus = SetFilterVariableList(m_service.get(), kDecoyFilePathsVariable, paths);
  // A refused path list returns here, before SetFilterEnabledLocked calls the switch, so m_status
  // stays as it was.
  if (Failed(pathsStatus)) {
    TraceFailure(kDecoyFilePathsVariable, pathsStatus);
    return false;
  }
  // The exclusions are resolved anew on every push, so a stored change takes effect at the next
  // switch-on or refresh.
  const uint32_t excludedStatus = SetFilterVariableList(m_service.get(), kExcludedApplicationPathsVariable, [this] {
    std::vector<std::u16string> entries;
    for (const auto& entry : ResolveExcludedApplications()) {
      entries.push_back(AddLongPathPrefix(entry));
    }
    return entries;
  }());
  if (Failed(excludedStatus)) {
    TraceFailure(kExcludedApplicationPathsVariable, excludedStatus);
    return false;
  }
  return true;
}

bool DecoyFilter::SetFilterEnabled(bool on) {
  std::lock_guard lock(m_lock);
  return SetFilterEnabledLocked(on);
}

// Only VEXO_OK counts as on, and kFilterOff or any failure code counts as off. So asking for off
// after a failed switch-on returns true without calling the service, while asking for on tries
// again.
bool DecoyFilter::SetFilterEnabledLocked(bool on) {
  if (on == (m_status == VEXO_OK)) {
    return true;  // already as asked
  }
  if (on && !PushFilterConfiguration()) {
    return false;
  }
  // A missing service yields VEXO_E_NOT_READY, which is recorded like any refusal.
  const uint32_t result = m_service
                              ? m_service->SetFilterState(0, 0, kFilterSwitchItem, kDecoyFilterFeature, on ? 1 : 0)
                              : VEXO_E_NOT_READY;
  DecoyTrace().Message(kTraceFilter, Os::kTraceLevelInformation, kMsgFilterSwitch, "filter switched {}: {}",
                       on ? "on" : "off", Os::Hex(result));
  if (on) {
    // On failure the refusal code stays in m_status, so the filter reads as off and the next
    // request for on retries.
    m_status = result;
    if (Failed(result)) {
      TraceFailure(u"switch on", result);
      return false;
    }
    m_status = VEXO_OK;
    return true;
  }
  if (Failed(result)) {
    // A refused switch-off also leaves a non-OK status, so a later request for off returns true
    // without calling the service.
    m_status = result;
    TraceFailure(u"switch off", result);
    return false;
  }
  m_status = kFilterOff;
  return true;
}

bool DecoyFilter::RefreshFilter() {
  std::lock_guard lock(m_lock);
  if (m_status != VEXO_OK) {
    return false;
  }
  // Forcing the status to off defeats the already-on shortcut, so both variables are pushed and
  // the switch is sent again under the same lock. If that fails, the failure stays in m_status.
  m_status = kFilterOff;
  return SetFilterEnabledLocked(true);
}

uint32_t DecoyFilter::FilterStatus() const {
  std::lock_guard lock(m_lock);
  return m_status;
}

void DecoyFilter::InitExcludedApplications() {
  std::vector<std::u16string> builtIn = {GetSystemDirectoryText() + u"\\svchost.exe"};
  std::lock_guard lock(m_listsLock);
  m_builtInExcludedApplications.swap(builtIn);
}

void DecoyFilter::AddBuiltInExclusions() {
  std::vector<std::u16string> images;
  for (const auto text : kBuiltInExclusions) {
    images.push_back(ToLowerWide(ExpandEnvironmentText(text)));
  }
  std::lock_guard lock(m_listsLock);
  // The whole image list is replaced on each call, so repeated starts do not pile up duplicates.
  m_excludedApplicationImages.swap(images);
}

std::vector<std::u16string> DecoyFilter::BuiltInExcludedApplications() const {
  std::lock_guard lock(m_listsLock);
  return m_builtInExcludedApplications;
}

std::vector<std::u16string> DecoyFilter::ExcludedApplicationImages() const {
  std::lock_guard lock(m_listsLock);
  return m_excludedApplicationImages;
}

std::vector<std::u16string> DecoyFilter::ResolveExcludedApplications() {
  std::vector<std::u16string> builtIn = BuiltInExcludedApplications();
  if (builtIn.empty()) {
    // Not started yet: the built-in entry is still needed, or "reset" would
    // resolve to nothing and be written back as an empty list.
    InitExcludedApplications();
    builtIn = BuiltInExcludedApplications();
  }
  // A missing read hook and an unreadable parameter both read as "reset".
  std::vector<std::u16string> list =
      (m_hooks.readExcludedApplications ? m_hooks.readExcludedApplications() : std::nullopt)
          .value_or(std::vector<std::u16string>{kResetEntry});
  // Only a list of exactly one "reset" is replaced. A "reset" among other entries stays an
  // ordinary entry.
  if (list.size() == 1 && list.front() == kResetEntry) {
    list = builtIn;
    if (m_hooks.writeExcludedApplications) {
      m_hooks.writeExcludedApplications(list);
    }
    return list;
  }
  for (auto& entry : list) {
    // Only the first entry containing svchost.exe is looked at. If it differs from the built-in
    // path, it is overwritten and the whole list is written back, so {"D:\\x\\svchost.exe",
    // "D:\\a.exe"} becomes {built-in path, "D:\\a.exe"}.
    if (entry.find(kSvchost) == std::u16string::npos) {
      continue;
    }
    if (entry != builtIn.front()) {
      entry = builtIn.front();
      if (m_hooks.writeExcludedApplications) {
        m_hooks.writeExcludedApplications(list);
      }
    }
    break;
  }
  return list;
}

}  // namespace Vexo::Decoy
