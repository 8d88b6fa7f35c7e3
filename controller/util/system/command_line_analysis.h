// Which script or program an interpreter's command line really runs: the
// interpreter is recognised from its image name, the command line is taken
// apart the way the interpreter reads it, and the script or program argument
// is resolved to an existing file in extended-length form, on behalf of the
// process that runs the command line (its token and current directory).
// Inline code (an encoded PowerShell command, Python or Perl code), an mshta
// command line named by a deep-hardening command rule and a regsvr32 script
// given by URL are recognised as such. Nothing is reported: a refused split,
// an unreadable process or a missing file give an empty text or list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

using TextList = std::vector<std::u16string>;

// The interpreter an image name stands for.
enum InterpreterKind : uint32_t {
  kInterpreterNone = 0,
  kInterpreterWindowsScript = 1,  // Cscript, Wscript, autoit3
  kInterpreterJavaOrPython = 2,
  kInterpreterPerl = 3,
  kInterpreterPowerShell = 4,
  kInterpreterRegsvr32 = 5,
  kInterpreterCmd = 6,
  kInterpreterMshta = 7,
};

// What ExtractCommandLineTargets found.
enum CommandTargetKind : uint32_t {
  kTargetFile = 0,               // the resolved path, or empty
  kTargetPowerShellEncoded = 1,  // an encoded command that decodes to Unicode text
  kTargetPythonCode = 2,         // "-c" code that looks like Python
  kTargetPerlCode = 3,           // "-e" code that looks like Perl
  kTargetMshtaCommandRule = 4,   // the whole command line, named by a command rule
  kTargetRegsvr32Url = 5,        // a /i: argument that is a URL
};

// One "CmdRules" entry of the deep-hardening configuration: a host file name
// and the texts whose presence in its command line the rule reports.
struct CommandRule {
  std::u16string name;
  std::vector<std::u16string> texts;
};

// Seam towards the layers the analysis leans on: the controller's path
// canonizer and the deep-hardening configuration. The controller installs
// its implementation when it initialises. Until then the default canonizes
// nothing (so only paths beginning with '\' resolve) and knows no command
// rule, and says so in a trace.
class CommandLineAnalysisHooks {
 public:
  virtual ~CommandLineAnalysisHooks() = default;
  // The canonizer's Canonicalize (path, token): a path that
  // GetFileAttributesW can test, or empty.
  virtual std::u16string Canonicalize(std::u16string_view path, Os::HANDLE token);
  // The configuration's command rules in document order.
  virtual std::vector<CommandRule> CommandRules();
};

// Installs `hooks` (null: the default) and answers the hooks it replaces
// (null for the default). The installed object must outlive every use.
CommandLineAnalysisHooks* InstallCommandLineAnalysisHooks(CommandLineAnalysisHooks* hooks);

// The arguments CommandLineToArgvW gives (argument 0 is the program); empty
// when it refuses the line.
TextList SplitCommandLine(std::u16string_view commandLine);

// By the file name after the last '\', ignoring the case of ASCII letters.
InterpreterKind GetInterpreterKind(std::u16string_view path);

// The script arguments of an interpreter's command line, each resolved with
// ResolveCommandFilePath (one that does not resolve stays as an empty text).
TextList AnalyzeInterpreterCommandLine(std::u16string_view imageName, std::u16string_view commandLine, Os::HANDLE token,
                                       uint64_t processKey);

// The one target of the command line; `kind` is the caller's variable, set
// only where a target of another kind than a file is found (and to 0 by the
// PowerShell, regsvr32 and mshta analyses).
std::u16string ExtractCommandLineTargets(std::u16string_view imagePath, std::u16string_view commandLine,
                                         Os::HANDLE token, uint32_t& kind, uint64_t processKey);

// The resolved paths of the programs a cmd.exe command line runs (/C or /K);
// with stopAtFirst only the first.
TextList AnalyzeCmdCommandLine(Os::HANDLE token, uint64_t processKey, std::u16string_view commandLine,
                               bool stopAtFirst);

// "-File " + text for PowerShell, "/C " + text for cmd.exe, else the text.
std::u16string PrefixInterpreterSwitch(std::u16string_view imagePath, std::u16string_view text);

// The script path of a PowerShell -Command text: the quoted path of the
// dot-sourcing form (. 'x'), the quoted path after the call operator (& 'x'),
// else the whole text.
std::u16string ExtractPowerShellScriptPath(std::u16string_view commandText);

// The -File, -PSConsoleFile and -Command values of PowerShell arguments; a
// -File value ends the walk.
TextList GetPowerShellScriptArguments(const TextList& arguments);

// The first argument from `start` that does not begin with `switchCharacter`
// (one text), or an empty list.
TextList GetFirstNonSwitchArgument(const TextList& arguments, size_t start, char16_t switchCharacter);

// The text up to its first '/', with ".exe" appended when it has no '.'.
std::u16string NormalizeProgramName(std::u16string_view text);

// The script argument of Python (or Java) and Perl command lines; code given
// with "-c" (exactly) or "-e" (any case) gives an empty text and, when it
// looks like code of that language, the kind 2 or 3.
std::u16string AnalyzePythonArguments(const TextList& arguments, uint32_t& kind);
std::u16string AnalyzePerlArguments(const TextList& arguments, uint32_t& kind);

// The script of PowerShell arguments; kind 1 for an encoded command that
// decodes to Unicode text, else 0.
std::u16string AnalyzePowerShellArguments(const TextList& arguments, uint32_t& kind);

// The whole command line when a command rule for the image's file name finds
// one of its texts in it (ignoring case); else empty with kind 0.
std::u16string AnalyzeMshtaCommandLine(std::u16string_view imagePath, std::u16string_view commandLine, uint32_t& kind);

// The text with its first and last double quotes doubled (one quote alone
// becomes three), unless it already holds two in a row; cut to
// `bufferUnits` - 1 units, the last quote's second copy left out first.
std::u16string PrepareCmdLineForSplit(std::u16string_view text, size_t bufferUnits);

// The text as an existing file (not a folder) in extended-length form:
// through the canonizer, else completed with the process's current
// directory; a text beginning with '\' is taken as it is. Empty otherwise.
std::u16string ResolveCommandFilePath(std::u16string_view text, Os::HANDLE token, uint64_t processKey);

// ResolveCommandFilePath, then, for a text without '.', the text with ".EXE",
// ".COM", ".BAT" and ".CMD" in this order.
std::u16string ResolveWithDefaultExtensions(std::u16string_view text, Os::HANDLE token, uint64_t processKey);

}  // namespace Vexo::Controller
