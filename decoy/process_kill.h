// Ending an offending process and the tree of processes behind it. The walk
// goes up from the offending process through its parents to the topmost one
// that is neither an excluded application nor a system process; a process
// the WMI provider host created is attributed to the wmic.exe command that
// asked for it. Everything below that root is then terminated.
//
// The walks never loop (a visited set in both), never trust a parent or
// child link whose start times contradict it (the id was reused), and never
// terminate the system's own processes; a process is terminated only when
// its creation time is the one the host's history knows of it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "hostapi/process_history_service.h"

namespace Vexo::Decoy {

enum class KillOutcome {
  Ended,         // terminated, or already gone, or the id now names another process
  StillRunning,  // could not be terminated this time
  Refused,       // a system process, or one whose identity cannot be checked
};

// Terminates the process of `processId` (exit code 0) and waits up to
// 10 000 ms for it, when it is still the one created at `startTime`.
KillOutcome TerminateOffendingProcess(uint32_t processId, uint64_t startTime);

// Process ids 0 and 4, and the system directory's svchost.exe, wmiprvse.exe,
// services.exe, wininit.exe, csrss.exe, smss.exe, lsass.exe and winlogon.exe.
bool IsProtectedProcess(uint32_t processId, std::u16string_view imagePath, std::u16string_view systemDirectory);

// The image (without "\\?\", ASCII lower-case) is one of `excluded`.
bool IsExcludedApplication(std::u16string_view imagePath, const std::vector<std::u16string>& excluded);

enum class BoundaryMode { Skip, Find };
// The first position at or after `start` whose character is outside (Skip)
// or inside (Find) the set; -1 when there is none.
long FindTokenBoundary(BoundaryMode mode, std::string_view text, const std::vector<std::string>& set, long start);
// Tokens split at the delimiters; a token opened by a quote character runs
// to the same quote (quotes removed).
std::vector<std::string> TokenizeCommandLine(const std::vector<std::string>& delimiters,
                                             const std::vector<std::string>& quotes, std::string_view text);

bool IsProcessAlive(uint32_t processId);

// The process tree behind an offending process.
class ProcessAttribution {
 public:
  ProcessAttribution(ProcessHistoryService* history, std::vector<std::u16string> excludedImages,
                     std::u16string systemDirectory, bool verbose)
      : m_history(history),
        m_excluded(std::move(excludedImages)),
        m_systemDirectory(std::move(systemDirectory)),
        m_verbose(verbose) {}

  // The wmic.exe process that asked WMI to create `process` at most one
  // second before it, or 0.
  uint64_t FindWmicCreatorPid(HostProcessObject& process);
  // The root of the attack (with one reference), or null.
  HostProcessObject* FindResponsibleRoot(uint32_t tag, HostProcessObject& process,
                                         std::unordered_map<uint64_t, uint32_t>& links);
  // The live processes of the tree below the root, root first.
  std::vector<uint64_t> CollectProcessesToKill(uint32_t tag, HostProcessObject& process);
  // Terminates each process that is still the one the history knows and no
  // system process; failures are skipped.
  void KillProcess(const std::vector<uint64_t>& ids);

 private:
  bool StopsWalk(HostProcessObject& process);
  HostProcessObject* ParentOf(HostProcessObject& process);
  std::vector<HostProcessObject*> ChildrenOf(HostProcessObject& process);

  ProcessHistoryService* m_history;
  std::vector<std::u16string> m_excluded;
  std::u16string m_systemDirectory;
  bool m_verbose;
};

}  // namespace Vexo::Decoy
