// The critical-software search: a thread of its own looks on the machine
// for the program files named by the hints of item 0x0101201B (a file path,
// or a registry value naming the file or its folder) and writes one
// critical-software line per file found. The same thread reports "Running"
// every 7 hours at a random minute and nudges the agent's log sink. Every
// wait goes through the platform clock and ends at once on a stop.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/registry.h"

class IConfigurable;
struct AgentLogInterface;

namespace Vexo::Controller {

class COrlendaLog;

struct SoftSearchHint {
  std::u16string HintId;
  std::u16string FileName;
  std::u16string RegistryPath;
  std::u16string RegistryValue;
  bool UseRecursiveRegistrySearch = false;
  bool RegValueContainsFileName = false;  // kept, not consulted
};

struct SoftSearchResult {
  std::u16string hintId;
  std::u16string md5;
  std::u16string fileName;
  std::u16string path;  // extended-length form
  std::u16string size;
  std::u16string internalName;
  std::u16string companyName;
  std::u16string originalFileName;
  std::u16string fileVersion;
  std::u16string productVersion;
  std::u16string binaryType;
};

// The views of a folder, in the order native, x86, ARM, x64.
inline constexpr int kSoftSearchViews = 4;

struct SoftSearchContext {
  std::vector<SoftSearchHint> hints;
  std::vector<SoftSearchResult> results;
  std::u16string systemFolder[kSoftSearchViews];
  std::u16string programFiles[kSoftSearchViews];
  std::u16string commonProgramFiles[kSoftSearchViews];
};

// Appends the hints of the UTF-8 document; true when the hint list is not
// empty afterwards.
bool ParseSoftSearchHints(SoftSearchContext& context, std::string_view text);
// Reads the hints (when `configuration` is given and has the item) and the
// folder views.
void LoadSoftSearchContext(SoftSearchContext& context, IConfigurable* configuration);
void SearchHintFile(const SoftSearchContext& context, const SoftSearchHint& hint, std::u16string_view text,
                    std::vector<SoftSearchResult>& results);
void SearchHintRegistry(const SoftSearchContext& context, const SoftSearchHint& hint,
                        std::vector<SoftSearchResult>& results);
void RecordFoundFile(const SoftSearchHint& hint, std::u16string_view path, std::vector<SoftSearchResult>& results);
void CollectFileDetails(SoftSearchResult& result);
// "0;" and the eleven texts, ';'-separated.
std::u16string FormatSoftSearchResult(const SoftSearchResult& result);

// What the search reaches of the controller; each may answer nothing.
struct CriticalSoftwareSearchServices {
  std::function<IConfigurable*()> configuration;
  std::function<COrlendaLog*()> log;
  std::function<bool()> timeServicePresent;
  // The agent's log sink and its version.
  std::function<AgentLogInterface*(uint32_t* version)> logSink;
  std::function<void()> clearNameCounts;
  // The minute of the hour of the "Running" report (0..59); std::rand when
  // not given.
  std::function<uint32_t()> reportMinute;
};

class CriticalSoftwareSearch {
 public:
  explicit CriticalSoftwareSearch(CriticalSoftwareSearchServices services);
  // Stops the thread and waits for it.
  ~CriticalSoftwareSearch();
  CriticalSoftwareSearch(const CriticalSoftwareSearch&) = delete;
  CriticalSoftwareSearch& operator=(const CriticalSoftwareSearch&) = delete;

  // Starts the thread; a second start while one runs (or after the stop)
  // starts nothing.
  void StartCriticalSoftwareSearch();
  // Signals the stop and waits for the thread; any thread may call it, at
  // any time, more than once.
  void Stop();

  void RunCriticalSoftwareSearch();
  void ReportSearchRunning();

 private:
  void CriticalSoftwareSearchProc();
  // Waits `ms` on the platform clock; true when the stop ended the wait.
  bool WaitForStop(uint64_t ms);

  CriticalSoftwareSearchServices m_services;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::mutex m_threadLock;  // held while the thread is started or joined
  std::thread m_thread;
};

}  // namespace Vexo::Controller
