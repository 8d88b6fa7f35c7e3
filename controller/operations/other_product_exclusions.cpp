#include "controller/operations/other_product_exclusions.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "controller/events/event_base.h"
#include "controller/operations/event_log_scope.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/process_locale.h"
#include "platform/os/processes.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kRepeatWindowMs = 200;
constexpr uint64_t kSystemProcessKey = 4;
constexpr uint32_t kTraceExclusion = 70;

RecentTextWindow& RepeatWindow() {
  static RecentTextWindow window;
  return window;
}

void Trace(const char* text, uint32_t kind, std::u16string_view image, std::u16string_view target) {
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kTraceExclusion,
                           "exclusion: {} (kind {} image {} target {})", text, kind, image, target);
}

std::u16string Upper(std::u16string_view text) { return ProcessLocale::ToUpper(text); }

bool Contains(std::u16string_view text, std::u16string_view part) {
  return Upper(text).find(Upper(part)) != std::u16string::npos;
}

// Equality without regard to case: texts of other lengths differ at once,
// and only units that differ are mapped.
bool Equals(std::u16string_view a, std::u16string_view b) { return ProcessLocale::EqualsLowerCased(a, b); }

bool StartsWith(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && Equals(text.substr(0, prefix.size()), prefix);
}

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && Equals(text.substr(text.size() - suffix.size()), suffix);
}

bool EqualsAny(std::u16string_view a, std::initializer_list<std::u16string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::u16string_view name) { return Equals(a, name); });
}

std::u16string_view NameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::u16string_view ExtensionOf(std::u16string_view path) {
  const std::u16string_view name = NameOf(path);
  const size_t dot = name.rfind(u'.');
  return dot == std::u16string_view::npos ? std::u16string_view() : name.substr(dot);
}

std::u16string FloatText(uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

// The registry kinds: keys of the machine's control sets that services
// rewrite all the time.
bool IsNoisyControlSetKey(std::u16string_view target, std::u16string_view value, COperationInfoBase& operation) {
  constexpr std::u16string_view kControlSet = u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet";
  if (target.size() < 51 || !StartsWith(target, kControlSet)) return false;
  const std::u16string_view rest = target.substr(39);  // after the three digits and "\"
  if (Equals(rest, u"Services\\W32Time\\Config")) return true;
  for (std::u16string_view part : {u"Services\\W32Time\\SecureTimeLimits", u"Services\\SharedAccess\\Epoch",
                                   u"Services\\SmsRouter\\State", u"Services\\mpssvc\\Parameters", u"Services\\bam"}) {
    if (Contains(rest, part)) return true;
  }
  if (Contains(rest, u"Services\\Tcpip\\Parameters") || Contains(rest, u"Services\\Tcpip6\\Parameters")) {
    // A name server written again with the data it had is noise; a
    // changed one is kept.
    if (EqualsAny(value, {u"DhcpNameServer", u"NameServer"})) return IsRepeatedRegistryValue(operation);
    return true;
  }
  if (Contains(rest, u"Services\\Scarlet\\Parameters")) return Equals(value, u"PolicyCache");
  if (Contains(rest, u"Services\\mfehidk")) return EqualsAny(value, {u"VTPCerts", u"MFEELAMK"});
  if (Contains(rest, u"Services\\mfeaack")) return true;
  if (Contains(rest, u"Services\\RapportCerberus_2204255")) return Equals(value, u"json");
  if (Contains(rest, u"Services\\tcesd\\Params")) return Equals(value, u"TCConfig");
  if (Contains(rest, u"Services\\rdyboost\\Parameters")) return Equals(value, u"BootPlan");
  if (Contains(rest, u"Services\\DeviceAssociationService\\State\\Store\\Bluetooth")) return true;
  if (Contains(rest, u"Services\\EventLog\\Security")) {
    if (value.empty()) {
      Trace("event-log key without a value: registry action not mapped", operation.GetKind(), u"", target);
      return false;
    }
    return !Equals(value, u"CustomSD");
  }
  return false;
}

}  // namespace

bool IsOtherProductExclusion(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t kind = operation.GetKind();
  const std::u16string& image = event->GetImagePath();
  const std::u16string& target = event->GetTargetPath();
  const std::u16string_view name = NameOf(image);
  const std::u16string& canonicalImage = event->GetCanonicalImagePath();
  const std::u16string& canonicalTarget = event->GetCanonicalTargetPath();
  // Asked only by the few rows that need it (most operations reach none).
  const auto systemImage = [&canonicalImage] { return StartsWithSystemMacro(canonicalImage); };

  if (Equals(name, u"LYNCHTMLCONV.EXE")) {
    const std::u16string_view file = NameOf(target);
    if (!file.empty() && file[0] == u'~' && EndsWith(file, u".doc")) {
      Trace("conversion helper's temporary document", kind, image, target);
      return true;
    }
  }
  if (Equals(name, u"JAVAW.EXE") && Contains(image, u"\\TF7\\java\\jre1.6\\bin\\")) return true;

  switch (kind) {
    case 8:
      if (Equals(name, u"TRUSTEDINSTALLER.EXE")) {
        return Contains(image, u"\\SERVICING\\") && StartsWith(canonicalImage, u"3|WINDOWS|\\SERVICING\\");
      }
      if (Equals(name, u"SVCHOST.EXE")) {
        return Contains(target, u"\\MICROSOFT\\GROUP POLICY\\HISTORY") &&
               StartsWith(canonicalTarget, u"3|COMMON_APPDATA|\\MICROSOFT\\GROUP POLICY\\HISTORY") && systemImage();
      }
      if (Equals(name, u"CHROME.EXE")) return Contains(target, u"\\GOOGLE\\CHROME\\USER DATA\\DEFAULT\\JUMPLISTICONS");
      if (EqualsAny(name, {u"klnagent.exe", u"klndumper.exe", u"UserProfileManager.exe"})) return true;
      if (Equals(name, u"sdxhelper.EXE")) return Contains(target, u"\\Microsoft\\Office\\SolutionPackages");
      if (Equals(name, u"msedgewebview2.exe")) {
        return StartsWith(canonicalTarget, u"3|TEMP|\\") &&
               (Contains(target, u"\\edge_bits_") || Contains(target, u"\\msedge_url_fetcher_"));
      }
      return false;
    case 9:
      return Equals(name, u"TRANSFERMANAGER.EXE") && Contains(target, u"\\SAE\\TRANSFERMANAGER\\");
    case 10:
    case 50: {
      if (Equals(name, u"TRANSFERMANAGER.EXE") && Contains(target, u"\\SAE\\TRANSFERMANAGER\\")) return true;
      if (Equals(name, u"JAVA.EXE") && Contains(target, u"SidER\\") &&
          StartsWith(canonicalTarget, u"3|SYSTEMDRIVE|\\SidER\\ControlEnergetico")) {
        return true;
      }
      if (Equals(name, u"McScript_InUse.EXE") && Contains(image, u"\\McAfee\\Common Framework\\x86\\") &&
          StartsWith(canonicalImage, u"3|PROGRAM_FILESX86|\\McAfee\\")) {
        return true;
      }
      if (Equals(name, u"POWERSHELL.EXE") && Contains(image, u"\\WindowsPowerShell\\v1.0\\") &&
          Contains(target, u"\\Datos\\Ofima\\") && systemImage()) {
        return true;
      }
      if (Equals(name, u"CashlogyLogService.exe") && Contains(image, u"\\Cashlogy\\LogService\\") &&
          Contains(target, u"\\Cashlogy\\LogService\\") && Equals(ExtensionOf(target), u".ZIP")) {
        return true;
      }
      const std::u16string_view extension = ExtensionOf(target);
      if (Equals(extension, u".CAB") && EqualsAny(name, {u"SVCHOST.EXE", u"TASKHOST.EXE", u"RUNDLL32.EXE"}) &&
          systemImage()) {
        return true;
      }
      if (Equals(extension, u".PAK") &&
          ((Contains(target, u"\\GOOGLE\\CHROME\\APPLICATION") && Equals(name, u"CHROME.EXE")) ||
           (Equals(name, u"SVCHOST.EXE") && systemImage()))) {
        return true;
      }
      return false;
    }
    case 11:
    case 12:
    case 33:
    case 68:
    case 69:
      if (Equals(name, u"UserProfileManager.exe")) return true;
      return IsNoisyControlSetKey(target, event->GetRegistryValueName(), operation);
    case 17:
      return event->GetProcessKey() == kSystemProcessKey || event->GetTargetProcessKey() == kSystemProcessKey;
    case 64:
      return Equals(name, u"netbeans.exe") && EqualsAny(ExtensionOf(target), {u".CLASS", u".JAR"});
    case 76:
      return event->GetProcessKey() == kSystemProcessKey;
    default:
      return false;
  }
}

std::u16string BuildRepeatKey(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return {};
  const uint32_t kind = operation.GetKind();
  const std::u16string& image = event->GetImagePath();
  const std::u16string& target = event->GetTargetPath();
  std::u16string part = target;
  switch (kind) {
    case 6:
      if (Contains(image, u"\\$WINDOWS.~BT\\Sources\\SetupHost.Exe") && Contains(target, u"\\$WINDOWS.~BT\\Sources\\")) {
        part = u"\\$WINDOWS.~BT\\Sources\\";
      } else if (Contains(image, u"\\svchost.exe")) {
        if (Contains(target, u"\\Windows.old\\")) {
          part = u"\\Windows.old\\";
        } else if (Contains(target, u"\\SharedLimitedTime\\")) {
          part = u"\\SharedLimitedTime\\";
        }
      }
      break;
    case 7:
      if (Contains(image, u"\\wuauclt.exe") && Contains(target, u"\\WINDOWS\\SoftwareDistribution\\")) {
        part = u"\\WINDOWS|\\SoftwareDistribution\\";
      }
      break;
    case 8:
      if (Contains(image, u"\\svchost.exe") && Contains(target, u"\\SoftwareDistribution\\")) {
        part = u"\\SoftwareDistribution\\";
      }
      break;
    case 33:
    case 69:
      if (Contains(image, u"\\$WINDOWS.~BT\\Sources\\SetupHost.Exe") &&
          Contains(target, u"\\REGISTRY\\A\\{d3fc64c3-d736-1a09-4e08-be7e86bc0dde}\\Root\\")) {
        part = u"\\REGISTRY\\A\\{d3fc64c3-d736-1a09-4e08-be7e86bc0dde}\\Root\\";
      } else if (Contains(image, u"\\$WINDOWS.~BT\\Sources\\SetupHost.Exe") &&
                 Contains(target, u"\\REGISTRY\\MACHINE\\")) {
        part = u"\\REGISTRY\\MACHINE\\";
      } else {
        // The value name keeps writes of different values apart.
        part = target + event->GetRegistryValueName();
      }
      break;
    default:
      break;
  }
  return Upper(FloatText(kind) + image + part);
}

void ClearRepeatKeys() { RepeatWindow().Clear(); }

bool IsRepeatedOperation(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t kind = operation.GetKind();
  for (uint32_t never : {0u, 3u, 24u, 39u, 42u, 53u, 64u, 66u, 67u, 68u, 69u, 73u, 89u, 90u}) {
    if (kind == never) return false;
  }
  if (!RepeatWindow().CheckAndTouch(BuildRepeatKey(operation), kRepeatWindowMs)) return false;
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kTraceExclusion,
                           "exclusion: repeat within 200 ms (process {} kind {} target {} image {})",
                           event->GetProcessKey(), kind, event->GetTargetPath(), event->GetImagePath());
  return true;
}

namespace {

bool IsExcludedOperation(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  // Process id 0 is no process of ours: it stands for "unknown" here.
  const uint64_t ownProcess = Os::GetCurrentProcessId();
  if (ownProcess != 0 && event->GetProcessKey() == ownProcess) return true;
  if (IsOtherProductExclusion(operation)) return true;
  if (IsServicingWriteExcluded(operation) || IsDriveEncryptionChildExcluded(operation)) return true;
  return IsRepeatedOperation(operation);
}

}  // namespace

// A dropped operation's log scope is completed without a result.
bool IsExcludedByOtherProducts(COperationInfoBase& operation) {
  if (!IsExcludedOperation(operation)) return false;
  operation.GetEventLogScope().Commit(false);
  return true;
}

}  // namespace Vexo::Controller
