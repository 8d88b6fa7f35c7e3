/*
 * Finds files that configured hints point to and logs one line of details for each. Hints arrive
 * as XML from configuration. A hint without a registry path names a file path directly, while one
 * with a registry path names a key whose value gives the path. Each path has its environment
 * variables expanded, is checked for existence under impersonation and is mirrored into the other
 * architecture views of the system and program-files folders. A worker thread runs the search at
 * start and again on an hourly loop, and reports that it is running between searches until Stop
 * wakes and joins it.
 */
#include "controller/core/monitors/critical_software_search.h"

#include <array>
#include <cstdlib>
#include <span>

#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/shared/core_trace.h"
#include "controller/log/inventory_lines.h"
#include "controller/log/log_object.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/config/feature_switches.h"
#include "controller/util/config/registry_value_text.h"
#include "controller/util/files/file_version_string.h"
#include "controller/util/files/impersonated_call.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "framework/vexo_result.h"
#include "managers/config_access.h"
#include "platform/maker/kvxolag/kvxolag.h"
#include "platform/os/binary_type.h"
#include "platform/os/clock.h"
#include "platform/os/files.h"
#include "platform/os/profiles.h"

namespace Vexo::Controller {
namespace {

// Configuration item that holds the hints' XML text.
constexpr uint32_t kSoftSearchHintsItem = 0x0101201B;
// Switch read by ReportSearchRunning; when it is missing it counts as on.
constexpr uint32_t kSoftSearchSwitchItem = 0x01012055;
// Record type passed to the log sink's RequestDelivery.
constexpr uint32_t kSoftSearchRecordType = 0x667;
constexpr Os::REGSAM kSoftSearchKeyAccess = 0x20119;  // KEY_READ | KEY_WOW64_64KEY
constexpr uint64_t kSoftSearchHourMs = 3'600'000;
constexpr uint64_t kSoftSearchMinuteMs = 60'000;
// Size of the environment-expansion buffer, terminator included; longer expansions fall back to
// the unexpanded text.
constexpr uint32_t kSoftSearchExpandUnits = 260;
// Size of the subkey name buffer that RegEnumKeyW fills.
constexpr uint32_t kSoftSearchKeyNameUnits = 4096;
// One entry per view; the folder arrays in SoftSearchContext are indexed the same way.
constexpr uint16_t kSoftSearchMachines[kSoftSearchViews] = {1, 0x014C, 0x01C4, 0x8664};

void SoftSearchTrace(const char* text) {
  CoreTrace().Message(kCoreTraceWorkers, Os::kTraceLevelVerbose, kCoreTraceSoftwareSearch, "{}", text);
}

std::u16string SoftSearchElementText(KvlXmlNode* element) { return Utf8ToUtf16(ElementText(element)); }

void SoftSearchReadHint(KvlXmlNode* element, SoftSearchContext& context) {
  SoftSearchHint hint;
  // Unknown children are ignored, and a repeated child overwrites the earlier value.
  for (KvlXmlNode* child = XML_NodeFirstChild(element); child != nullptr; child = XML_NodeNext(child)) {
    if (IsElementNamed(child, "HintId")) {
      hint.HintId = SoftSearchElementText(child);
    } else if (IsElementNamed(child, "FileName")) {
      hint.FileName = SoftSearchElementText(child);
    } else if (IsElementNamed(child, "RegistryPath")) {
      hint.RegistryPath = SoftSearchElementText(child);
    } else if (IsElementNamed(child, "RegistryValue")) {
      hint.RegistryValue = SoftSearchElementText(child);
    } else if (IsElementNamed(child, "UseRecursiveRegistrySearch")) {
      // Only the exact lowercase text "true" sets the flag; anything else leaves it false.
      hint.UseRecursiveRegistrySearch = ElementText(child) == "true";
    } else if (IsElementNamed(child, "RegValueContainsFileName")) {
      hint.RegValueContainsFileName = ElementText(child) == "true";
    }
  }
  // A hint without an id is dropped.
  if (!hint.HintId.empty()) context.hints.push_back(std::move(hint));
}

// The candidate exists when its attributes can be read.
uint32_t SoftSearchAttributesCall(const char16_t* path, void*) { return Os::GetFileAttributesW(path); }

bool SoftSearchStartsWith(std::u16string_view text, std::u16string_view prefix) {
  // Case-sensitive, unlike the StartsWithNoCase check used for folder views.
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Tries the rest of `path` after `views[0]` under every other non-empty view.
bool SoftSearchOtherViews(const SoftSearchHint& hint, std::u16string_view path,
                          const std::u16string (&views)[kSoftSearchViews], std::vector<SoftSearchResult>& results) {
  // Returns true whenever the path lies under views[0], even if no other view is recorded, so the
  // caller stops trying further folder kinds. For example, with views[0] = C:\A and views[2] =
  // C:\B, the path C:\A\x.dll also tries C:\B\x.dll.
  if (views[0].empty() || !StartsWithNoCase(path, views[0])) return false;
  const std::u16string_view rest = path.substr(views[0].size());
  for (int view = 1; view < kSoftSearchViews; ++view) {
    if (!views[view].empty()) RecordFoundFile(hint, views[view] + std::u16string(rest), results);
  }
  return true;
}

void SoftSearchReadValue(const SoftSearchContext& context, Os::HKEY key, const SoftSearchHint& hint,
                         std::vector<SoftSearchResult>& results) {
  if (auto value = ReadRegistryValueText(key, hint.RegistryValue.c_str()); value.has_value()) {
    // The value text goes through SearchHintFile, so registry-found paths also get expansion and
    // view mirroring.
    SearchHintFile(context, hint, *value, results);
  }
}

void SearchSubkeys(const SoftSearchContext& context, Os::HKEY key, const SoftSearchHint& hint,
                   std::vector<SoftSearchResult>& results) {
  // The subkey count is taken once, before the walk starts.
  Os::DWORD count = 0;
  if (Os::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr) != 0) {
    return;
  }
  std::u16string name(kSoftSearchKeyNameUnits, u'\0');
  for (Os::DWORD index = 0; index < count; ++index) {
    // A subkey that cannot be enumerated or opened is skipped; the walk carries on with the next
    // index.
    if (Os::RegEnumKeyW(key, index, name.data(), kSoftSearchKeyNameUnits) != 0) continue;
    Os::HKEY subkey = nullptr;
    if (Os::RegOpenKeyExW(key, name.c_str(), 0, kSoftSearchKeyAccess, &subkey) != 0) continue;
    // Depth-first: each subkey's value is read before the search descends into its children.
    SoftSearchReadValue(context, subkey, hint, results);
    SearchSubkeys(context, subkey, hint, results);
    Os::RegCloseKey(subkey);
  }
}

void SearchRegistryKey(const SoftSearchContext& context, Os::HKEY root, const std::u16string& subkey,
                       const SoftSearchHint& hint, std::vector<SoftSearchResult>& results) {
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(root, subkey.c_str(), 0, kSoftSearchKeyAccess, &key) != 0) return;
  SoftSearchReadValue(context, key, hint, results);
  // Without the recursive flag, only the named key's own value is read.
  if (hint.UseRecursiveRegistrySearch) SearchSubkeys(context, key, hint, results);
  Os::RegCloseKey(key);
}

enum class SoftSearchRoot { LocalMachine, ClassesRoot, CurrentUser, Users, CurrentConfig };

// Opens a root (the predefined keys need no opening). The machine's stand-in keeps the local machine and the
// users; the classes root and the current configuration are the keys of the
// local machine they show.
bool SoftSearchOpenRoot(SoftSearchRoot root, Os::HKEY& key) {
  switch (root) {
    case SoftSearchRoot::LocalMachine:
      key = Os::HKEY_LOCAL_MACHINE;
      return true;
    case SoftSearchRoot::Users:
      key = Os::HKEY_USERS;
      return true;
    case SoftSearchRoot::CurrentUser:
      return Os::RegOpenCurrentUser(kSoftSearchKeyAccess, &key) == 0;
    case SoftSearchRoot::ClassesRoot:
      return Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Classes", 0, kSoftSearchKeyAccess, &key) == 0;
    case SoftSearchRoot::CurrentConfig:
      return Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Hardware Profiles\\Current", 0,
                               kSoftSearchKeyAccess, &key) == 0;
  }
  return false;
}

}  // namespace

// Only CriticalSoftSearchHint elements under a Hints child of the root are read. The result
// reflects every hint in the context, including ones that were already there, because the context
// is not cleared here.
bool ParseSoftSearchHints(SoftSearchContext& context, std::string_view text) {
  XmlDocument document(text);
  if (document.Parsed()) {
    for (KvlXmlNode* group = XML_NodeFirstChild(document.Root()); group != nullptr; group = XML_NodeNext(group)) {
      if (!IsElementNamed(group, "Hints")) continue;
      for (KvlXmlNode* hint = XML_NodeFirstChild(group); hint != nullptr; hint = XML_NodeNext(hint)) {
        if (IsElementNamed(hint, "CriticalSoftSearchHint")) SoftSearchReadHint(hint, context);
      }
    }
  }
  return !context.hints.empty();
}

void LoadSoftSearchContext(SoftSearchContext& context, IConfigurable* configuration) {
  if (configuration != nullptr) {
    std::u16string text;
    if (Succeeded(GetConfigStringValue(configuration, kSoftSearchHintsItem, &text))) {
      const std::string utf8 = Utf16ToUtf8(text);
      // An empty or unreadable hint setting leaves any existing hints in place.
      if (!utf8.empty()) {
        context.hints.clear();
        ParseSoftSearchHints(context, utf8);
      }
    }
  }
  // The folders are filled for every view, even when there are no hints.
  for (int view = 0; view < kSoftSearchViews; ++view) {
    const uint16_t machine = kSoftSearchMachines[view];
    context.systemFolder[view] = GetSystemDirectoryForMachine(machine);
    context.programFiles[view] = GetFolderPathForMachine(nullptr, machine, 0x26, 0x2A);
    context.commonProgramFiles[view] = GetFolderPathForMachine(nullptr, machine, 0x2B, 0x2C);
  }
}

void SearchHintFile(const SoftSearchContext& context, const SoftSearchHint& hint, std::u16string_view text,
                    std::vector<SoftSearchResult>& results) {
  if (text.empty()) return;
  const std::u16string source(text);
  std::u16string path = source;
  std::array<char16_t, kSoftSearchExpandUnits> expanded{};
  // The returned count includes the terminator, so a count above the buffer size means the
  // expansion did not fit and the unexpanded text is kept.
  const Os::DWORD units = Os::ExpandEnvironmentStringsW(source.c_str(), expanded.data(), kSoftSearchExpandUnits);
  if (units != 0 && units <= kSoftSearchExpandUnits) {
    path.assign(expanded.data());
    const std::vector<std::u16string> folders{u"%PROGRAMFILES%", u"%COMMONPROGRAMFILES%"};
    // The source is matched against the variables case-insensitively, before expansion.
    if (ContainsNoCaseW(source.c_str(), folders)) RemoveArchSuffix(path);
  }
  // The path itself is always tried first; the mirrored views follow. The system folder is tried
  // before the program-files folder, and that before the common program-files folder, and the
  // first kind that contains the path ends the search.
  RecordFoundFile(hint, path, results);
  if (SoftSearchOtherViews(hint, path, context.systemFolder, results)) return;
  if (SoftSearchOtherViews(hint, path, context.programFiles, results)) return;
  SoftSearchOtherViews(hint, path, context.commonProgramFiles, results);
}

void SearchHintRegistry(const SoftSearchContext& context, const SoftSearchHint& hint,
                        std::vector<SoftSearchResult>& results) {
  static constexpr struct {
    std::u16string_view prefix;
    SoftSearchRoot root;
  } kRoots[] = {
      // clang-format off
      {u"HKEY_LOCAL_MACHINE\\", SoftSearchRoot::LocalMachine},
      {u"HKEY_CLASSES_ROOT\\", SoftSearchRoot::ClassesRoot},
      {u"HKEY_CURRENT_USER\\", SoftSearchRoot::CurrentUser},
      {u"HKEY_USERS\\", SoftSearchRoot::Users},
      {u"HKEY_CURRENT_CONFIG\\", SoftSearchRoot::CurrentConfig},
      // clang-format on
  };
  const std::u16string& registryPath = hint.RegistryPath;
  // The first matching prefix decides the root, and the match is case-sensitive. A path with no
  // subkey after the prefix, or a root that cannot be opened, ends the search.
  for (const auto& entry : kRoots) {
    if (!SoftSearchStartsWith(registryPath, entry.prefix)) continue;
    const std::u16string rest = registryPath.substr(entry.prefix.size());
    if (rest.empty()) return;
    Os::HKEY root = nullptr;
    if (!SoftSearchOpenRoot(entry.root, root)) return;
    SearchRegistryKey(context, root, rest, hint, results);
    // The redirected views exist on a 64-bit machine, whatever the
    // architecture this process runs as.
    const uint16_t machine = GetNativeMachine();
    if (machine == 0x8664 || machine == 0xAA64) {
      // For example, HKEY_LOCAL_MACHINE\SOFTWARE\Foo gives the rest SOFTWARE\Foo and also searches
      // SOFTWARE\Wow6432Node\Foo and SOFTWARE\WowAA32Node\Foo. Classes-root paths get the view
      // prepended to the whole rest.
      for (std::u16string_view view : {std::u16string_view(u"Wow6432Node\\"), std::u16string_view(u"WowAA32Node\\")}) {
        if (entry.root == SoftSearchRoot::LocalMachine) {
          constexpr std::u16string_view kSoftware = u"SOFTWARE\\";
          if (!SoftSearchStartsWith(registryPath, u"HKEY_LOCAL_MACHINE\\SOFTWARE")) continue;
          if (!SoftSearchStartsWith(rest, kSoftware)) continue;
          SearchRegistryKey(context, root,
                            std::u16string(kSoftware) + std::u16string(view) + rest.substr(kSoftware.size()), hint,
                            results);
        } else if (entry.root == SoftSearchRoot::ClassesRoot) {
          SearchRegistryKey(context, root, std::u16string(view) + rest, hint, results);
        }
      }
    }
    // The two predefined keys were never opened, so only roots opened by SoftSearchOpenRoot are
    // closed.
    if (root != Os::HKEY_LOCAL_MACHINE && root != Os::HKEY_USERS) Os::RegCloseKey(root);
    return;
  }
}

void RecordFoundFile(const SoftSearchHint& hint, std::u16string_view path, std::vector<SoftSearchResult>& results) {
  std::u16string candidate(path);
  // When a hint has both a registry path and a file name, the found text is treated as a folder
  // and the name is appended to it.
  if (!hint.RegistryPath.empty() && !hint.FileName.empty()) candidate += u"\\" + hint.FileName;
  if (candidate.empty()) return;
  if (RunImpersonatedNoRedirect(&SoftSearchAttributesCall, nullptr, candidate.c_str(), nullptr) ==
      Os::INVALID_FILE_ATTRIBUTES) {
    return;
  }
  // Duplicates are compared case-insensitively in extended-length form, so the first hint to reach
  // a file keeps its id.
  std::u16string extended = ToExtendedLengthPath(candidate);
  for (const SoftSearchResult& result : results) {
    if (EqualsNoCaseW(result.path, extended)) return;
  }
  SoftSearchResult result;
  result.hintId = hint.HintId;
  result.path = std::move(extended);
  results.push_back(std::move(result));
}

// The binary type field: "1" a 32-bit Windows program, "2" a 64-bit one, "0"
// anything else; read with the file-system redirection off where it would
// send the path elsewhere.
uint32_t SoftSearchBinaryTypeCall(const char16_t* path, void* /*context*/) {
  Os::DWORD type = 0;
  if (!Os::GetBinaryTypeW(path, &type)) return 0;
  return type == Os::SCS_32BIT_BINARY ? 1 : type == Os::SCS_64BIT_BINARY ? 2 : 0;
}

std::u16string ReadSoftSearchBinaryType(std::u16string_view path) {
  const std::u16string text(path);
  const uint32_t type = RunImpersonatedNoRedirect(&SoftSearchBinaryTypeCall, nullptr, text.c_str(), nullptr);
  return type == 1 ? u"1" : type == 2 ? u"2" : u"0";
}

void CollectFileDetails(SoftSearchResult& result) {
  uint8_t md5[16] = {};
  if (!ComputeFileHashes(nullptr, result.path, md5, nullptr, nullptr, nullptr, false)) {
    result.md5 = Md5ToHexW(std::span<const uint8_t, 16>(md5));
  }
  const uint64_t size = GetFileSizeByPath(result.path, nullptr);
  const std::string sizeText = std::to_string(size);
  // The decimal digits are ASCII, so copying them unit by unit gives the UTF-16 text.
  result.size.assign(sizeText.begin(), sizeText.end());
  const size_t slash = result.path.rfind(u'\\');
  // A path with no backslash is used whole as the file name.
  result.fileName = slash == std::u16string::npos ? result.path : result.path.substr(slash + 1);
  result.internalName = GetFileVersionString(result.path, u"InternalName");
  result.companyName = GetFileVersionString(result.path, u"CompanyName");
  result.originalFileName = GetFileVersionString(result.path, u"OriginalFileName");
  result.fileVersion = GetFileVersionString(result.path, u"FileVersion");
  result.productVersion = GetFileVersionString(result.path, u"ProductVersion");
  result.binaryType = ReadSoftSearchBinaryType(result.path);
}

std::u16string FormatSoftSearchResult(const SoftSearchResult& result) {
  const std::u16string* fields[] = {
      &result.hintId,       &result.md5,         &result.fileName,         &result.path,        &result.size,
      &result.internalName, &result.companyName, &result.originalFileName, &result.fileVersion, &result.productVersion,
      &result.binaryType};
  // Output is "0;" followed by the 11 fields joined by ';' with no trailing separator, for example
  // 0;id;md5;name;path;size;internal;company;original;fileversion;productversion;1.
  std::u16string text = u"0;";
  for (size_t index = 0; index < std::size(fields); ++index) {
    text += *fields[index];
    if (index + 1 < std::size(fields)) text += u';';
  }
  return text;
}

CriticalSoftwareSearch::CriticalSoftwareSearch(CriticalSoftwareSearchServices services)
    : m_services(std::move(services)) {}

CriticalSoftwareSearch::~CriticalSoftwareSearch() { Stop(); }

void CriticalSoftwareSearch::StartCriticalSoftwareSearch() {
  // m_threadLock serialises starting against Stop's join. An object that has been stopped never
  // starts a thread, and a running thread is never replaced by a second one.
  std::lock_guard threadLock(m_threadLock);
  {
    std::lock_guard lock(m_lock);
    if (m_stop) return;
  }
  if (m_thread.joinable()) {
    SoftSearchTrace("critical-software search: the thread runs already");
    return;
  }
  try {
    m_thread = std::thread([this] { CriticalSoftwareSearchProc(); });
  } catch (const std::system_error&) {
    SoftSearchTrace("critical-software search: the thread could not start");
  }
}

void CriticalSoftwareSearch::Stop() {
  {
    std::lock_guard lock(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  std::lock_guard threadLock(m_threadLock);
  // Stop may run on the worker thread itself, through the destructor, and a thread cannot join
  // itself.
  if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

bool CriticalSoftwareSearch::WaitForStop(uint64_t ms) {
  std::unique_lock lock(m_lock);
  auto stopped = [this] { return m_stop; };
  // Returns true as soon as Stop has been requested, and false once the full wait has passed
  // without a stop.
  return Os::WaitFor(lock, m_wake, static_cast<uint32_t>(ms), stopped);
}

void CriticalSoftwareSearch::CriticalSoftwareSearchProc() {
  IConfigurable* configuration = m_services.configuration ? m_services.configuration() : nullptr;
  if (IsSwitchModeTwo(configuration)) return;
  // Each loop pass waits about an hour. The search reruns after 24 passes and then every 25.
  // Starting reportCounter at 5 makes the first report fall in the second pass; after that a
  // report comes every seventh pass.
  uint32_t dayCounter = 0;
  uint32_t reportCounter = 5;
  RunCriticalSoftwareSearch();
  if (IsSwitchModeZero(configuration)) {
    if (COrlendaLog* log = m_services.log ? m_services.log() : nullptr; log != nullptr) {
      WriteSoftwareInventoryLine(*log);
    }
    uint32_t version = 0;
    if (AgentLogInterface* sink = m_services.logSink ? m_services.logSink(&version) : nullptr;
        sink != nullptr && sink->RequestDelivery != nullptr) {
      sink->RequestDelivery(kSoftSearchRecordType);
    }
  }
  for (;;) {
    if (++dayCounter > 24) {
      RunCriticalSoftwareSearch();
      if (m_services.clearNameCounts) m_services.clearNameCounts();
      dayCounter = 0;
    }
    if (++reportCounter < 7) {
      if (WaitForStop(kSoftSearchHourMs)) return;
      continue;
    }
    // For example, minute 17 waits 17 minutes, reports, then waits 43 minutes, which keeps the
    // report pass at one hour.
    const uint32_t minute =
        (m_services.reportMinute ? m_services.reportMinute() : static_cast<uint32_t>(std::rand())) % 60;
    if (WaitForStop(minute * kSoftSearchMinuteMs)) return;
    ReportSearchRunning();
    if (WaitForStop((60 - minute) * kSoftSearchMinuteMs)) return;
    reportCounter = 0;
  }
}

void CriticalSoftwareSearch::ReportSearchRunning() {
  IConfigurable* configuration = m_services.configuration ? m_services.configuration() : nullptr;
  if (IsSwitchModeZero(configuration)) {
    SoftSearchTrace("critical-software search: nudging the log sink");
    bool switchOn = true;
    // A missing configuration or a failed read counts as the switch being on.
    if (configuration == nullptr || Failed(GetConfigBoolValue(configuration, 0, kSoftSearchSwitchItem, &switchOn))) {
      switchOn = true;
    }
    uint32_t version = 0;
    AgentLogInterface* sink = m_services.logSink ? m_services.logSink(&version) : nullptr;
    // Nudge needs sink version 2 or later, while delivery is requested regardless of the switch.
    if (switchOn && sink != nullptr && version >= 2 && sink->Nudge != nullptr) sink->Nudge();
    if (sink != nullptr && sink->RequestDelivery != nullptr) sink->RequestDelivery(kSoftSearchRecordType);
  }
  if (!IsSwitchModeTwo(configuration)) {
    if (COrlendaLog* log = m_services.log ? m_services.log() : nullptr; log != nullptr) {
      log->WriteAgentMessageLine(u"Running");
    }
  }
}

void CriticalSoftwareSearch::RunCriticalSoftwareSearch() {
  IConfigurable* configuration = m_services.configuration ? m_services.configuration() : nullptr;
  const bool timeService = m_services.timeServicePresent && m_services.timeServicePresent();
  // The search runs only when the time service is present and the switch mode is zero.
  if (!timeService || !IsSwitchModeZero(configuration)) {
    SoftSearchTrace("critical-software search: skipped (no time service or switch mode)");
    return;
  }
  // A fresh context on every run means hints come only from the current configuration; with an
  // empty setting, no hints and no results.
  SoftSearchContext context;
  LoadSoftSearchContext(context, configuration);
  context.results.clear();
  for (const SoftSearchHint& hint : context.hints) {
    if (hint.RegistryPath.empty()) {
      SearchHintFile(context, hint, hint.FileName, context.results);
    } else {
      SearchHintRegistry(context, hint, context.results);
    }
  }
  // Details are gathered only after every hint has been searched, so each deduplicated file is
  // read just once. Without a log, the results are then discarded.
  for (SoftSearchResult& result : context.results) CollectFileDetails(result);
  COrlendaLog* log = m_services.log ? m_services.log() : nullptr;
  if (log == nullptr) return;
  for (const SoftSearchResult& result : context.results) {
    WriteCriticalSoftwareLine(*log, Utf16ToUtf8(FormatSoftSearchResult(result)));
  }
}

}  // namespace Vexo::Controller
