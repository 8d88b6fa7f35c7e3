#include "controller/rules/block_unknown_settings.h"

#include <atomic>
#include <string>

#include "controller/rules/path_pattern.h"
#include "controller/rules/rules_trace.h"
#include "controller/rules/xml_reading.h"
#include "controller/util/config/enciphered_data_file.h"
#include "controller/util/text/text_encoding.h"
#include "platform/maker/kvlalloc/allocator.h"

namespace Vexo::Controller {

namespace {

constexpr char kSettingsFile[] = "KVXOLBU.dat";

std::atomic<const BlockUnknownSettings*> g_settings{nullptr};

constexpr char kBuiltInDocument[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<BlockUnknownSettings>\n"
    "\t<LimitSizeRules>52428800</LimitSizeRules>\n"
    "\t<Fileage>0</Fileage>\n"
    "\t<FoldersHriskList>\n"
    "\t\t<FoldersHrisk>3|APPDATA|/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>3|LOCAL_APPDATA|/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>3|COMMON_APPDATA|/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>3|RECYCLED|/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>3|SYSTEMDRIVE|/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>3|/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>3|PROFILE|/APPDATA/*</FoldersHrisk>\n"
    "\t\t<FoldersHrisk>4|*</FoldersHrisk>\n"
    "\t</FoldersHriskList>\n"
    "\t<FoldersMriskList>\n"
    "\t\t<FoldersMrisk>3|APPDATA|/*/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|COMMON_APPDATA|/*/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|INTERNET_CACHE|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|WINDOWS|/TEMP/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|TEMP|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|TEMP|/LOW/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|PROFILE|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|STARTUP|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|COMMON_STARTUP|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|MYMUSIC|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|MYPICTURES|/*</FoldersMrisk>\n"
    "\t\t<FoldersMrisk>3|MYDOCUMENTS|/*</FoldersMrisk>\n"
    "\t</FoldersMriskList>\n"
    "\t<FoldersLriskList>\n"
    "\t\t<FoldersLrisk>3|LOCAL_APPDATA|/**/*</FoldersLrisk>\n"
    "\t\t<FoldersLrisk>3|COMMON_APPDATA|/**/*</FoldersLrisk>\n"
    "\t\t<FoldersLrisk>3|APPDATA|/**/*</FoldersLrisk>\n"
    "\t</FoldersLriskList>\n"
    "\t<UnitRiskList>\n"
    "\t\t<UnitRisk>2|/**/*</UnitRisk>\n"
    "\t\t<UnitRisk>5|/**/*</UnitRisk>\n"
    "\t</UnitRiskList>\n"
    "\t<FileScriptList>\n"
    "\t\t<FileScript>3|*/**/WSCRIPT.EXE</FileScript>\n"
    "\t\t<FileScript>3|*/**/Cscript.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/PowerShell.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/Python.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/pyw.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/py.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/Perl.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/Autoit3.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/Mshta.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/cmd.exe</FileScript>\n"
    "\t\t<FileScript>3|*/**/java.exe</FileScript>\n"
    "\t</FileScriptList>\n"
    "\t<ApplyExclusionsFileScript>true</ApplyExclusionsFileScript>\n"
    "\t<StateList>\n"
    "\t\t<State>1</State>\n"
    "\t\t<State>1</State>\n"
    "\t\t<State>1</State>\n"
    "\t\t<State>0</State>\n"
    "\t\t<State>1</State>\n"
    "\t</StateList>\n"
    "\t<L5>\n"
    "\t\t<Name>Rundll32.exe</Name>\n"
    "\t\t<Name>REGSVR32.EXE</Name>\n"
    "\t\t<Name>iexplore.exe</Name>\n"
    "\t</L5>\n"
    "\t<Separator>{|}</Separator>\n"
    "</BlockUnknownSettings>\n";

std::u16string Text(KvlXmlNode* element) { return Utf8ToUtf16(ElementText(element)); }

}  // namespace

std::string_view BuiltInBlockUnknownDocument() { return {kBuiltInDocument, sizeof(kBuiltInDocument) - 1}; }

char16_t BlockUnknownSettings::StateSwitch(size_t position) const {
  if (position >= State.size()) return u'0';
  // Only a text that begins with '0' switches a check off: an empty one
  // leaves it on.
  return State[position].empty() ? u'\0' : State[position][0];
}

bool BlockUnknownSettings::IsFileScriptHost(std::u16string_view canonicalPath) const {
  if (ApplyExclusionsFileScript && MatchPathPattern(std::u16string(canonicalPath), u"4|/**/*")) return false;
  return MatchAnyPathPattern(FileScript, canonicalPath);
}

size_t ReadXmlTextList(KvlXmlNode* element, const char* childName, std::vector<std::u16string>& list) {
  list.clear();
  for (KvlXmlNode* child = XML_NodeFirstChild(element); child != nullptr; child = XML_NodeNext(child)) {
    if (IsElementNamed(child, childName)) list.push_back(Text(child));
  }
  return list.size();
}

bool ParseBlockUnknownSettings(const char* text, size_t length, BlockUnknownSettings& settings) {
  if (text == nullptr) return false;
  XmlDocument document(std::string_view(text, length));
  KvlXmlNode* root = document.Root();
  if (root == nullptr || !IsElementNamed(root, "BlockUnknownSettings")) return false;
  // Read into a copy: the settings change only once the whole document has
  // been read.
  BlockUnknownSettings read = settings;
  for (KvlXmlNode* child = XML_NodeFirstChild(root); child != nullptr; child = XML_NodeNext(child)) {
    if (XML_NodeName(child) == nullptr) continue;
    if (IsElementNamed(child, "LimitSizeRules")) {
      read.LimitSizeRules = static_cast<uint32_t>(ElementInteger(child));
    } else if (IsElementNamed(child, "Fileage")) {
      read.Fileage = ElementInteger(child);
    } else if (IsElementNamed(child, "FoldersHriskList")) {
      ReadXmlTextList(child, "FoldersHrisk", read.FoldersHrisk);
    } else if (IsElementNamed(child, "FoldersMriskList")) {
      ReadXmlTextList(child, "FoldersMrisk", read.FoldersMrisk);
    } else if (IsElementNamed(child, "FoldersLriskList")) {
      ReadXmlTextList(child, "FoldersLrisk", read.FoldersLrisk);
    } else if (IsElementNamed(child, "UnitRiskList")) {
      ReadXmlTextList(child, "UnitRisk", read.UnitRisk);
    } else if (IsElementNamed(child, "FileScriptList")) {
      ReadXmlTextList(child, "FileScript", read.FileScript);
    } else if (IsElementNamed(child, "StateList")) {
      ReadXmlTextList(child, "State", read.State);
    } else if (IsElementNamed(child, "L5")) {
      ReadXmlTextList(child, "Name", read.L5);
    } else if (IsElementNamed(child, "ApplyExclusionsFileScript")) {
      read.ApplyExclusionsFileScript = ElementText(child) == "true";
    } else if (IsElementNamed(child, "Separator")) {
      read.Separator = Text(child);
    }
  }
  settings = std::move(read);
  return true;
}

void LoadBlockUnknownSettings(BlockUnknownSettings& settings) {
  settings = BlockUnknownSettings();
  char* plain = ReadEncipheredDataFile(kSettingsFile, 0);
  if (plain != nullptr) {
    const bool parsed = ParseBlockUnknownSettings(plain, std::char_traits<char>::length(plain), settings);
    Pfree(plain);
    if (parsed) {
      RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelInformation, kRulesTracePolicyLoaded, "{}: read",
                           kSettingsFile);
      return;
    }
    // A file that deciphers to no settings document (damaged, or enciphered
    // with another key) does not switch the protection off: the built-in
    // settings apply as if there were no file.
    RulesTrace().Message(kRulesTracePolicies, Os::kTraceLevelWarning, kRulesTracePolicyRefused,
                         "{}: not a settings document; built-in settings used", kSettingsFile);
  }
  const std::string_view builtIn = BuiltInBlockUnknownDocument();
  ParseBlockUnknownSettings(builtIn.data(), builtIn.size(), settings);
}

const BlockUnknownSettings* TheBlockUnknownSettings() { return g_settings.load(std::memory_order_acquire); }

void InstallBlockUnknownSettings(const BlockUnknownSettings* settings) {
  g_settings.store(settings, std::memory_order_release);
}

}  // namespace Vexo::Controller
