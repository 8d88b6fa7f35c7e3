/*
 * Reads the file-rule exclusions from XML into entries and tests paths against them. CFileRules
 * loads under its exclusive lock: Load sets the loaded flag and then loads both the no-delete
 * extensions and the exclusions, and OnConfigChanged reloads only the item that changed, and only
 * while loaded. Each exclusions load puts a new shared vector in place of m_entries. IsExcluded
 * takes that vector under the shared lock and matches without holding it. For each entry whose
 * extensions match, it tries the plain paths first, and tries the macro paths against a canonical
 * path only when the host has process history.
 */
#include "ioa/engine/file_rule_exclusions.h"

#include <cstdlib>

#include "controller/util/text/wildcard_match.h"
#include "ioa/engine/engine_text.h"
#include "ioa/engine/engine_trace.h"
#include "platform/maker/kvlxml/kvlxml.h"
#include "platform/text/text.h"

namespace Vexo::Ioa {

namespace {

constexpr uint32_t kTraceFlagMonitoringRules = 0x10;
constexpr uint32_t kTraceFileRuleExcluded = 42;
constexpr uint32_t kTraceFileRulesLoaded = 43;

struct FolderMacro {
  std::u16string_view macro;
  std::u16string_view token;
};

// Tested in this order.
constexpr FolderMacro kFolderMacros[] = {
    // clang-format off
    {u"%TEMP%",         u"3|TEMP|"},
    {u"%LOCALAPPDATA%", u"3|LOCAL_APPDATA|"},
    {u"%APPDATA%",      u"3|APPDATA|"},
    // clang-format on
};

// The pieces between separators, empty pieces left out.
std::vector<std::u16string> SplitItems(std::u16string_view text, char16_t separator) {
  std::vector<std::u16string> items;
  size_t start = 0;
  // The test is `<=` so the piece after the last separator is kept. When no separator is left,
  // find gives npos and min clamps it to the size. For example, "a;;b;" yields "a" and "b", and
  // the empty pieces at 2 and 5 are dropped.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) items.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::u16string ElementText(KvlXmlNode* element) {
  // The content is freed only after it is converted to UTF-16. A null content gives an empty text,
  // which splits into no items.
  char* content = XML_NodeGetContent(element);
  if (content == nullptr) return {};
  std::u16string text = Utf8ToWide(content);
  XML_Free(content);
  return text;
}

bool IsElement(KvlXmlNode* node, const char* name) { return XML_Strcmp(XML_NodeName(node), name) == 0; }

// A wildcard match that may end before the path does, or a case-insensitive
// prefix.
bool PathMatches(std::u16string_view path, const std::u16string& pattern) {
  // The copy supplies the NUL-terminated string that WildcardMatchW takes, since a string_view
  // need not end in NUL. If the wildcard fails, a prefix still matches: "C:\Tools" excludes
  // "c:\tools\x.exe".
  const std::u16string pathCopy(path);
  if (Controller::WildcardMatchW(pathCopy.c_str(), pattern.c_str(), true) != nullptr) return true;
  return path.size() >= pattern.size() && Text::EqualsNoCase(path.substr(0, pattern.size()), pattern);
}

void TraceMatch(std::u16string_view path, std::u16string_view canonical, std::u16string_view pattern) {
  EngineTrace().Message(kTraceFlagMonitoringRules, Os::kTraceLevelVerbose, kTraceFileRuleExcluded,
                        "file rule exclusion: path {}, canonical {}, pattern {}", path, canonical, pattern);
}

}  // namespace

ExclusionEntry ExpandPathMacros(std::set<std::u16string> extensions, const std::vector<std::u16string>& paths) {
  ExclusionEntry entry;
  entry.extensions = std::move(extensions);
  for (const std::u16string& path : paths) {
    const std::u16string upper = Text::ToUpper(path);
    bool macro = false;
    for (const FolderMacro& row : kFolderMacros) {
      // The macro is tested against the upper-cased path. The first row of kFolderMacros that
      // matches ends the search through break. For example, "%TEMP%\a\%TEMP%" becomes
      // "3|TEMP|\a\3|TEMP|".
      if (upper.size() < row.macro.size() || upper.compare(0, row.macro.size(), row.macro) != 0) continue;
      // Every occurrence replaced, left to right, in one pass (replacing in
      // place would move the rest of the path once per occurrence).
      std::u16string replaced;
      size_t from = 0;
      for (size_t at = path.find(row.macro); at != std::u16string::npos; at = path.find(row.macro, from)) {
        replaced.append(path, from, at - from).append(row.token);
        from = at + row.macro.size();
      }
      replaced.append(path, from, std::u16string::npos);
      entry.macroPaths.push_back(std::move(replaced));
      macro = true;
      break;
    }
    // A path with no folder macro is kept exactly as written.
    if (!macro) entry.plainPaths.push_back(path);
  }
  return entry;
}

ParsedExclusions ParseFileRulesXml(std::string_view text) {
  ParsedExclusions parsed;
  // A document that fails to parse yields version 0 and no entries.
  KvlXmlDoc* document = XML_ParseMemory(text.data(), static_cast<int>(text.size()));
  if (document == nullptr) return parsed;
  for (KvlXmlNode* node = XML_NodeFirstChild(XML_DocGetRootElement(document)); node != nullptr;
       node = XML_NodeNext(node)) {
    if (IsElement(node, "Version")) {
      char* content = XML_NodeGetContent(node);
      // atoi gives 0 for text that is not a number. A 0 version keeps the later Exclusions
      // elements from being read.
      parsed.version = content != nullptr ? static_cast<uint32_t>(std::atoi(content)) : 0;
      XML_Free(content);
    } else if (IsElement(node, "Exclusions") && parsed.version != 0) {
      // Extensions join the Paths element only when it is the very next node.
      std::optional<std::set<std::u16string>> pending;
      for (KvlXmlNode* child = XML_NodeFirstChild(node); child != nullptr; child = XML_NodeNext(child)) {
        if (IsElement(child, "Extensions")) {
          const std::vector<std::u16string> items = SplitItems(ElementText(child), u',');
          pending.emplace(items.begin(), items.end());
          continue;
        }
        if (IsElement(child, "Paths")) {
          std::set<std::u16string> extensions = pending ? std::move(*pending) : std::set<std::u16string>{};
          parsed.entries.push_back(ExpandPathMacros(std::move(extensions), SplitItems(ElementText(child), u';')));
        }
        // Any child that is not Extensions, whichever it is, drops the pending extensions, so they
        // reach only a Paths element that follows at once.
        pending.reset();
      }
    }
  }
  XML_FreeDoc(document);
  return parsed;
}

CFileRules::CFileRules(IRulesConfiguration& configuration, IFilterVariables& variables, IFileRulesLookups& lookups)
    : m_configuration(configuration),
      m_variables(variables),
      m_lookups(lookups),
      m_entries(std::make_shared<const std::vector<ExclusionEntry>>()) {}

// Clears the variable only if the rules are still loaded, because ClearNoDeleteExtensions checks
// the flag.
CFileRules::~CFileRules() { ClearNoDeleteExtensions(); }

uint32_t CFileRules::Load() {
  if (!m_configuration.MonitoringEnabled()) return 0;
  ExclusiveLock hold(m_lock);
  if (!m_loaded) {
    // The flag is set before loading, so a second Load does nothing until ClearNoDeleteExtensions
    // resets it.
    m_loaded = true;
    LoadNoDeleteExtensions();
    LoadExclusions();
  }
  return 0;
}

uint32_t CFileRules::ClearNoDeleteExtensions() {
  ExclusiveLock hold(m_lock);
  if (m_loaded) {
    m_variables.ClearTexts(kNoDeleteExtensionsVariable);
    m_loaded = false;
  }
  return 0;
}

void CFileRules::OnConfigChanged(uint32_t item) {
  if (!m_configuration.MonitoringEnabled()) return;
  ExclusiveLock hold(m_lock);
  if (!m_loaded) return;
  if (item == kItemNoDeleteExtensions) {
    LoadNoDeleteExtensions();
  } else if (item == kItemFileRuleExclusions) {
    LoadExclusions();
  }
}

void CFileRules::LoadNoDeleteExtensions() {
  // The variable is cleared first, so when the list is absent the variable ends up empty and not
  // stale.
  m_variables.ClearTexts(kNoDeleteExtensionsVariable);
  const std::optional<std::vector<std::u16string>> extensions = m_configuration.NoDeleteExtensions();
  if (!extensions) return;
  for (const std::u16string& extension : *extensions) {
    const std::u16string_view text = extension;
    // One leading dot is dropped: ".exe" is published as "exe".
    m_variables.AddText(kNoDeleteExtensionsVariable, text.starts_with(u'.') ? text.substr(1) : text);
  }
}

void CFileRules::LoadExclusions() {
  const std::optional<std::u16string> xml = m_configuration.ExclusionsXml();
  // When the XML is absent, the previous entries and version are kept.
  if (!xml) return;
  ParsedExclusions parsed = ParseFileRulesXml(Text::Utf16ToUtf8(*xml));
  m_version = parsed.version;
  // Readers still holding the old vector go on using it until they release their pointer.
  m_entries = std::make_shared<const std::vector<ExclusionEntry>>(std::move(parsed.entries));
  EngineTrace().Message(kTraceFlagMonitoringRules, Os::kTraceLevelInformation, kTraceFileRulesLoaded,
                        "file-rule exclusions loaded: version {}, {} entries", m_version, m_entries->size());
}

bool CFileRules::IsExcluded(std::u16string_view path, uint64_t processKey, uint32_t userToken) {
  const std::shared_ptr<const std::vector<ExclusionEntry>> entries = Entries();
  const std::u16string extension(GetFileExtensionText(path));
  for (const ExclusionEntry& entry : *entries) {
    // The extension is looked up exactly as the set holds it. An entry made without extensions has
    // an empty set, so it never excludes anything.
    if (!entry.extensions.contains(extension)) continue;
    for (const std::u16string& pattern : entry.plainPaths) {
      if (PathMatches(path, pattern)) {
        TraceMatch(path, {}, pattern);
        return true;
      }
    }
    // The path is canonicalized again for each entry that reaches this point. Entries with no
    // macro paths skip this host call.
    if (entry.macroPaths.empty() || !m_lookups.ProcessHistoryPresent()) continue;
    const std::u16string canonical = m_lookups.CanonicalizePathWithKey(path, userToken, processKey);
    // An empty canonical text, for example when there is no canonizer, cannot match a macro path,
    // so the entry is passed over.
    if (canonical.empty()) continue;
    for (const std::u16string& pattern : entry.macroPaths) {
      if (PathMatches(canonical, pattern)) {
        TraceMatch(path, canonical, pattern);
        return true;
      }
    }
  }
  return false;
}

bool CFileRules::IsLoaded() const {
  SharedLock hold(m_lock);
  return m_loaded;
}

uint32_t CFileRules::Version() const {
  SharedLock hold(m_lock);
  return m_version;
}

// The pointer is copied under the shared lock, which keeps that vector alive for the caller even
// if a later load replaces it.
std::shared_ptr<const std::vector<ExclusionEntry>> CFileRules::Entries() const {
  SharedLock hold(m_lock);
  return m_entries;
}

}  // namespace Vexo::Ioa
