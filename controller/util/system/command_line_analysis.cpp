/*
 * Finds what a process started through a script interpreter or cmd.exe will run, from its image
 * path and command line. GetInterpreterKind maps the image file name through kInterpreters.
 * ExtractCommandLineTargets splits the line, hands the arguments to the analyser for that kind,
 * sets the target kind, and turns a file target into an extended-length path with
 * ResolveCommandFilePath. Resolving canonicalises through the installed hooks and reads attributes
 * under the caller's token. Without installed hooks, only paths starting with '\' resolve.
 */
#include "controller/util/system/command_line_analysis.h"

#include <atomic>

#include "controller/util/files/impersonated_call.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/system/process_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/system/script_sniffer.h"
#include "controller/util/text/split_any_of.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/common/util_trace.h"
#include "controller/util/text/wildcard_match.h"
#include "platform/os/command_line.h"
#include "platform/os/files.h"
#include "platform/os/security.h"

namespace Vexo::Controller {
namespace {

struct InterpreterRow {
  InterpreterKind kind;
  const char16_t* fileName;
};

// Image file names of the interpreters, in the system's order.
constexpr InterpreterRow kInterpreters[] = {
    {kInterpreterWindowsScript, u"Cscript.exe"},
    {kInterpreterWindowsScript, u"Wscript.exe"},
    {kInterpreterWindowsScript, u"autoit3.exe"},
    {kInterpreterJavaOrPython, u"java.exe"},
    {kInterpreterJavaOrPython, u"Python.exe"},
    {kInterpreterJavaOrPython, u"pyw.exe"},
    {kInterpreterJavaOrPython, u"py.exe"},
    {kInterpreterPerl, u"Perl.exe"},
    {kInterpreterPowerShell, u"PowerShell.exe"},
    {kInterpreterRegsvr32, u"regsvr32.exe"},
    {kInterpreterCmd, u"cmd.exe"},
    {kInterpreterMshta, u"mshta.exe"},
};

// Extensions tried, in this order, for a program named without one.
constexpr const char16_t* kDefaultExtensions[] = {
    u".EXE",
    u".COM",
    u".BAT",
    u".CMD",
};

// Patterns of Perl code, matched against each ';'-separated part.
constexpr const char16_t* kPerlPatterns[] = {
    u"#!/usr/bin/perl*",
    u"use*",
    u"*} elsif (*) {*",
};

// Characters that keep cmd.exe from leaving the outer quotes of /C and /K.
constexpr std::u16string_view kCmdSpecialCharacters = u"&<>()@^|";

// Holds only the 64 data characters; IsBase64Shaped accepts '=' separately, as padding.
constexpr std::u16string_view kBase64Alphabet = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

CommandLineAnalysisHooks g_defaultHooks;
// Null until InstallCommandLineAnalysisHooks stores a pointer. This file never frees the object,
// so it must stay alive while it is installed; g_defaultHooks answers while none is.
std::atomic<CommandLineAnalysisHooks*> g_installedHooks{nullptr};

CommandLineAnalysisHooks& Hooks() {
  CommandLineAnalysisHooks* hooks = g_installedHooks.load(std::memory_order_acquire);
  return hooks != nullptr ? *hooks : g_defaultHooks;
}

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

uint32_t GetAttributesCall(const char16_t* path, void* /*context*/) { return Os::GetFileAttributesW(path); }

// The canonizer's form of the text, trailing blanks removed, with its
// attributes when it exists.
bool CanonicalizeExisting(std::u16string_view text, Os::HANDLE token, std::u16string& path, uint32_t& attributes) {
  path = Hooks().Canonicalize(text, token);
  TrimTrailingSpacesW(path);
  if (path.empty()) {
    return false;
  }
  attributes = RunImpersonatedNoRedirect(&GetAttributesCall, token, path.c_str(), nullptr);
  return attributes != Os::INVALID_FILE_ATTRIBUTES;
}

// The argument after a code switch: joined, each part followed by a blank.
std::u16string JoinFrom(const TextList& arguments, size_t start) {
  // Example: arguments {"x", "-c", "print(1)", "y"} joined from index 2 give "print(1) y ",
  // trailing blank included.
  std::u16string joined;
  for (size_t index = start; index < arguments.size(); ++index) {
    joined += arguments[index];
    joined += u' ';
  }
  return joined;
}

bool LooksLikePerl(std::u16string_view text) {
  // Each ';'-separated part is matched whole, with its leading blanks kept. In "use strict; print
  // 1" the first part matches "use*", but in "x; use y" the part " use y" does not.
  for (const std::u16string& part : SplitAnyOfW(text, u";")) {
    for (const char16_t* pattern : kPerlPatterns) {
      if (!part.empty() && WildcardMatchRecursiveW(part, pattern)) {
        return true;
      }
    }
  }
  return false;
}

// Python and Perl share one walk; they differ in the code switch and in what
// code looks like.
std::u16string AnalyzeCodeSwitchArguments(const TextList& arguments, uint32_t& kind, bool perl) {
  // Index 0 is the interpreter itself. Example: {"py.exe", "-u", "run.py", "a"} skips "-u" and
  // answers "run.py". The perl switch "-e" is compared ignoring case, the other switch "-c"
  // exactly.
  for (size_t index = 1; index < arguments.size(); ++index) {
    const std::u16string& argument = arguments[index];
    const bool codeSwitch = perl ? EqualsNoCaseW(argument, u"-e") : argument == u"-c";
    if (codeSwitch) {
      if (index + 1 < arguments.size()) {
        const std::u16string code = JoinFrom(arguments, index + 1);
        if (!perl && IsPythonScriptText(code)) {
          kind = kTargetPythonCode;
        } else if (perl && LooksLikePerl(code)) {
          kind = kTargetPerlCode;
        }
      }
      // A code switch ends the walk with no file. `kind` changes only when code follows and looks
      // like code for that analyser; otherwise it keeps the caller's value.
      return {};
    }
    // The first argument not starting with '-' is taken as the script, and an empty argument
    // counts as one.
    if (argument.empty() || argument[0] != u'-') {
      return argument;
    }
  }
  return {};
}

bool IsBase64Shaped(std::u16string_view text) {
  // Base64 text comes in groups of four, and '=' is accepted only in the last two positions:
  // "SGk=" passes and "S=Gk" fails.
  if (text.size() % 4 != 0) {
    return false;
  }
  for (size_t index = 0; index < text.size(); ++index) {
    const bool inAlphabet = kBase64Alphabet.find(text[index]) != std::u16string_view::npos;
    const bool padding = index + 2 >= text.size() && text[index] == u'=';
    if (!inAlphabet && !padding) {
      return false;
    }
  }
  return true;
}

bool DecodesToUnicodeText(std::u16string_view encoded) {
  if (!IsBase64Shaped(encoded)) {
    return false;
  }
  // Base64DecodeToWide takes narrow text, so the characters are first converted to UTF-8. The
  // decoded units are then tested as UTF-16 bytes with IsTextUnicode, since -EncodedCommand
  // carries base64 of UTF-16 text.
  const std::string narrow = Utf16ToUtf8(encoded);
  const std::u16string decoded = Base64DecodeToWide(narrow.c_str());
  return !decoded.empty() &&
         Os::IsTextUnicode(decoded.data(), static_cast<int>(decoded.size() * sizeof(char16_t)), nullptr) != 0;
}

// The cmd.exe rule for the quotes around a /C or /K command text, applied
// in place.
void ApplyCmdQuoteRule(std::u16string& command, bool quietSwitch, Os::HANDLE token, uint64_t processKey) {
  if (command.empty() || command[0] != u'"') {
    return;
  }
  const size_t closing = command.find(u'"', 1);
  const bool exactlyTwo = closing != std::u16string::npos && command.find(u'"', closing + 1) == std::u16string::npos;
  // Quotes are kept only when /S is absent, there are exactly two quotes, and the text between
  // them has no character of kCmdSpecialCharacters, has a blank and resolves to a file. Example:
  // "C:\My Tools\run.exe" arg keeps its quotes if the file exists.
  if (!quietSwitch && exactlyTwo) {
    const std::u16string_view inside = std::u16string_view(command).substr(1, closing - 1);
    const bool special = inside.find_first_of(kCmdSpecialCharacters) != std::u16string_view::npos;
    const bool blank = inside.find_first_of(u" \t") != std::u16string_view::npos;
    if (!special && blank && !ResolveWithDefaultExtensions(inside, token, processKey).empty()) {
      return;
    }
  }
  // Otherwise the last quote is removed first, so the first quote stays at index 0. With a single
  // quote, last is 0 and only that quote goes. Example: "echo hi" becomes echo hi.
  const size_t last = command.rfind(u'"');
  if (last != 0) {
    command.erase(last, 1);
  }
  command.erase(0, 1);
}

}  // namespace

std::u16string CommandLineAnalysisHooks::Canonicalize(std::u16string_view path, Os::HANDLE /*token*/) {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "CommandLineAnalysis.Canonicalize({}): no canonizer is installed; not resolved", path);
  return {};
}

// With no rules, AnalyzeMshtaCommandLine never matches and answers kTargetFile with empty text.
std::vector<CommandRule> CommandLineAnalysisHooks::CommandRules() {
  UtilTrace().Message(kTraceFlagHooks, Os::kTraceLevelInformation, kTraceHookNotInstalled,
                      "CommandLineAnalysis.CommandRules: no deep-hardening configuration is installed; no rules");
  return {};
}

CommandLineAnalysisHooks* InstallCommandLineAnalysisHooks(CommandLineAnalysisHooks* hooks) {
  return g_installedHooks.exchange(hooks, std::memory_order_acq_rel);
}

TextList SplitCommandLine(std::u16string_view commandLine) {
  const std::u16string line(commandLine);
  int count = 0;
  Os::LPWSTR* arguments = Os::CommandLineToArgvW(line.c_str(), &count);
  if (arguments == nullptr) {
    return {};
  }
  TextList result;
  // A failed copy is caught so that the array from CommandLineToArgvW is still released with
  // LocalFree. The answer is then empty, as it is when the call itself fails.
  try {
    result.assign(arguments, arguments + count);
  } catch (const std::bad_alloc&) {
    result.clear();
  }
  Os::LocalFree(arguments);
  return result;
}

InterpreterKind GetInterpreterKind(std::u16string_view path) {
  // Only the file name counts, case ignored, and the first matching row wins. Example:
  // C:\Windows\System32\cmd.exe gives kInterpreterCmd.
  const std::u16string name = GetFileNameW(path);
  for (const InterpreterRow& row : kInterpreters) {
    if (MatchesAnyNoCase(name.c_str(), &row.fileName, 1, false)) {
      return row.kind;
    }
  }
  return kInterpreterNone;
}

std::u16string ResolveCommandFilePath(std::u16string_view text, Os::HANDLE token, uint64_t processKey) {
  const std::u16string plain = StripNtPathPrefix(text);
  if (plain.empty()) {
    return {};
  }
  // After the NT prefix is stripped, a text starting with '\' is answered as an extended-length
  // path without any existence test.
  if (plain[0] == u'\\') {
    return ToExtendedLengthPath(plain);  // taken as it is, no existence test
  }
  std::u16string path;
  uint32_t attributes = 0;
  if (!CanonicalizeExisting(plain, token, path, attributes)) {
    path.clear();
    // A relative name is retried as the process's current directory text followed directly by the
    // name; no separator is added here. A directory found either way is refused below.
    const std::u16string directory = ReadProcessCurrentDirectory(processKey);
    if (directory.empty() || !CanonicalizeExisting(directory + plain, token, path, attributes)) {
      return {};
    }
  }
  if ((attributes & Os::FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  return ToExtendedLengthPath(path);
}

std::u16string ResolveWithDefaultExtensions(std::u16string_view text, Os::HANDLE token, uint64_t processKey) {
  std::u16string resolved = ResolveCommandFilePath(text, token, processKey);
  // Default extensions are tried only when resolving failed and the text has no '.' anywhere,
  // including a dot in a directory part. Example: "notepad" tries notepad.EXE, .COM, .BAT, then
  // .CMD, and the first one that resolves wins.
  if (!resolved.empty() || text.find(u'.') != std::u16string_view::npos) {
    return resolved;
  }
  for (const char16_t* extension : kDefaultExtensions) {
    resolved = ResolveCommandFilePath(std::u16string(text) + extension, token, processKey);
    if (!resolved.empty()) {
      return resolved;
    }
  }
  return {};
}

std::u16string ExtractPowerShellScriptPath(std::u16string_view text) {
  // Dot-sourcing form: ". 'C:\s.ps1'" gives C:\s.ps1. The text must end with the quote and hold at
  // least one unit between the quotes; any other text is taken whole.
  if (!text.empty() && text[0] == u'.') {
    size_t quote = 1;
    while (quote < text.size() && IsBlank(text[quote])) {
      ++quote;
    }
    const size_t last = text.size() - 1;
    if (quote < text.size() && text[quote] == u'\'' && last > quote + 1 && text[last] == u'\'') {
      return std::u16string(text.substr(quote + 1, last - quote - 1));
    }
  }
  // Call-operator form: the first '&' followed, after blanks, by a quote gives the quoted text, or
  // everything after the quote when it is not closed. Example: "& 'a.ps1' -x" gives a.ps1.
  for (size_t ampersand = text.find(u'&'); ampersand != std::u16string_view::npos;
       ampersand = text.find(u'&', ampersand + 1)) {
    size_t quote = ampersand + 1;
    while (quote < text.size() && IsBlank(text[quote])) {
      ++quote;
    }
    if (quote < text.size() && text[quote] == u'\'') {
      const size_t end = text.find(u'\'', quote + 1);
      return std::u16string(text.substr(quote + 1, end == std::u16string_view::npos ? end : end - quote - 1));
    }
  }
  return std::u16string(text);
}

TextList GetPowerShellScriptArguments(const TextList& arguments) {
  TextList scripts;
  // Switch names are matched whole, case ignored. -File takes its value and ends the walk;
  // -PSConsoleFile and -Command each take the next argument, so several scripts can be listed.
  for (size_t index = 1; index < arguments.size(); ++index) {
    const std::u16string& argument = arguments[index];
    const bool hasNext = index + 1 < arguments.size();
    if (EqualsNoCaseW(argument, u"-File")) {
      if (hasNext) {
        scripts.push_back(arguments[index + 1]);
      }
      break;
    }
    if (EqualsNoCaseW(argument, u"-PSConsoleFile")) {
      if (hasNext) {
        scripts.push_back(arguments[++index]);
      }
    } else if (EqualsNoCaseW(argument, u"-Command")) {
      if (hasNext) {
        scripts.push_back(ExtractPowerShellScriptPath(arguments[++index]));
      }
    }
  }
  return scripts;
}

TextList GetFirstNonSwitchArgument(const TextList& arguments, size_t start, char16_t switchCharacter) {
  for (size_t index = start; index < arguments.size(); ++index) {
    if (arguments[index].empty() || arguments[index][0] != switchCharacter) {
      return {arguments[index]};
    }
  }
  return {};
}

std::u16string NormalizeProgramName(std::u16string_view text) {
  // Cuts at the first '/' and adds ".exe" when no '.' remains, so "cmd/c" gives "cmd.exe" for
  // comparison with kInterpreters.
  std::u16string name(text.substr(0, text.find(u'/')));
  if (name.find(u'.') == std::u16string::npos) {
    name += u".exe";
  }
  return name;
}

std::u16string AnalyzePythonArguments(const TextList& arguments, uint32_t& kind) {
  return AnalyzeCodeSwitchArguments(arguments, kind, false);
}

std::u16string AnalyzePerlArguments(const TextList& arguments, uint32_t& kind) {
  return AnalyzeCodeSwitchArguments(arguments, kind, true);
}

std::u16string AnalyzePowerShellArguments(const TextList& arguments, uint32_t& kind) {
  // kind starts as kTargetFile and becomes kTargetPowerShellEncoded only when an encoded argument
  // decodes to UTF-16 text. Any script found stays in the answer either way.
  kind = kTargetFile;
  std::u16string script;
  for (size_t index = 1; index < arguments.size(); ++index) {
    const std::u16string& argument = arguments[index];
    const bool hasNext = index + 1 < arguments.size();
    if (EqualsNoCaseW(argument, u"-File")) {
      // -File wins at once; when it is the last argument, the script found so far is answered.
      // Later -PSConsoleFile or -Command values replace earlier ones.
      return hasNext ? arguments[index + 1] : script;
    }
    if (EqualsNoCaseW(argument, u"-PSConsoleFile")) {
      if (hasNext) {
        script = arguments[++index];
      }
    } else if (EqualsNoCaseW(argument, u"-Command")) {
      if (hasNext) {
        script = ExtractPowerShellScriptPath(arguments[++index]);
      }
    } else if (EqualsNoCaseW(argument, u"-EncodedCommand") || EqualsNoCaseW(argument, u"-Enc") ||
               EqualsNoCaseW(argument, u"-e")) {
      if (!hasNext) {
        break;
      }
      if (DecodesToUnicodeText(arguments[++index])) {
        kind = kTargetPowerShellEncoded;
      }
    }
  }
  return script;
}

std::u16string AnalyzeMshtaCommandLine(std::u16string_view imagePath, std::u16string_view commandLine, uint32_t& kind) {
  const std::u16string fileName = ToUpperW(GetFileNameW(imagePath));
  // CommandRules answers a vector by value, which the range-for keeps alive for the whole loop. A
  // rule matches when its name equals the image file name, both upper-cased, and any of its texts
  // occurs in the line. The whole line is then answered and the caller's kind is kept.
  for (const CommandRule& rule : Hooks().CommandRules()) {
    if (ToUpperW(rule.name) == fileName && ContainsAnyNoCase(rule.texts, commandLine)) {
      return std::u16string(commandLine);
    }
  }
  kind = kTargetFile;
  return {};
}

std::u16string PrepareCmdLineForSplit(std::u16string_view text, size_t bufferUnits) {
  if (bufferUnits == 0) {
    return {};
  }
  const size_t room = bufferUnits - 1;
  std::u16string prepared(text.substr(0, room));
  // A line that already holds an empty pair "" is left as it is, only cut to the room.
  if (text.find(u"\"\"") != std::u16string_view::npos) {
    return prepared;
  }
  const size_t first = prepared.find(u'"');
  if (first == std::u16string::npos) {
    return prepared;
  }
  const size_t last = prepared.rfind(u'"');
  size_t shift = 0;
  // Otherwise a quote is inserted before the first quote and before the last, each only if room
  // remains. Example: cmd /c "x y" becomes cmd /c ""x y"".
  if (prepared.size() < room) {
    prepared.insert(first, 1, u'"');
    shift = 1;
  }
  if (prepared.size() < room) {
    prepared.insert(last + shift, 1, u'"');
  }
  return prepared;
}

TextList AnalyzeCmdCommandLine(Os::HANDLE token, uint64_t processKey, std::u16string_view commandLine,
                               bool stopAtFirst) {
  // 1. Past the shell's own name when it is quoted.
  size_t position = 0;
  // A quoted first token naming cmd or cmd.exe is skipped. Any other quoted start only skips its
  // opening quote, and an unquoted start skips nothing.
  if (!commandLine.empty() && commandLine[0] == u'"') {
    position = 1;
    const size_t closing = commandLine.find(u'"', 1);
    if (closing != std::u16string_view::npos) {
      const std::u16string name = GetFileNameW(commandLine.substr(1, closing - 1));
      if (EqualsNoCaseW(name, u"cmd") || EqualsNoCaseW(name, u"cmd.exe")) {
        position = closing + 1;
      }
    }
  }
  // 2. The /C or /K switch, noting /S on the way.
  bool quietSwitch = false;
  std::u16string command;
  for (;;) {
    // Every '/' is a switch candidate. The first C or K, in either case, ends the scan, and an S
    // seen before it sets quietSwitch. With no C or K, or with '/' as the last unit, nothing is
    // answered.
    const size_t slash = commandLine.find(u'/', position);
    if (slash == std::u16string_view::npos || slash + 1 >= commandLine.size()) {
      return {};
    }
    const char16_t letter = ProcessLocale::ToUpper(commandLine[slash + 1]);
    if (letter == u'C' || letter == u'K') {
      size_t start = slash + 2;
      // Blanks after the switch letter are skipped, so both /c run and /crun give run.
      while (start < commandLine.size() && IsBlank(commandLine[start])) {
        ++start;
      }
      command = commandLine.substr(start);
      break;
    }
    quietSwitch = quietSwitch || letter == u'S';
    position = slash + 1;
  }
  // 3. and 4. An empty command, before or after the quote rule took its
  // quotes away (cmd /c ""), runs nothing; CommandLineToArgvW would answer
  // the agent's own image path for it.
  ApplyCmdQuoteRule(command, quietSwitch, token, processKey);
  if (command.empty()) {
    return {};
  }
  const TextList arguments = SplitCommandLine(command);
  // 5. The programs it runs.
  TextList programs;
  // Example: echo hi & run.bat splits into echo, hi, & and run.bat. Only run.bat is added, if it
  // resolves; names that do not resolve are passed over. call and start each resolve one program,
  // then end the walk.
  for (size_t index = 0; index < arguments.size(); ++index) {
    const std::u16string& argument = arguments[index];
    if (EqualsNoCaseW(argument, u"call")) {
      if (index + 1 < arguments.size()) {
        if (std::u16string path = ResolveWithDefaultExtensions(arguments[index + 1], token, processKey);
            !path.empty()) {
          programs.push_back(std::move(path));
        }
      }
      break;
    }
    if (EqualsNoCaseW(argument, u"start")) {
      const TextList program = GetFirstNonSwitchArgument(arguments, index + 1, u'/');
      if (!program.empty() && GetInterpreterKind(NormalizeProgramName(program[0])) == kInterpreterNone) {
        if (std::u16string path = ResolveWithDefaultExtensions(program[0], token, processKey); !path.empty()) {
          programs.push_back(std::move(path));
        }
      }
      break;
    }
    if (GetInterpreterKind(NormalizeProgramName(argument)) != kInterpreterNone) {
      break;  // a nested interpreter ends the walk
    }
    if (std::u16string path = ResolveWithDefaultExtensions(argument, token, processKey); !path.empty()) {
      programs.push_back(std::move(path));
      if (stopAtFirst) {
        break;
      }
    }
  }
  return programs;
}

TextList AnalyzeInterpreterCommandLine(std::u16string_view imageName, std::u16string_view commandLine, Os::HANDLE token,
                                       uint64_t processKey) {
  const TextList arguments = SplitCommandLine(commandLine);
  if (arguments.empty()) {
    return {};
  }
  TextList items;
  switch (GetInterpreterKind(imageName)) {
    case kInterpreterWindowsScript:
      items = GetFirstNonSwitchArgument(arguments, 1, u'/');
      break;
    case kInterpreterJavaOrPython:
    case kInterpreterPerl:
      items = GetFirstNonSwitchArgument(arguments, 1, u'-');
      break;
    case kInterpreterPowerShell:
      items = GetPowerShellScriptArguments(arguments);
      break;
    case kInterpreterCmd:
      items = AnalyzeCmdCommandLine(token, processKey, commandLine, false);
      break;
    default:
      return {};
  }
  // Each item is resolved in place, and one that does not resolve stays in the list as an empty
  // text. kInterpreterRegsvr32 and kInterpreterMshta give no items.
  for (std::u16string& item : items) {
    item = ResolveCommandFilePath(item, token, processKey);
  }
  return items;
}

std::u16string ExtractCommandLineTargets(std::u16string_view imagePath, std::u16string_view commandLine,
                                         Os::HANDLE token, uint32_t& kind, uint64_t processKey) {
  const InterpreterKind interpreter = GetInterpreterKind(imagePath);
  // An empty line is refused because CommandLineToArgvW answers the current process's own path for
  // it.
  if (commandLine.empty()) {
    return {};
  }
  // For cmd, the line is prepared with 2n + 1 units so that both quote insertions fit. The split
  // only serves the empty test below, since AnalyzeCmdCommandLine parses the raw line itself.
  const TextList arguments = interpreter == kInterpreterCmd
                                 ? SplitCommandLine(PrepareCmdLineForSplit(commandLine, 2 * commandLine.size() + 1))
                                 : SplitCommandLine(commandLine);
  if (arguments.empty()) {
    return {};
  }
  std::u16string result;
  switch (interpreter) {
    // kind is set neither here nor for cmd, so whether this script is resolved at the end depends
    // on the caller's value.
    case kInterpreterWindowsScript: {
      const TextList script = GetFirstNonSwitchArgument(arguments, 1, u'/');
      result = script.empty() ? std::u16string() : script[0];
      break;
    }
    case kInterpreterJavaOrPython:
      result = AnalyzePythonArguments(arguments, kind);
      break;
    case kInterpreterPerl:
      result = AnalyzePerlArguments(arguments, kind);
      break;
    case kInterpreterPowerShell:
      result = AnalyzePowerShellArguments(arguments, kind);
      break;
    case kInterpreterRegsvr32:
      kind = kTargetFile;
      for (size_t index = 1; index < arguments.size(); ++index) {
        const std::u16string& argument = arguments[index];
        if (argument.size() > 3 && argument[0] == u'/' && (argument[1] == u'i' || argument[1] == u'I') &&
            argument[2] == u':') {
          const std::u16string_view script = std::u16string_view(argument).substr(3);
          if (StartsWithNoCase(script, u"http://")) {
            kind = kTargetRegsvr32Url;
          } else {
            result = script;
          }
          break;
        }
      }
      break;
    case kInterpreterCmd: {
      const TextList programs = AnalyzeCmdCommandLine(token, processKey, commandLine, true);
      result = programs.empty() ? std::u16string() : programs[0];
      break;
    }
    case kInterpreterMshta:
      kind = kTargetMshtaCommandRule;
      result = AnalyzeMshtaCommandLine(imagePath, commandLine, kind);
      break;
    default:
      break;
  }
  // Only file targets are resolved here: cmd programs are resolved already, and code, URL and rule
  // kinds keep their text.
  if (!result.empty() && kind == kTargetFile && interpreter != kInterpreterCmd) {
    result = ResolveCommandFilePath(result, token, processKey);
  }
  return result;
}

// Example: a.ps1 under a PowerShell image becomes "-File a.ps1", and dir under cmd.exe becomes "/C
// dir". Any other image gets the text unchanged.
std::u16string PrefixInterpreterSwitch(std::u16string_view imagePath, std::u16string_view text) {
  switch (GetInterpreterKind(imagePath)) {
    case kInterpreterPowerShell:
      return u"-File " + std::u16string(text);
    case kInterpreterCmd:
      return u"/C " + std::u16string(text);
    default:
      return std::u16string(text);
  }
}

}  // namespace Vexo::Controller
