#include "controller/util/system/installer_registry.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "framework/sharded_shared_mutex.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/vocabulary/operation_vocabulary.h"

namespace Vexo::Controller {

// The shared block: the installer list (oldest first), its three times
// (Unix seconds, 0 while unset) and the lock that guards them and every
// registry's pending children.
struct InstallerSharedBlock {
  mutable ShardedSharedMutex lock;
  std::vector<uint64_t> list;
  int64_t packageTime = 0;
  int64_t updaterTime = 0;
  int64_t setupTime = 0;
};

namespace {

constexpr int64_t kInstallerRegPackageWindowSeconds = 2;
constexpr int64_t kInstallerRegUpdaterWindowSeconds = 10;

// The process-local named registry of the block "Local\TarskEx_2".
struct InstallerRegNamedBlock {
  std::mutex lock;
  std::shared_ptr<InstallerSharedBlock> block;
  uint32_t users = 0;
};

// Lives as long as the process, like the named object it stands for: a
// registry let go at exit (a library unloaded without being finalised)
// still finds it after the other statics are gone.
InstallerRegNamedBlock& InstallerRegTheNamedBlock() {
  static InstallerRegNamedBlock& named = *new InstallerRegNamedBlock();
  return named;
}

// `time` lies less than `seconds` whole seconds after `since`; a stored time
// of 0 or one later than the operation is never inside.
bool InstallerRegWithin(int64_t time, int64_t since, int64_t seconds) {
  if (since == 0 || since > time) return false;
  return time - since < seconds;
}

bool InstallerRegEndsWith(std::u16string_view text, const char16_t* suffix) { return EndsWithNoCase(text, suffix); }

bool InstallerRegIsServiceControlManager(std::u16string_view canonical) {
  return InstallerRegEndsWith(canonical, u"|SYSTEM|\\services.exe");
}

bool InstallerRegIsSystemMsiexec(std::u16string_view canonical) {
  return StartsWithSystemMacro(canonical) && InstallerRegEndsWith(canonical, u"|\\msiexec.exe");
}

bool InstallerRegIsProgramFilesUpdater(std::u16string_view canonical) {
  return StartsWithProgramFilesMacro(canonical) &&
         InstallerRegEndsWith(canonical, u"|\\Google\\Update\\GoogleUpdate.exe");
}

// "/i" and then ".msi" at or after it (case-sensitive).
bool InstallerRegHoldsPackageInstall(std::u16string_view commandLine) {
  const size_t install = commandLine.find(u"/i");
  return install != std::u16string_view::npos && commandLine.find(u".msi", install) != std::u16string_view::npos;
}

bool InstallerRegContains(const std::vector<uint64_t>& list, uint64_t uid) {
  return std::find(list.begin(), list.end(), uid) != list.end();
}

}  // namespace

InstallerRegistry::InstallerRegistry() {
  InstallerRegNamedBlock& named = InstallerRegTheNamedBlock();
  std::lock_guard hold(named.lock);
  if (named.block == nullptr) named.block = std::make_shared<InstallerSharedBlock>();
  ++named.users;
  m_block = named.block;
}

InstallerRegistry::~InstallerRegistry() {
  {
    // This registry's pending children go under the block's lock.
    std::unique_lock hold(m_block->lock);
    m_pendingChildren.clear();
  }
  InstallerRegNamedBlock& named = InstallerRegTheNamedBlock();
  std::lock_guard hold(named.lock);
  m_block.reset();
  if (--named.users == 0) named.block.reset();
}

uint32_t InstallerRegistry::SharedUsers() {
  InstallerRegNamedBlock& named = InstallerRegTheNamedBlock();
  std::lock_guard hold(named.lock);
  return named.users;
}

bool InstallerRegistry::RecordInstallerProcess(const InstallerOperationFacts& facts,
                                               const PatcherAncestryTest& patcherAncestry) {
  if (!Ready()) return false;
  InstallerSharedBlock& block = *m_block;
  const uint64_t u = facts.processUid;
  const uint64_t v = facts.targetUid;
  const auto patcher = [&](uint64_t processId) { return patcherAncestry && patcherAncestry(processId); };

  switch (facts.type) {
    case kOperationTypeCreateProcess: {
      bool child = false;
      bool creator = false;
      // The history walk is made once for both of its questions.
      const bool patcherAncestor = patcher(facts.processId);
      if (patcherAncestor) {
        child = true;
      } else {
        // The package time and the list are read under one hold.
        std::shared_lock hold(block.lock);
        if (InstallerRegWithin(facts.unixTime, block.packageTime, kInstallerRegPackageWindowSeconds) &&
            (InstallerRegIsServiceControlManager(facts.canonicalProcessPath) ||
             InstallerRegIsSystemMsiexec(facts.canonicalProcessPath)) &&
            InstallerRegIsSystemMsiexec(facts.canonicalObjectPath)) {
          child = true;
          creator = InstallerRegIsSystemMsiexec(facts.canonicalProcessPath);
        } else {
          child = InstallerRegContains(block.list, u);
        }
      }
      if (InstallerRegIsSystemMsiexec(facts.canonicalObjectPath) &&
          InstallerRegHoldsPackageInstall(facts.commandLine) && patcherAncestor) {
        std::unique_lock hold(block.lock);
        block.packageTime = facts.unixTime;
      } else if (child && (InstallerRegIsProgramFilesUpdater(facts.canonicalObjectPath) ||
                           InstallerRegEndsWith(facts.canonicalObjectPath, u".tmp\\GoogleUpdate.exe"))) {
        std::unique_lock hold(block.lock);
        block.updaterTime = facts.unixTime;
      }
      if (child || creator) {
        std::unique_lock hold(block.lock);
        if (child) block.list.push_back(v);
        if (creator) block.list.push_back(u);
      }
      return false;
    }
    case kOperationTypePeCreated:
    case kOperationTypePeModified:
    case kOperationTypeCompoundCreated:
    case kOperationTypeNoPeCreated: {
      bool installerWritten = false;
      bool writerMarked = false;
      {
        std::unique_lock hold(block.lock);
        installerWritten = InstallerRegContains(block.list, u);
        writerMarked = m_pendingChildren.erase(facts.processId) != 0;
        if (writerMarked) block.list.push_back(u);
      }
      return installerWritten;
    }
    case kOperationTypeEndProcess: {
      std::unique_lock hold(block.lock);
      if (auto at = std::find(block.list.begin(), block.list.end(), u); at != block.list.end()) block.list.erase(at);
      // The ended process is the event's own process: its id leaves the
      // pending children too (the target key of an end event is 0).
      m_pendingChildren.erase(facts.targetProcessId != 0 ? facts.targetProcessId : facts.processId);
      return false;
    }
    case kOperationTypeOnCreateProcess: {
      const std::u16string_view image = facts.canonicalObjectPath;
      std::unique_lock hold(block.lock);
      if ((InstallerRegIsProgramFilesUpdater(image) || (InstallerRegIsProgramFilesUpdater(facts.canonicalProcessPath) &&
                                                        InstallerRegEndsWith(image, u"chrome_installer.exe"))) &&
          InstallerRegWithin(facts.unixTime, block.updaterTime, kInstallerRegUpdaterWindowSeconds)) {
        m_pendingChildren.emplace(facts.targetProcessId, 0);
      }
      if (InstallerRegEndsWith(image, u"Quellbriskern.exe") || InstallerRegEndsWith(image, u"setup.exe"))
        block.setupTime = facts.unixTime;
      return false;
    }
    default:
      return false;
  }
}

bool InstallerRegistry::IsInstallerOperation(const InstallerOperationFacts& facts, uint32_t detectionCode) const {
  if (facts.type == kOperationTypeCreateProcess || facts.type == kOperationTypeLibraryLoaded) {
    return (facts.recordFlags & kRecordFlagInstallerWritten) != 0;
  }
  if (facts.type != kOperationTypeOpenOnAccessFile || detectionCode != kInstallerDeepHardeningDetection || !Ready()) {
    return false;
  }
  std::shared_lock hold(m_block->lock);
  return std::find(m_block->list.rbegin(), m_block->list.rend(), facts.processUid) != m_block->list.rend();
}

bool InstallerRegistry::IsListed(uint64_t uid) const {
  if (!Ready()) return false;
  std::shared_lock hold(m_block->lock);
  return InstallerRegContains(m_block->list, uid);
}

bool InstallerRegistry::IsPendingChild(uint64_t processId) const {
  if (!Ready()) return false;
  std::shared_lock hold(m_block->lock);
  return m_pendingChildren.count(processId) != 0;
}

}  // namespace Vexo::Controller
