// The installer-process registry: recognises software installations in
// progress so that an installer's work is not taken for an attack. It
// follows process starts, executable writes and process ends, keeps the
// process uids of the processes that belong to an installation and answers
// whether an operation is installer work.
//
// Installations are recognised through the patch tool ("Quellbriskern.exe")
// and its descendants, through the service control manager or the Windows
// Installer starting a system msiexec.exe within 2 s of the patch tool
// starting a package installation, and through the browser updater starting
// its installer. The list, its times and its lock are shared by every
// registry of the process through the named block "Local\TarskEx_2", kept in
// a process-local named registry with a user count (the last close frees
// it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

// What the registry reads of one operation. The uids are resolved by the
// caller before the registry takes any lock. The texts view the operation's
// own, which outlive the call.
struct InstallerOperationFacts {
  uint32_t type = 0;                // the event's operation type
  uint64_t processId = 0;           // p: the acting process
  uint64_t targetProcessId = 0;     // q: the process being created (or ended)
  uint64_t processUid = 0;          // u: p's uid
  uint64_t targetUid = 0;           // v: q's uid
  std::u16string_view commandLine;  // of the process being created
  std::u16string_view canonicalProcessPath;
  std::u16string_view canonicalObjectPath;
  int64_t unixTime = 0;      // the operation's time
  uint64_t recordFlags = 0;  // the operation's record flags
};

struct InstallerSharedBlock;

inline constexpr uint64_t kRecordFlagInstallerWritten = 0x200000;
inline constexpr uint32_t kInstallerDeepHardeningDetection = 0x01912EA4;

class InstallerRegistry {
 public:
  // Whether the process with this id, or any ancestor, is the patch tool.
  using PatcherAncestryTest = std::function<bool(uint64_t processId)>;

  // Opens the shared block (Open).
  InstallerRegistry();
  // Closes it (Close): the last user frees the list.
  ~InstallerRegistry();
  InstallerRegistry(const InstallerRegistry&) = delete;
  InstallerRegistry& operator=(const InstallerRegistry&) = delete;

  bool Ready() const { return m_block != nullptr; }
  // Whether the operation types need the uids of p and q (all but 46 and
  // 59), and whether q's is asked with a refresh (type 0).
  static bool NeedsUids(uint32_t type) {
    return type != kOperationTypeOnCreateProcess && type != kOperationTypeSessionLogins;
  }

  // Records the operation. Answers true when the operation wrote a file
  // that is installer-written (the caller sets kRecordFlagInstallerWritten
  // on its file record).
  bool RecordInstallerProcess(const InstallerOperationFacts& facts, const PatcherAncestryTest& patcherAncestry);
  // Types 0 and 3: the image was written by an installer (record flags);
  // type 64 with the deep-hardening detection: p is a listed installer.
  bool IsInstallerOperation(const InstallerOperationFacts& facts, uint32_t detectionCode) const;

  // For tests: whether a uid is listed, the pending updater children, the
  // users of the shared block.
  bool IsListed(uint64_t uid) const;
  bool IsPendingChild(uint64_t processId) const;
  static uint32_t SharedUsers();

 private:
  std::shared_ptr<InstallerSharedBlock> m_block;
  // Updater-started processes expected to write executables (process id ->
  // 0), guarded by the block's lock.
  std::map<uint64_t, uint64_t> m_pendingChildren;
};

}  // namespace Vexo::Controller
