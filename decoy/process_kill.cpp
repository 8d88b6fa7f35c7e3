/*
 * Decides which processes stand behind an offending process and terminates them.
 * FindResponsibleRoot climbs from the offender through parents, or through the wmic.exe command
 * that FindWmicCreatorPid matches to a WMI-created process. It stops below the first excluded or
 * protected process and records each wmic step in a links map. CollectProcessesToKill walks down
 * from that root through children and those links, keeping the ids still alive. KillProcess looks
 * each id up again, and TerminateOffendingProcess ends it only if its creation time still matches.
 * Host process objects are reference-counted, and each ProcessRef releases the one reference it
 * holds.
 */
#include "decoy/process_kill.h"

#include <memory>
#include <set>

#include "decoy/decoy_text.h"
#include "decoy/decoy_trace.h"
#include "platform/os/handles.h"
#include "platform/os/process_termination.h"
#include "platform/os/processes.h"

namespace Vexo::Decoy {
namespace {

// How long the termination waits for the process to exit before it reports StillRunning.
constexpr uint32_t kKillWaitMs = 10'000;
// Largest gap allowed between a wmic.exe start and the start of the process it asked WMI to
// create. It is compared with start-time differences divided by 10 000, which turns FILETIME 100
// ns units into milliseconds.
constexpr uint64_t kWmicWindowMs = 1'000;
constexpr uint32_t kIdleProcessId = 0;
constexpr uint32_t kSystemProcessId = 4;
// These names count as protected only when the image sits directly in the system directory; a copy
// elsewhere is not protected.
constexpr std::u16string_view kSystemImages[] = {u"svchost.exe", u"wmiprvse.exe", u"services.exe", u"wininit.exe",
                                                 u"csrss.exe",   u"smss.exe",     u"lsass.exe",    u"winlogon.exe"};

// Deleter that drops the one reference a ProcessRef owns; null is allowed, so an empty history
// lookup can be held.
struct Release {
  void operator()(HostProcessObject* process) const {
    if (process != nullptr) {
      process->Release();
    }
  }
};
using ProcessRef = std::unique_ptr<HostProcessObject, Release>;

// Null image paths and command lines become empty strings, so later comparisons and conversions
// need no null checks.
std::u16string TextOf(const char16_t* text) { return text == nullptr ? std::u16string() : std::u16string(text); }

bool EndsWith(std::u16string_view text, std::u16string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Each element is itself a set of characters, so c matches if it occurs anywhere in any element;
// with kQuotes either quote character matches.
bool InSet(char c, const std::vector<std::string>& set) {
  for (const std::string& element : set) {
    if (element.find(c) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Returns 0 when the times cannot be read. Because a start time of 0 is refused before this is
// called, a failed read always counts as a mismatch.
uint64_t CreationTimeOf(Os::HANDLE process) {
  Os::FILETIME creation{}, exit{}, kernel{}, user{};
  if (!Os::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    return 0;
  }
  return (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
}

// Command lines split at spaces only; a token may be quoted with double or single quotes.
const std::vector<std::string> kDelimiters = {" "};
const std::vector<std::string> kQuotes = {"\"", "'"};

}  // namespace

// Ids 0 and 4 are never opened. A start time of 0 is refused because without it the process now
// under the id cannot be identified.
KillOutcome TerminateOffendingProcess(uint32_t processId, uint64_t startTime) {
  if (processId == kIdleProcessId || processId == kSystemProcessId || startTime == 0) {
    return KillOutcome::Refused;
  }
  Os::HANDLE process = Os::OpenProcess(Os::PROCESS_ALL_ACCESS, 0, processId);
  if (process == nullptr) {
    // No such process: it has ended. Anything else (no right) may pass.
    return Os::GetLastError() == Os::ERROR_INVALID_PARAMETER ? KillOutcome::Ended : KillOutcome::StillRunning;
  }
  KillOutcome outcome = KillOutcome::StillRunning;
  // A failed time read returns 0, which cannot equal the non-zero startTime, so it also lands here
  // as Ended.
  if (CreationTimeOf(process) != startTime) {
    outcome = KillOutcome::Ended;  // the id names a newer process: ours is gone
  } else if (Os::TerminateProcess(process, 0) && Os::WaitForSingleObject(process, kKillWaitMs) == Os::WAIT_OBJECT_0) {
    outcome = KillOutcome::Ended;
  }
  // The handle is closed on every path once it was opened.
  Os::CloseHandle(process);
  return outcome;
}

// Ids 0 and 4 are always protected. Otherwise the lowercased image, stripped of its long-path
// prefix, must equal the lowercased directory plus a backslash plus one listed name. Example:
// directory C:\Windows\System32 and image \\?\C:\WINDOWS\system32\LSASS.EXE compare equal.
bool IsProtectedProcess(uint32_t processId, std::u16string_view imagePath, std::u16string_view systemDirectory) {
  if (processId == kIdleProcessId || processId == kSystemProcessId) {
    return true;
  }
  const std::u16string image = ToLowerWide(StripLongPathPrefix(imagePath));
  const std::u16string directory = ToLowerWide(systemDirectory);
  // With an empty system directory no image counts as protected, apart from ids 0 and 4.
  if (directory.empty()) {
    return false;
  }
  for (const std::u16string_view name : kSystemImages) {
    if (image == directory + u"\\" + std::u16string(name)) {
      return true;
    }
  }
  return false;
}

// Only the image side is lowercased and stripped; the entries are compared exactly as stored, so
// they must already be lower-case without a prefix.
bool IsExcludedApplication(std::u16string_view imagePath, const std::vector<std::u16string>& excluded) {
  const std::u16string image = ToLowerWide(StripLongPathPrefix(imagePath));
  for (const std::u16string& entry : excluded) {
    if (image == entry) {
      return true;
    }
  }
  return false;
}

// Skip finds the first character outside the set, which is a token start; Find finds the first one
// inside it, which is a token end. An empty set ends the search at start itself. Example: for text
// "  ab" with set {" "}, Skip from 0 gives 2 and Find from 2 gives -1.
long FindTokenBoundary(BoundaryMode mode, std::string_view text, const std::vector<std::string>& set, long start) {
  const long length = static_cast<long>(text.size());
  if (mode == BoundaryMode::Skip && start + 1 >= length) {
    // A last lone character is never a token start.
    return -1;
  }
  if (text.empty()) {
    return -1;
  }
  if (set.empty()) {
    return start;
  }
  for (long position = start; position < length; ++position) {
    if (InSet(text[position], set) == (mode == BoundaryMode::Find)) {
      return position;
    }
  }
  return -1;
}

// Alternates Skip to a token start and Find to its end. Example: a "b c" d yields a, b c, d. A
// quote opens a token only at a token start and runs to the same quote character; an unclosed
// quote runs to the end of the text.
std::vector<std::string> TokenizeCommandLine(const std::vector<std::string>& delimiters,
                                             const std::vector<std::string>& quotes, std::string_view text) {
  // With no delimiters the whole text is one token, even when it is empty.
  if (delimiters.empty()) {
    return {std::string(text)};
  }
  std::vector<std::string> tokens;
  long position = FindTokenBoundary(BoundaryMode::Skip, text, delimiters, 0);
  while (position != -1) {
    long end = -1;
    long next = 0;
    std::string token;
    if (InSet(text[position], quotes)) {
      const size_t close = text.find(text[position], position + 1);
      end = close == std::string_view::npos ? -1 : static_cast<long>(close);
      token = std::string(text.substr(position + 1, end == -1 ? std::string_view::npos : end - position - 1));
      // next skips the closing quote. When there is none, end is -1 and the loop breaks below
      // before next is used.
      next = end + 1;
    } else {
      end = FindTokenBoundary(BoundaryMode::Find, text, delimiters, position);
      token = std::string(text.substr(position, end == -1 ? std::string_view::npos : end - position));
      next = end;
    }
    // Empty tokens, such as a pair of adjacent quotes, are dropped.
    if (!token.empty()) {
      tokens.push_back(std::move(token));
    }
    if (end == -1) {
      break;
    }
    position = FindTokenBoundary(BoundaryMode::Skip, text, delimiters, next);
  }
  return tokens;
}

// A process that cannot be opened counts as not alive, as does any exit code other than
// STILL_ACTIVE.
bool IsProcessAlive(uint32_t processId) {
  Os::HANDLE process = Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, processId);
  if (process == nullptr) {
    return false;
  }
  Os::DWORD code = 0;
  const bool alive = Os::GetExitCodeProcess(process, &code) && code == Os::STILL_ACTIVE;
  Os::CloseHandle(process);
  return alive;
}

// Returns a referenced parent that the caller must release. It returns null when there is no
// history, the process names itself as parent, the parent is unknown, or the parent started after
// the child.
HostProcessObject* ProcessAttribution::ParentOf(HostProcessObject& process) {
  if (m_history == nullptr || process.GetParentProcessId() == process.GetProcessId()) {
    return nullptr;
  }
  ProcessRef parent(m_history->FindProcess(process.GetParentProcessId()));
  // A parent that started after the child is a newer process under a reused id.
  if (!parent || parent->GetStartTime() > process.GetStartTime()) {
    return nullptr;
  }
  return parent.release();
}

// Scans every id in the history for processes naming this one as parent and started no earlier
// than it. Each returned pointer carries one reference, which the caller must release.
std::vector<HostProcessObject*> ProcessAttribution::ChildrenOf(HostProcessObject& process) {
  std::vector<HostProcessObject*> children;
  if (m_history == nullptr) {
    return children;
  }
  // The first call asks only for the count; the result is then cut to the number of ids the second
  // call reports.
  std::vector<uint32_t> ids(m_history->ListProcessIds(nullptr, 0));
  ids.resize(m_history->ListProcessIds(ids.data(), static_cast<uint32_t>(ids.size())));
  for (const uint32_t id : ids) {
    if (id == process.GetProcessId()) {
      continue;
    }
    ProcessRef child(m_history->FindProcess(id));
    if (child && child->GetParentProcessId() == process.GetProcessId() &&
        child->GetStartTime() >= process.GetStartTime()) {
      children.push_back(child.release());
    }
  }
  return children;
}

// An excluded application or a protected process ends the upward walk.
bool ProcessAttribution::StopsWalk(HostProcessObject& process) {
  const std::u16string image = TextOf(process.GetImagePath());
  return IsExcludedApplication(image, m_excluded) ||
         IsProtectedProcess(process.GetProcessId(), image, m_systemDirectory);
}

// Returns the wmic.exe process that asked WMI to create this one, or 0. The process's parent must
// be wmiprvse.exe. A candidate must have started at most kWmicWindowMs before it and contain
// process call create followed by an argument that tokenizes like this command line. Example: wmic
// process call create "notepad.exe a.txt" matches a child whose command line is notepad.exe a.txt.
uint64_t ProcessAttribution::FindWmicCreatorPid(HostProcessObject& process) {
  if (m_history == nullptr) {
    return 0;
  }
  {
    // Scoped, so the parent's reference is released before the scan.
    ProcessRef parent(ParentOf(process));
    if (!parent || !EndsWith(ToLowerWide(TextOf(parent->GetImagePath())), u"\\wmiprvse.exe")) {
      return 0;
    }
  }
  const std::vector<std::string> wanted =
      TokenizeCommandLine(kDelimiters, kQuotes, WideToUtf8(TextOf(process.GetCommandLine())));
  std::vector<uint32_t> ids(m_history->ListProcessIds(nullptr, 0));
  ids.resize(m_history->ListProcessIds(ids.data(), static_cast<uint32_t>(ids.size())));
  for (const uint32_t id : ids) {
    ProcessRef candidate(m_history->FindProcess(id));
    // The first test keeps the unsigned subtraction in the second from wrapping.
    if (!candidate || candidate->GetStartTime() > process.GetStartTime() ||
        (process.GetStartTime() - candidate->GetStartTime()) / 10'000 > kWmicWindowMs) {
      continue;
    }
    if (!EndsWith(ToLowerWide(TextOf(candidate->GetImagePath())), u"\\wmic.exe")) {
      continue;
    }
    const std::vector<std::string> tokens =
        TokenizeCommandLine(kDelimiters, kQuotes, WideToUtf8(TextOf(candidate->GetCommandLine())));
    // Fewer than five tokens cannot hold the program, the three keywords and an argument.
    if (tokens.size() < 5) {
      continue;
    }
    // i indexes create, so it starts at 3 and stops before the last token, leaving room for the
    // argument at i + 1.
    for (size_t i = 3; i + 1 < tokens.size(); ++i) {
      if (tokens[i - 2] == "process" && tokens[i - 1] == "call" && tokens[i] == "create" &&
          TokenizeCommandLine(kDelimiters, kQuotes, tokens[i + 1]) == wanted) {
        return candidate->GetProcessId();
      }
    }
  }
  return 0;
}

// Steps up from the offender either to its wmic.exe creator or to its parent. It returns the last
// process seen before an excluded or protected process, a missing link or a repeat. Each wmic step
// is stored as creator id to created id. Example: the offender cmd.exe has parent wmiprvse.exe and
// a matching wmic.exe, which was started by explorer.exe from the excluded list. Then links maps
// wmic to cmd, and the root is wmic.exe.
HostProcessObject* ProcessAttribution::FindResponsibleRoot(uint32_t tag, HostProcessObject& process,
                                                           std::unordered_map<uint64_t, uint32_t>& links) {
  // Two references are taken because last and current each release one; last thus starts as the
  // offender itself.
  process.AddRef();
  ProcessRef last(&process);
  process.AddRef();
  ProcessRef current(&process);
  std::set<uint32_t> visited;
  while (current && visited.insert(current->GetProcessId()).second) {
    if (StopsWalk(*current)) {
      // The root is the last process below an excluded or system process;
      // such a process itself is never the root unless it is the offender.
      return last.release();
    }
    // last needs its own reference because current is reset below and releases the one it holds.
    current->AddRef();
    last.reset(current.get());
    const uint64_t wmic = FindWmicCreatorPid(*current);
    if (wmic != 0) {
      links[wmic] = current->GetProcessId();
      if (m_verbose) {
        DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelVerbose, kMsgKill,
                             "[{}] process {} was created through WMI by wmic.exe {} (alive {}): {}", Os::Hex(tag),
                             current->GetProcessId(), wmic, IsProcessAlive(static_cast<uint32_t>(wmic)),
                             WideToUtf8(TextOf(current->GetCommandLine())));
      }
      // The walk continues at the wmic.exe process instead of the WMI provider host that is the
      // real parent.
      current.reset(m_history->FindProcess(static_cast<uint32_t>(wmic)));
    } else {
      current.reset(ParentOf(*current));
    }
  }
  return last.release();
}

// Depth-first walk from the root through children and recorded wmic links, with a visited set
// against repeats. A protected process is skipped together with everything under it. An excluded
// process is listed if alive but not descended into. Only processes alive during the walk are
// returned.
std::vector<uint64_t> ProcessAttribution::CollectProcessesToKill(uint32_t tag, HostProcessObject& process) {
  std::unordered_map<uint64_t, uint32_t> links;
  std::vector<uint64_t> result;
  ProcessRef root(FindResponsibleRoot(tag, process, links));
  if (!root) {
    return result;
  }
  std::vector<ProcessRef> stack;
  stack.push_back(std::move(root));
  std::set<uint32_t> visited;
  while (!stack.empty()) {
    ProcessRef p = std::move(stack.back());
    stack.pop_back();
    const uint32_t id = p->GetProcessId();
    if (!visited.insert(id).second) {
      continue;
    }
    const std::u16string image = TextOf(p->GetImagePath());
    if (IsProtectedProcess(id, image, m_systemDirectory)) {
      continue;  // never terminated, and nothing below it is ours
    }
    const bool alive = IsProcessAlive(id);
    if (alive) {
      result.push_back(id);
    }
    if (m_verbose) {
      DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelVerbose, kMsgKill, "[{}] tree: {} parent {} alive {} {}",
                           Os::Hex(tag), id, p->GetParentProcessId(), alive ? "Y" : "N", WideToUtf8(image));
    }
    if (IsExcludedApplication(image, m_excluded)) {
      continue;
    }
    for (HostProcessObject* child : ChildrenOf(*p)) {
      // Each child's reference passes to the stack's ProcessRef.
      stack.emplace_back(child);
    }
    // A process created through WMI has the provider host as parent, so ChildrenOf of the wmic.exe
    // never reaches it; the recorded link does.
    if (auto link = links.find(id); link != links.end() && m_history != nullptr) {
      if (ProcessRef created{m_history->FindProcess(link->second)}) {
        stack.push_back(std::move(created));
      }
    }
  }
  return result;
}

// Ids are narrowed to 32 bits and looked up again, so termination uses the start time the history
// holds. Unknown and protected ids are skipped, and the outcomes are ignored.
void ProcessAttribution::KillProcess(const std::vector<uint64_t>& ids) {
  for (const uint64_t id : ids) {
    const uint32_t processId = static_cast<uint32_t>(id);
    ProcessRef known(m_history != nullptr ? m_history->FindProcess(processId) : nullptr);
    if (!known || IsProtectedProcess(processId, TextOf(known->GetImagePath()), m_systemDirectory)) {
      continue;
    }
    TerminateOffendingProcess(processId, known->GetStartTime());
  }
}

}  // namespace Vexo::Decoy
