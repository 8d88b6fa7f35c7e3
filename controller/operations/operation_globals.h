// The process-wide state that every operation shares: the process flag and
// mark maps, the data-control process map, the recent-operations table, the
// script-host table, the marked-path list of data control and the set of
// files seen opened by a program. Made once by the controller's constructor
// and freed by its destructor.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "controller/util/channels/seen_text_set.h"

namespace Vexo::Controller {

// A map of 64-bit process uids to 32-bit values under its own lock, held
// only for one look-up or update.
class OperationProcessMap {
 public:
  std::optional<uint32_t> Get(uint64_t uid) const;
  // Sets the value, adding the entry when absent.
  void Set(uint64_t uid, uint32_t value);
  // ORs bits into an entry that exists; adds none. False when absent.
  bool OrInto(uint64_t uid, uint32_t bits);
  // Removes the entry of `uid` when there is one.
  void EraseProcessKey(uint64_t uid);
  void Clear();
  size_t Size() const;

 private:
  mutable std::mutex m_lock;
  std::unordered_map<uint64_t, uint32_t> m_values;
};

// The file each process (by uid) handled that data control tracks: the
// path a later mark is written to. Its own lock, held for one call.
class DataControlProcessTexts {
 public:
  void Update(uint64_t uid, std::u16string_view text);
  void Remove(uint64_t uid);
  // Empty when the uid is absent.
  std::u16string Get(uint64_t uid) const;

 private:
  mutable std::mutex m_lock;
  std::unordered_map<uint64_t, std::u16string> m_texts;
};

struct OperationGlobals {
  std::mutex analysisRequestLock;  // pending host analysis requests
  std::mutex storedIdentityLock;   // stored identities of update exclusions
  struct RecentOperations {
    std::mutex lock;
    std::vector<std::u16string> keys;  // identity keys of recent operations
  } recentOperations;
  OperationProcessMap processFlags;
  OperationProcessMap processMarks;
  DataControlProcessTexts dataControlProcesses;
  // MD5 of a script host's executable -> its path; filled once, then only read.
  std::map<std::array<uint8_t, 16>, std::u16string> scriptHosts;
  struct MarkedPaths {
    std::mutex lock;
    std::vector<std::u16string> paths;
    size_t limit = 5000;
  } markedPaths;
  // Canonical image and target paths of compound-file opens already seen.
  SeenTextSet seenTexts;
};

// The nine command keys under HKEY_CLASSES_ROOT whose executables are script
// hosts.
inline constexpr const char16_t* kScriptHostCommandKeys[] = {
    // clang-format off
    u"JSFile\\Shell\\Open\\Command",
    u"JSFile\\Shell\\Open2\\Command",
    u"Python.File\\shell\\open\\command",
    u"AutoIt3Script\\shell\\run\\command",
    u"htafile\\shell\\open\\command",
    u"Microsoft.PowerShellScript.1\\shell\\0\\command",
    u"PerlScript\\shell\\open\\command",
    u"Perl_program_file\\shell\\Execute Perl Program\\command",
    u"Perl\\shell\\open\\command",
    // clang-format on
};

// Makes the globals (replacing any made before), fills the script-host
// table and empties the repeat window of the exclusions and the stored
// identities. Allocation failures raise std::bad_alloc.
void InitOperationGlobals();
// Frees the globals and empties the repeat window and the stored identities,
// then the event registries.
void FreeOperationGlobals();
// The globals, or null outside InitOperationGlobals .. FreeOperationGlobals.
OperationGlobals* TheOperationGlobals();

}  // namespace Vexo::Controller
