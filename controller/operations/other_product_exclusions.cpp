#include "controller/operations/other_product_exclusions.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <span>

#include "controller/events/event_base.h"
#include "controller/operations/event_log_scope.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/channels/recent_text_window.h"
#include "controller/util/config/install_directory.h"
#include "controller/util/config/registry_action_code.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/system/rdp_port.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/maker/kvlutil/crc32.h"
#include "platform/os/processes.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kRepeatWindowMs = 200;
constexpr uint64_t kSystemProcessKey = 4;
constexpr uint32_t kTraceExclusion = 70;
constexpr uint32_t kFileAttributeDirectory = 0x10;

// Remediation actions whose operations are not analysed: action 5, or any
// action with a result.
constexpr int32_t kRemediationActionDropped = 5;

// The maker's own other products, whose routine work floods the log: the
// folders of its other endpoint agent, that agent's service executable,
// and its systems-management service with the log file the service keeps
// rewriting.
constexpr std::u16string_view kOtherAgentFolders[] = {
    u"3|PROGRAM_FILESX86|\\Tarsk Direzoze\\Endpoint Agent\\",
    u"3|PROGRAM_FILESX86|\\Tarsk Direzoze\\Endpoint Agent Data\\",
};
constexpr std::u16string_view kOtherAgentService = u"\\Tarsk Direzoze\\Endpoint Agent\\TDEndpointSvc.exe";
constexpr std::u16string_view kManagementService = u"\\Tarsk Direzoze\\Systems Management\\TDSysMgmtSvc.exe";
constexpr std::u16string_view kManagementServiceLog = u"\\TDSysMgmtSvc.log";

// Where another security product keeps its install folder (64-bit view).
constexpr char16_t kOtherProductInfoKey[] = u"SOFTWARE\\ESET\\ESET Security\\CurrentVersion\\Info";
constexpr char16_t kOtherProductInstallValue[] = u"InstallDir";
constexpr size_t kOtherProductInstallBytes = 2080;

RecentTextWindow& RepeatWindow() {
  static RecentTextWindow window;
  return window;
}

void Trace(const char* text, uint32_t kind, std::u16string_view image, std::u16string_view target) {
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kTraceExclusion,
                           "exclusion: {} (kind {} image {} target {})", text, kind, image, target);
}

std::u16string Upper(std::u16string_view text) { return ProcessLocale::ToUpper(text); }

// Whether the upper-cased text holds the upper-cased part. Upper-casing maps
// unit for unit, so the part is compared at each place of the text without
// making either text; an empty part is found at once.
bool Contains(std::u16string_view text, std::u16string_view part) {
  if (part.empty()) return true;
  if (part.size() > text.size()) return false;
  // A place whose first unit differs is passed over before the rest is
  // compared.
  const char16_t first = ProcessLocale::ToUpper(part.front());
  const size_t last = text.size() - part.size();
  for (size_t at = 0; at <= last; ++at) {
    if (ProcessLocale::ToUpper(text[at]) == first &&
        ProcessLocale::EqualsUpperCased(text.substr(at, part.size()), part)) {
      return true;
    }
  }
  return false;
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

std::u16string FloatText(double value) {
  char text[64];
  std::snprintf(text, sizeof(text), "%f", value);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

void AppendDecimal(std::u16string& text, uint64_t value) { text.append(WideDecimal(value).View()); }

// What FloatText gives a whole number: its digits and six decimal zeros
// (every 32-bit number is exact as a double).
void AppendWholeFloatText(std::u16string& text, uint32_t value) {
  AppendDecimal(text, value);
  text.append(u".000000");
}

bool IsExistingDirectory(std::u16string_view path) {
  if (path.empty()) return false;
  const int32_t attributes = FileExists(path);
  return attributes != -1 && (static_cast<uint32_t>(attributes) & kFileAttributeDirectory) != 0;
}

// The install folder of the other security product, read from the registry
// once per process whether the read succeeds or not.
struct OtherProductFolder {
  std::mutex lock;
  bool read = false;
  std::u16string folder;
};

OtherProductFolder& TheOtherProductFolder() {
  static OtherProductFolder kept;
  return kept;
}

std::u16string ReadOtherProductFolder() {
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kOtherProductInfoKey, 0, Os::KEY_READ | Os::KEY_WOW64_64KEY, &key) !=
      Os::ERROR_SUCCESS) {
    return {};
  }
  uint8_t bytes[kOtherProductInstallBytes] = {};
  Os::DWORD size = sizeof(bytes);
  Os::DWORD type = 0;
  std::u16string folder;
  if (Os::RegQueryValueExW(key, kOtherProductInstallValue, nullptr, &type, bytes, &size) == Os::ERROR_SUCCESS &&
      (type == Os::REG_SZ || type == Os::REG_EXPAND_SZ)) {
    // The text up to its NUL, never past what was read.
    for (size_t at = 0; at + 1 < std::min<size_t>(size, sizeof(bytes)); at += 2) {
      const char16_t unit = static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
      if (unit == u'\0') break;
      folder.push_back(unit);
    }
  }
  Os::RegCloseKey(key);
  return folder;
}

std::u16string OtherProductInstallFolder() {
  OtherProductFolder& kept = TheOtherProductFolder();
  std::lock_guard hold(kept.lock);
  if (!kept.read) {
    kept.folder = ReadOtherProductFolder();
    kept.read = true;
  }
  return kept.folder;
}

// What the rules look at, with the canonical paths worked out only when a
// rule asks for them.
struct Facts {
  COperationInfoBase& operation;
  CEventBase& event;
  uint32_t kind;
  std::u16string_view image;
  std::u16string_view target;
  std::u16string_view name;

  std::u16string_view CanonicalImage() const { return operation.GetCanonicalProcessPath(false); }
  std::u16string_view CanonicalTarget() const { return operation.GetCanonicalPath(); }
  bool SystemImage() const { return StartsWithSystemMacro(CanonicalImage()); }
};

using Rule = bool (*)(const Facts&);

// A rule for one image name; an empty name stands for any other image.
struct ImageRule {
  std::u16string_view image;
  Rule holds;
};

// The row of the image, else the row for any other image; null when the
// table has neither.
template <size_t N>
const ImageRule* FindImageRule(const ImageRule (&rules)[N], std::u16string_view name) {
  const ImageRule* anyOther = nullptr;
  for (const ImageRule& rule : rules) {
    if (rule.image.empty()) {
      anyOther = &rule;
    } else if (Equals(name, rule.image)) {
      return &rule;
    }
  }
  return anyOther;
}

bool Always(const Facts& /*facts*/) { return true; }

// --- Rules of any kind ---

// The image text is the event's own, ended by a NUL: no copy is made to end it.
bool IsAgentHelper(const Facts& facts) { return IsOwnHelperModule(facts.event.GetImagePath().c_str()); }

bool IsInOtherProductFolder(const Facts& facts) {
  if (!Equals(facts.name, u"ekrn.exe")) return false;
  const std::u16string folder = OtherProductInstallFolder();
  if (folder.empty() || !Contains(facts.image, folder)) return false;
  Trace("other security product's kernel service", facts.kind, facts.image, facts.target);
  return true;
}

bool IsConversionHelperDocument(const Facts& facts) {
  if (!Equals(facts.name, u"LYNCHTMLCONV.EXE")) return false;
  const std::u16string_view file = NameOf(facts.target);
  if (file.empty() || file[0] != u'~' || !EndsWith(file, u".doc")) return false;
  Trace("conversion helper's temporary document", facts.kind, facts.image, facts.target);
  return true;
}

bool IsOldBusinessJava(const Facts& facts) {
  return Equals(facts.name, u"JAVAW.EXE") && Contains(facts.image, u"\\TF7\\java\\jre1.6\\bin\\");
}

constexpr Rule kAnyKindRules[] = {
    IsAgentHelper,
    IsInOtherProductFolder,
    IsConversionHelperDocument,
    IsOldBusinessJava,
};

// The systems-management service rewriting its own log.
bool IsManagementServiceLog(const Facts& facts) {
  return Contains(facts.image, kManagementService) && EndsWith(facts.target, kManagementServiceLog);
}

// --- Kind 8, DIRCREATED ---

bool IsInstallerServicingFolder(const Facts& facts) {
  return Contains(facts.image, u"\\SERVICING\\") && StartsWith(facts.CanonicalImage(), u"3|WINDOWS|\\SERVICING\\");
}

bool IsGroupPolicyHistory(const Facts& facts) {
  return Contains(facts.target, u"\\MICROSOFT\\GROUP POLICY\\HISTORY") &&
         StartsWith(facts.CanonicalTarget(), u"3|COMMON_APPDATA|\\MICROSOFT\\GROUP POLICY\\HISTORY") &&
         facts.SystemImage();
}

bool IsBrowserJumpListIcons(const Facts& facts) {
  return Contains(facts.target, u"\\GOOGLE\\CHROME\\USER DATA\\DEFAULT\\JUMPLISTICONS");
}

bool IsOfficeSolutionPackage(const Facts& facts) {
  return Contains(facts.target, u"\\Microsoft\\Office\\SolutionPackages");
}

bool IsWebViewTemporaryFolder(const Facts& facts) {
  return StartsWith(facts.CanonicalTarget(), u"3|TEMP|\\") &&
         (Contains(facts.target, u"\\edge_bits_") || Contains(facts.target, u"\\msedge_url_fetcher_"));
}

// These images decide alone.
constexpr ImageRule kDirectoryCreationImages[] = {
    {u"TRUSTEDINSTALLER.EXE", IsInstallerServicingFolder},
    {u"SVCHOST.EXE", IsGroupPolicyHistory},
    {u"CHROME.EXE", IsBrowserJumpListIcons},
    {u"klnagent.exe", Always},
    {u"klndumper.exe", Always},
    {u"UserProfileManager.exe", Always},
};
// Asked after the other agent's folders.
constexpr ImageRule kDirectoryCreationOtherImages[] = {
    {u"sdxhelper.EXE", IsOfficeSolutionPackage},
    {u"msedgewebview2.exe", IsWebViewTemporaryFolder},
};

bool DirectoryCreated(const Facts& facts) {
  if (const ImageRule* rule = FindImageRule(kDirectoryCreationImages, facts.name)) return rule->holds(facts);
  const std::u16string_view canonicalTarget = facts.CanonicalTarget();
  for (std::u16string_view folder : kOtherAgentFolders) {
    if (StartsWith(canonicalTarget, folder)) return true;
  }
  const ImageRule* rule = FindImageRule(kDirectoryCreationOtherImages, facts.name);
  return rule != nullptr && rule->holds(facts);
}

// --- Kind 9, CMPCREATED ---

bool IsTransferManagerFile(const Facts& facts) { return Contains(facts.target, u"\\SAE\\TRANSFERMANAGER\\"); }

bool CompoundCreated(const Facts& facts) {
  return Equals(facts.name, u"TRANSFERMANAGER.EXE") && IsTransferManagerFile(facts);
}

// --- Kinds 10 CMPOPENED and 50 ICOPENED ---

// The disk defragmenter's service host.
bool IsDefragmenterServiceHost(const Facts& facts) {
  OperationServices& services = TheOperationServices();
  if (!services.ProcessHistoryAvailable()) return false;
  std::u16string commandLine;
  if (!services.HistoryProcessCommandLine(static_cast<uint32_t>(facts.event.GetProcessKey()), commandLine)) {
    return false;
  }
  return Contains(commandLine, u"-k defragsvc") && facts.SystemImage();
}

bool IsEnergyControlFile(const Facts& facts) {
  return Contains(facts.target, u"SidER\\") &&
         StartsWith(facts.CanonicalTarget(), u"3|SYSTEMDRIVE|\\SidER\\ControlEnergetico");
}

bool IsFrameworkScriptHost(const Facts& facts) {
  return Contains(facts.image, u"\\McAfee\\Common Framework\\x86\\") &&
         StartsWith(facts.CanonicalImage(), u"3|PROGRAM_FILESX86|\\McAfee\\");
}

bool IsPowerShellOnOfimaData(const Facts& facts) {
  return Contains(facts.image, u"\\WindowsPowerShell\\v1.0\\") && Contains(facts.target, u"\\Datos\\Ofima\\") &&
         facts.SystemImage();
}

bool IsCashlogyLogArchive(const Facts& facts) {
  return Contains(facts.image, u"\\Cashlogy\\LogService\\") && Contains(facts.target, u"\\Cashlogy\\LogService\\") &&
         Equals(ExtensionOf(facts.target), u".ZIP");
}

constexpr ImageRule kOpenedFileImages[] = {
    {u"SVCHOST.EXE", IsDefragmenterServiceHost},
    {u"TRANSFERMANAGER.EXE", IsTransferManagerFile},
    {u"JAVA.EXE", IsEnergyControlFile},
    {u"McScript_InUse.EXE", IsFrameworkScriptHost},
    {u"POWERSHELL.EXE", IsPowerShellOnOfimaData},
    {u"CashlogyLogService.exe", IsCashlogyLogArchive},
    {u"", IsManagementServiceLog},
};

bool IsSystemCabinetReader(const Facts& facts) {
  return EqualsAny(facts.name, {u"SVCHOST.EXE", u"TASKHOST.EXE", u"RUNDLL32.EXE"}) && facts.SystemImage();
}

bool IsBrowserPackReader(const Facts& facts) {
  return (Contains(facts.target, u"\\GOOGLE\\CHROME\\APPLICATION") && Equals(facts.name, u"CHROME.EXE")) ||
         (Equals(facts.name, u"SVCHOST.EXE") && facts.SystemImage());
}

struct ExtensionRule {
  std::u16string_view extension;
  Rule holds;
};

constexpr ExtensionRule kOpenedFileExtensions[] = {
    {u".CAB", IsSystemCabinetReader},
    {u".PAK", IsBrowserPackReader},
};

// The same program opening the same file again.
bool IsRepeatedOpen(const Facts& facts) {
  OperationGlobals* globals = TheOperationGlobals();
  if (globals == nullptr) return false;
  std::u16string text(facts.CanonicalImage());
  text.append(facts.CanonicalTarget());
  return !globals->seenTexts.InsertSeenText(text);
}

bool FileOpened(const Facts& facts) {
  const ImageRule* rule = FindImageRule(kOpenedFileImages, facts.name);
  if (rule != nullptr && rule->holds(facts)) return true;
  const std::u16string_view extension = ExtensionOf(facts.target);
  for (const ExtensionRule& extensionRule : kOpenedFileExtensions) {
    if (Equals(extension, extensionRule.extension) && extensionRule.holds(facts)) return true;
  }
  return facts.kind == kOperationTypeCompoundOpened && IsRepeatedOpen(facts);
}

// --- Registry kinds 11, 12, 33, 68, 69 ---

// Which values of a matching control-set key are excluded.
enum class ValueTest : uint8_t {
  kAnyValue,
  kListedValues,         // only the values listed
  kNameServerRepeat,     // any value; the listed ones only when their data repeats
  kSecurityLogSettings,  // the security event log's settings, but not its access rights
};

struct ControlSetRule {
  bool wholeKey;  // the key must be this one, not a subkey of it
  std::u16string_view key;
  ValueTest test;
  std::u16string_view values[2];
};

// Keys of the machine's control sets that services rewrite all the time,
// after "ControlSetNNN\".
constexpr ControlSetRule kControlSetRules[] = {
    {true, u"Services\\W32Time\\Config", ValueTest::kAnyValue, {}},
    {false, u"Services\\W32Time\\SecureTimeLimits", ValueTest::kAnyValue, {}},
    {false, u"Services\\SharedAccess\\Epoch", ValueTest::kAnyValue, {}},
    {false, u"Services\\SmsRouter\\State", ValueTest::kAnyValue, {}},
    {false, u"Services\\mpssvc\\Parameters", ValueTest::kAnyValue, {}},
    {false, u"Services\\bam", ValueTest::kAnyValue, {}},
    {false, u"Services\\Tcpip\\Parameters", ValueTest::kNameServerRepeat, {u"DhcpNameServer", u"NameServer"}},
    {false, u"Services\\Tcpip6\\Parameters", ValueTest::kNameServerRepeat, {u"DhcpNameServer", u"NameServer"}},
    {false, u"Services\\Scarlet\\Parameters", ValueTest::kListedValues, {u"PolicyCache"}},
    {false, u"Services\\mfehidk", ValueTest::kListedValues, {u"VTPCerts", u"MFEELAMK"}},
    {false, u"Services\\mfeaack", ValueTest::kAnyValue, {}},
    {false, u"Services\\RapportCerberus_2204255", ValueTest::kListedValues, {u"json"}},
    {false, u"Services\\tcesd\\Params", ValueTest::kListedValues, {u"TCConfig"}},
    {false, u"Services\\rdyboost\\Parameters", ValueTest::kListedValues, {u"BootPlan"}},
    {false, u"Services\\DeviceAssociationService\\State\\Store\\Bluetooth", ValueTest::kAnyValue, {}},
    {false, u"Services\\EventLog\\Security", ValueTest::kSecurityLogSettings, {u"CustomSD"}},
};

bool IsListedValue(const ControlSetRule& rule, std::u16string_view value) {
  return std::any_of(std::begin(rule.values), std::end(rule.values),
                     [&](std::u16string_view listed) { return !listed.empty() && Equals(value, listed); });
}

bool IsExcludedValue(const ControlSetRule& rule, const Facts& facts) {
  const std::u16string_view value = facts.event.GetRegistryValueName();
  switch (rule.test) {
    case ValueTest::kAnyValue:
      return true;
    case ValueTest::kListedValues:
      return IsListedValue(rule, value);
    case ValueTest::kNameServerRepeat:
      // A name server written again with the data it had is noise; a
      // changed one is kept.
      return !IsListedValue(rule, value) || IsRepeatedRegistryValue(facts.operation);
    case ValueTest::kSecurityLogSettings:
      // Without a value name the registry action decides; the log's
      // access rights (CustomSD) are always kept.
      if (value.empty()) return MapRegistryActionCode(facts.event.GetOperationId()) == 3;
      return !IsListedValue(rule, value);
  }
  return false;
}

bool IsNoisyControlSetKey(const Facts& facts) {
  constexpr std::u16string_view kControlSet = u"\\REGISTRY\\MACHINE\\SYSTEM\\ControlSet";
  const std::u16string_view target = facts.target;
  if (target.size() < 51 || !StartsWith(target, kControlSet)) return false;
  const std::u16string_view rest = target.substr(39);  // after the three digits and "\"
  for (const ControlSetRule& rule : kControlSetRules) {
    if (rule.wholeKey ? Equals(rest, rule.key) : Contains(rest, rule.key)) return IsExcludedValue(rule, facts);
  }
  return false;
}

bool RegistryWritten(const Facts& facts) {
  return Equals(facts.name, u"UserProfileManager.exe") || IsNoisyControlSetKey(facts);
}

// --- Kind 17, CREATEREMOTETHREAD ---

bool RemoteThreadOfSystem(const Facts& facts) {
  return facts.event.GetProcessKey() == kSystemProcessKey || facts.event.GetTargetProcessKey() == kSystemProcessKey;
}

// --- Kind 24, SOCKET_USED ---

bool IsSystemSocketOffRemoteDesktop(const Facts& facts) {
  if (!IsRdpPort(facts.event.GetDirection(), facts.event.GetSourcePort(), facts.event.GetDestinationPort())) {
    return true;
  }
  Trace("System's socket on a remote-access port kept", facts.kind, facts.image, facts.target);
  return false;
}

bool IsServiceHostSocket(const Facts& facts) {
  if (facts.event.GetDirection() == 1 && facts.event.GetDestinationPort() == GetRdpPortNumber()) return false;
  return facts.SystemImage();
}

bool IsDnsServerSocket(const Facts& facts) {
  if (facts.event.GetDirection() == 2 && facts.event.GetDestinationPort() == 53) return false;
  return facts.SystemImage();
}

bool IsOwnProductServiceSocket(const Facts& facts) {
  const std::u16string_view canonicalImage = facts.CanonicalImage();
  return EndsWith(canonicalImage, kOtherAgentService) || EndsWith(canonicalImage, kManagementService);
}

// Each image decides alone.
constexpr ImageRule kSocketImages[] = {
    {u"System", IsSystemSocketOffRemoteDesktop},
    {u"svchost.exe", IsServiceHostSocket},
    {u"dns.exe", IsDnsServerSocket},
    {u"", IsOwnProductServiceSocket},
};

bool SocketUsed(const Facts& facts) { return FindImageRule(kSocketImages, facts.name)->holds(facts); }

// --- Kind 64, OPEN_ON_ACCESS_FILE ---

bool IdeClassFile(const Facts& facts) {
  return Equals(facts.name, u"netbeans.exe") && EqualsAny(ExtensionOf(facts.target), {u".CLASS", u".JAR"});
}

// --- Kind 76, ATTACK_PRODUCT ---

bool AttackOnProductNoise(const Facts& facts) {
  return facts.event.GetProcessKey() == kSystemProcessKey || IsExistingDirectory(facts.target);
}

struct KindRule {
  uint32_t kind;
  Rule holds;
};

constexpr KindRule kKindRules[] = {
    // clang-format off
    {8, DirectoryCreated},
    {9, CompoundCreated},
    {10, FileOpened},
    {11, RegistryWritten},
    {12, RegistryWritten},
    {17, RemoteThreadOfSystem},
    {24, SocketUsed},
    {33, RegistryWritten},
    {47, IsManagementServiceLog},
    {48, IsManagementServiceLog},
    {50, FileOpened},
    {64, IdeClassFile},
    {68, RegistryWritten},
    {69, RegistryWritten},
    {76, AttackOnProductNoise},
    // clang-format on
};

// --- The repeat key ---

// The key, the value name and, when the value has data, the CRC-32 of the
// data: writes of other data or to another value are other operations.
void AppendRegistryValuePart(std::u16string& key, const CEventBase& event) {
  key.append(event.GetTargetPath());
  key.append(event.GetRegistryValueName());
  const uint8_t* data = event.GetRegistryValueData();
  const uint32_t size = event.GetRegistryValueSize();
  if (data != nullptr && size != 0) AppendDecimal(key, CRC32_Mem(data, size, 0xFFFFFFFF));
}

bool CarriesHash(const uint8_t* md5) {
  return md5 != nullptr && std::any_of(md5, md5 + 16, [](uint8_t byte) { return byte != 0; });
}

void AppendRepeatTargetPart(std::u16string& key, const CEventBase& event, uint32_t kind) {
  const std::u16string& image = event.GetImagePath();
  const std::u16string& target = event.GetTargetPath();
  constexpr std::u16string_view kSetupHost = u"\\$WINDOWS.~BT\\Sources\\SetupHost.Exe";
  switch (kind) {
    case 6:
      if (Contains(image, kSetupHost) && Contains(target, u"\\$WINDOWS.~BT\\Sources\\")) {
        key.append(u"\\$WINDOWS.~BT\\Sources\\");
        return;
      }
      if (Contains(image, u"\\svchost.exe")) {
        if (Contains(target, u"\\Windows.old\\")) {
          key.append(u"\\Windows.old\\");
          return;
        }
        if (Contains(target, u"\\SharedLimitedTime\\")) {
          key.append(u"\\SharedLimitedTime\\");
          return;
        }
      }
      break;
    case 7:
      if (Contains(image, u"\\wuauclt.exe") && Contains(target, u"\\WINDOWS\\SoftwareDistribution\\")) {
        key.append(u"\\WINDOWS|\\SoftwareDistribution\\");
        return;
      }
      break;
    case 8:
      if (Contains(image, u"\\svchost.exe") && Contains(target, u"\\SoftwareDistribution\\")) {
        key.append(u"\\SoftwareDistribution\\");
        return;
      }
      break;
    case 11:
    case 12:
      // A value naming an executable written again with other data is a
      // new autorun entry, never a repeat of the one before.
      AppendRegistryValuePart(key, event);
      return;
    case 16:
      key.append(target);
      if (CarriesHash(event.GetMd5())) key.append(Md5ToHexW(std::span<const uint8_t, 16>(event.GetMd5(), 16)));
      return;
    case 26:
      key.append(target);
      if (static_cast<uint32_t>(event.GetRecordItem0A()) != 0xFFFFFFFF) {
        AppendDecimal(key, static_cast<uint32_t>(event.GetRecordItem0A()));
      }
      return;
    case 33:
    case 69:
      if (Contains(image, kSetupHost)) {
        constexpr std::u16string_view kUpgradeHive = u"\\REGISTRY\\A\\{d3fc64c3-d736-1a09-4e08-be7e86bc0dde}\\Root\\";
        if (Contains(target, kUpgradeHive)) {
          key.append(kUpgradeHive);
          return;
        }
        if (Contains(target, u"\\REGISTRY\\MACHINE\\")) {
          key.append(u"\\REGISTRY\\MACHINE\\");
          return;
        }
      }
      AppendRegistryValuePart(key, event);
      return;
    case 59:
      key.append(FloatText(event.GetLoginActionType()));
      key.append(FloatText(event.GetLoginType()));
      return;
    default:
      break;
  }
  key.append(target);
}

// The repeat key as it is made, before upper-casing: the kind as "%f"
// prints it, the acting image and the kind's part of the target.
void AppendRepeatKey(std::u16string& key, const CEventBase& event, uint32_t kind) {
  AppendWholeFloatText(key, kind);
  key.append(event.GetImagePath());
  AppendRepeatTargetPart(key, event, kind);
}

// --- The exclusion test ---

// A remediation action whose operation is not analysed.
bool IsDroppedRemediation(const CEventBase& event, uint32_t kind) {
  if (kind != kOperationTypeRemediationAction) return false;
  if (event.GetRemediationActionId() != kRemediationActionDropped && event.GetRemediationResult() == 0) return false;
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kTraceExclusion,
                           "exclusion: remediation action {} result {} (process {})", event.GetRemediationActionId(),
                           event.GetRemediationResult(), event.GetProcessKey());
  return true;
}

// A MITRE file operation that is not about a file's content: a creation
// the driver marks (bit 0 of item 27) or a change of a directory.
bool IsMitreFileNoise(const CEventBase& event, uint32_t kind) {
  if (kind == kOperationTypeMitreCreateFile) return (event.GetRecordItem1B() & 1) != 0;
  if (kind == kOperationTypeMitreModifyFile) return IsExistingDirectory(event.GetTargetPath());
  return false;
}

bool IsExcludedOperation(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t kind = operation.GetKind();
  // Process id 0 is no process of ours: it stands for "unknown" here.
  const uint64_t ownProcess = Os::GetCurrentProcessId();
  if (ownProcess != 0 && event->GetProcessKey() == ownProcess) return true;
  if (IsDroppedRemediation(*event, kind)) return true;
  if (kind == kOperationTypePeDeleted && event->GetOperationId() == kOperationIdFilePreRename) {
    Trace("deletion of sub-code 0x2717", kind, event->GetImagePath(), event->GetTargetPath());
  }
  if (IsOtherProductExclusion(operation)) return true;
  if (IsServicingWriteExcluded(operation) || IsDriveEncryptionChildExcluded(operation)) return true;
  if (IsMitreFileNoise(*event, kind)) return true;
  return IsRepeatedOperation(operation);
}

}  // namespace

bool IsOtherProductExclusion(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const std::u16string& image = event->GetImagePath();
  const Facts facts{operation, *event, operation.GetKind(), image, event->GetTargetPath(), NameOf(image)};
  for (Rule rule : kAnyKindRules) {
    if (rule(facts)) return true;
  }
  for (const KindRule& rule : kKindRules) {
    if (rule.kind == facts.kind) return rule.holds(facts);
  }
  return false;
}

std::u16string BuildRepeatKey(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return {};
  std::u16string key;
  AppendRepeatKey(key, *event, operation.GetKind());
  return Upper(key);
}

void ClearRepeatKeys() { RepeatWindow().Clear(); }

void ResetOtherProductFolderForTesting() {
  OtherProductFolder& kept = TheOtherProductFolder();
  std::lock_guard hold(kept.lock);
  kept.read = false;
  kept.folder.clear();
}

bool IsRepeatedOperation(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const uint32_t kind = operation.GetKind();
  for (uint32_t never : {0u, 3u, 24u, 39u, 42u, 53u, 64u, 66u, 67u, 68u, 69u, 73u, 89u, 90u}) {
    if (kind == never) return false;
  }
  // The window hashes the key upper-cased, and upper-casing twice maps as
  // once: the key is made as it comes and upper-cased only by the hash. It
  // is made in the thread's own room, kept from one operation to the next.
  // A room grown past a long path's size is given back rather than kept.
  constexpr size_t kKeptKeyUnits = 2048;
  thread_local std::u16string key;
  if (key.capacity() > kKeptKeyUnits) {
    std::u16string().swap(key);
  } else {
    key.clear();
  }
  key.reserve(event->GetImagePath().size() + event->GetTargetPath().size() + event->GetRegistryValueName().size() + 32);
  AppendRepeatKey(key, *event, kind);
  if (!RepeatWindow().CheckAndTouch(key, kRepeatWindowMs)) return false;
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kTraceExclusion,
                           "exclusion: repeat within 200 ms (process {} kind {} target {} image {})",
                           event->GetProcessKey(), kind, event->GetTargetPath(), event->GetImagePath());
  return true;
}

// A dropped operation's log scope is completed without a result.
bool IsExcludedByOtherProducts(COperationInfoBase& operation) {
  if (!IsExcludedOperation(operation)) return false;
  operation.GetEventLogScope().Commit(false);
  return true;
}

}  // namespace Vexo::Controller
