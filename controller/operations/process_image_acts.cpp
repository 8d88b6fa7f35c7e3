// The acts of process creations and new executables, of the analysis of an
// operation's object file by the host, of process ends, and the examination
// of a loaded image's file header.
#include <algorithm>
#include <array>
#include <cstring>

#include "controller/events/event_base.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_trace.h"
#include "controller/operations/host_analysis_requests.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_globals.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/operations/servicing_exclusions.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

// Returned when the loaded image's file cannot be opened.
constexpr uint32_t kFailed = 0x80000000;

// Record flags.
constexpr uint64_t kFlagTrackedWriter = 0x10;
constexpr uint64_t kFlagInstallerContent = 0x400000;
constexpr uint64_t kFlagArmImage = 0x08000000;
// A path-record flag bit, set the first time a path is created or loaded as a process or
// executable.
constexpr uint32_t kPathFlagExecuted = 0x4000;
// The bits of an outdated record's flag word kept over a new analysis.
constexpr uint64_t kKeptFlagsOnRecheck = 0xFFFFFF37ull << 32 | 0xF5E7FD94ull;

// Operation flags word bits set by the header examination.
constexpr uint32_t kFlagsWordNotPe = 0x1;
constexpr uint32_t kFlagsWordNoDll = 0x2;

// The event result that, together with the NTVDM switches, lets SkipsObjectHashing allow hashing
// again.
constexpr int32_t kResultNtvdm = 2007;

// An all-zero digest counts as not yet stored, which decides whether a hash still has to be
// computed.
bool IsZero(const std::array<uint8_t, 16>& bytes) {
  for (uint8_t byte : bytes) {
    if (byte != 0) return false;
  }
  return true;
}

// Both readers take little-endian bytes from a buffer: bytes 3C 00 00 00 read as 60.
uint16_t ReadU16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }
uint32_t ReadU32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The record whose MD5 stands for the object: the own record where it is
// preferred (or the kind is a file-object kind), else the object record.
FileRecord* Md5SourceRecord(COperationInfoBase& operation) {
  FileRecord* own = operation.GetOwnRecord();
  // When the own record is absent, the object record is used even where the own record would stand
  // for the object.
  if (own != nullptr && OwnRecordStandsForObject(operation)) return own;
  return operation.GetObjectRecord();
}

// Whether the folder part of `path` (up to and including its last '\') is
// an entry of `folders`, compared without case.
bool IsParentFolderInList(std::u16string_view path, const std::vector<std::u16string>& folders) {
  // For C:\A\b.exe the compared folder is "C:\A\" with its trailing backslash, so list entries
  // match only when written the same way. A path without any backslash is never in the list.
  const size_t slash = path.find_last_of(u'\\');
  if (slash == std::u16string_view::npos) return false;
  const std::u16string_view folder = path.substr(0, slash + 1);
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::u16string& entry) { return EqualsNoCaseW(entry, folder); });
}

}  // namespace

// The process history's writer of `path`: true when its image lies in a
// folder of the deep-hardening L1 list or its process is a tracked one.
bool IsPathWrittenByTrackedProcess(COperationInfoBase& operation, std::u16string_view path) {
  OperationServices& services = TheOperationServices();
  // An empty path, or no process history, answers false without asking the history.
  if (path.empty() || !services.ProcessHistoryAvailable()) return false;
  std::u16string writerImage;
  uint64_t writerKey = 0;
  if (!services.PathHistoryWriterProcess(path, writerImage, writerKey)) return false;
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  // Without a deep-hardening configuration there is neither a folder list nor a tracked-process
  // set, so the writer cannot count as tracked.
  if (config == nullptr) return false;
  // Either test is enough on its own. An empty writer image skips the folder test, and a zero
  // writer key skips the tracked-process test.
  const bool tracked = (!writerImage.empty() && IsParentFolderInList(writerImage, config->L1)) ||
                       (writerKey != 0 && config->IsTrackedProcess(writerKey));
  if (tracked) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter,
                             "kind {}: {} written by the tracked writer {}", operation.GetKind(), path, writerImage);
  }
  return tracked;
}

uint32_t ActProcessOrPeCreated(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  // Its result is not checked; only a failure to resolve the object record stops the act.
  operation.ResolveProcessRecord();
  uint32_t status = operation.ResolveObjectRecord();
  if (!OperationSucceeded(status)) return status;

  // With no path record yet, FillPeWritten is asked to provide one. If that fails, the earlier
  // successful status is returned, so the act succeeds without marking anything.
  if (operation.GetPathRecord() == nullptr && !OperationSucceeded(FillPeWritten(operation))) return status;
  PathRecord* path = operation.GetPathRecord();
  if (path == nullptr) return status;

  // The path has now been executed or loaded. The flags are read again only
  // after this act changed them.
  uint64_t pathFlags = services.PathRecordFlags(path);
  // The bit is set only when absent. The flags are then re-read, so the tests below see the
  // record's current word.
  if ((pathFlags & kPathFlagExecuted) == 0) {
    services.SetPathRecordFlagBits(path, kPathFlagExecuted, 0);
    pathFlags = services.PathRecordFlags(path);
  }

  FileRecord* object = operation.GetObjectRecord();
  if ((pathFlags & kFlagTrackedWriter) != 0) {
    // Written by a tracked writer: so is every copy of the same content.
    if (services.HashStatesAvailable()) {
      FileRecord* source = Md5SourceRecord(operation);
      const std::array<uint8_t, 16> md5 =
          source != nullptr ? services.FileRecordMd5(source) : std::array<uint8_t, 16>{};
      // Marks the hash state of the content's MD5, so records of other paths with the same content
      // can find the mark.
      services.SetHashStateFlags(md5.data(), static_cast<uint32_t>(kFlagTrackedWriter), 0);
    }
    // The object record's bit is set only when missing; a record that already carries it is left
    // as it is.
    if (object != nullptr && (services.FileRecordFlags(object) & kFlagTrackedWriter) == 0) {
      services.SetFileRecordFlagBits(object, kFlagTrackedWriter);
    }
  }
  // The installer-content mark passes from the path record to the object record in the same way,
  // independent of the tracked-writer mark.
  if ((pathFlags & kFlagInstallerContent) != 0 && object != nullptr &&
      (services.FileRecordFlags(object) & kFlagInstallerContent) == 0) {
    services.SetFileRecordFlagBits(object, kFlagInstallerContent);
  }
  return status;
}

// True means the object's hashes are not computed.
bool SkipsObjectHashing(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  const uint32_t flagsWord = operation.GetFlagsWord();
  // The no-PE-created kind, and any of the flags-word bits 0x70, always skip hashing.
  if (operation.GetKind() == kOperationTypeNoPeCreated || (flagsWord & 0x70) != 0) return true;
  // An image the header examination did not mark as not-PE is always hashed.
  if ((flagsWord & kFlagsWordNotPe) == 0) return false;
  CEventBase* event = operation.GetEvent();
  const bool ntvdmResult = event != nullptr && event->GetRecordItem0A() == kResultNtvdm;
  FileRecord* record = operation.PrefersOwnRecord() && operation.GetOwnRecord() != nullptr
                           ? operation.GetOwnRecord()
                           : operation.GetObjectRecord();
  if (record != nullptr) {
    const uint8_t state = services.FileRecordState(record);
    // States 0 and 5 fall through to the general test below. Any other state skips hashing unless
    // it is state 8 with the tracked-writer flag, all three switches on and the NTVDM result.
    if (state != 0 && state != 5) {
      const bool computes = state == 8 && (services.FileRecordFlags(record) & kFlagTrackedWriter) != 0 &&
                            services.IsGlobalSwitchOn() && services.IsBehaviourSwitchOn(u"1000") &&
                            services.IsNtvdmSwitchOn() && ntvdmResult;
      return !computes;
    }
  }
  // Otherwise hashing runs only when the global and NTVDM switches are on and the event carries
  // the NTVDM result.
  return !(services.IsGlobalSwitchOn() && services.IsNtvdmSwitchOn() && ntvdmResult);
}

// Finds or reuses the object record of the event's target path. When the record is new, or
// outdated for a process creation, it asks the host for an analysis and fills the record from the
// answer. It then propagates the tracked-writer mark for renames, applies the record flags and
// computes any missing hashes.
uint32_t ActAnalyzeObjectFile(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  const std::u16string targetPath = event->GetTargetPath();
  const uint32_t kind = operation.GetKind();

  if (operation.GetProcessRecord() == nullptr) operation.ResolveProcessRecord();
  uint32_t status = 0;
  if (operation.GetObjectRecord() == nullptr) {
    FileRecord* record = nullptr;
    uint8_t found = 0;
    status = operation.FindFileRecordForPath(targetPath, &record, &found, 0);
    // The record is attached even when the lookup failed; the failure then only cancels the
    // object's write-back.
    if (record != nullptr) operation.SetObjectRecord(record, found != 0);
    if (!OperationSucceeded(status)) {
      operation.ClearObjectWriteBack();
      return status;
    }
  }
  FileRecord* object = operation.GetObjectRecord();

  bool treatedAsNew = false;
  uint64_t keptFlags = 0;
  // For found records due a recheck, the two process-creation kinds are analysed again as new and
  // keep only the kept flag bits. A library load just gets a status item and, still found, returns
  // below.
  if (operation.IsObjectRecordFound() && operation.IsRecheckDue(object)) {
    if (kind == kOperationTypeCreateProcess || kind == kOperationTypeExeOpenedSpecialProcess) {
      treatedAsNew = true;
      operation.SetObjectRecordFound(false);
      keptFlags = services.FileRecordFlags(object) & kKeptFlagsOnRecheck;
    } else if (kind == kOperationTypeLibraryLoaded) {
      services.AddStatusItem(object, targetPath);
    }
  }
  // A record that was found needs no host analysis, and none is requested once the queues have
  // stopped.
  if (operation.IsObjectRecordFound() || services.QueuesStopped()) return status;

  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  status = operation.RequestHostAnalysis(targetPath, 2, 4, answer, nullptr);
  if (!OperationSucceeded(status)) {
    operation.ClearObjectWriteBack();
    return status;
  }
  // An outdated record analysed again keeps only the kept bits of its flag
  // word; the others come back from the new answer.
  if (treatedAsNew) services.ChangeFileRecordFlags(object, ~kKeptFlagsOnRecheck, 0);
  operation.FillRecordFromAnalysis(answer, object, status, targetPath);
  // The saved bits are added back after the answer is applied, so the new analysis cannot drop
  // them.
  if (keptFlags != 0) services.ChangeFileRecordFlags(object, 0, keptFlags);

  if (kind == kOperationTypePeRenamed && (services.FileRecordFlags(object) & kFlagTrackedWriter) == 0) {
    // A renamed file keeps the mark of a tracked writer of its content, of
    // its old name (the event's secondary path) or of its new name (the
    // target path).
    bool tracked = false;
    if (services.HashStatesAvailable()) {
      const std::array<uint8_t, 16> md5 = services.FileRecordMd5(object);
      // A zero answer from the hash-state test counts as the content being marked.
      tracked = services.TestHashStateFlags(md5.data(), static_cast<uint32_t>(kFlagTrackedWriter), 0) == 0;
    }
    if (!tracked) tracked = IsPathWrittenByTrackedProcess(operation, event->GetSecondaryPath());
    if (!tracked) tracked = IsPathWrittenByTrackedProcess(operation, targetPath);
    // As a last resort, the old name's own record is read. It is released unchanged whenever the
    // lookup produced one, whatever status the lookup returned.
    if (!tracked && !event->GetSecondaryPath().empty()) {
      FileRecord* previous = nullptr;
      uint8_t previousFound = 0;
      if (OperationSucceeded(operation.FindFileRecordForPath(event->GetSecondaryPath(), &previous, &previousFound,
                                                             1)) &&
          previous != nullptr) {
        tracked = (services.FileRecordFlags(previous) & kFlagTrackedWriter) != 0;
      }
      if (previous != nullptr) services.ReleaseFileRecord(previous, kRecordUnchanged);
    }
    if (tracked) services.SetFileRecordFlagBits(object, kFlagTrackedWriter);
  }

  operation.ApplyRecordFlags();
  // A record treated as new always goes on to hashing, whatever SkipsObjectHashing says.
  if (!treatedAsNew && SkipsObjectHashing(operation)) return status;

  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  const bool md5Missing = IsZero(services.FileRecordMd5(object));
  const std::array<uint8_t, 32> haveBlake2 = services.FileRecordBlake2(object);
  const std::array<uint8_t, 32> haveSha256 = services.FileRecordSha256(object);
  const bool blake2Missing = haveBlake2 == std::array<uint8_t, 32>{};
  const bool sha256Missing = haveSha256 == std::array<uint8_t, 32>{};
  // Only missing digests are computed and stored; a present digest gets a null buffer and stays as
  // it is. With MD5 and BLAKE2s present and SHA-256 missing, only the SHA-256 buffer is filled and
  // stored. The store result then becomes the returned status.
  if (!targetPath.empty() && (md5Missing || blake2Missing || sha256Missing)) {
    services.ComputeFileHashes(targetPath, md5Missing ? md5.data() : nullptr, blake2Missing ? blake2s.data() : nullptr,
                               sha256Missing ? sha256.data() : nullptr, event->GetUserToken(), false);
    status = COperationInfoBase::StoreRecordHashes(object, md5Missing ? md5.data() : nullptr,
                                                   blake2Missing ? blake2s.data() : nullptr,
                                                   sha256Missing ? sha256.data() : nullptr);
  }
  // An object that still has no MD5 after all this is not written back.
  if (IsZero(services.FileRecordMd5(object))) {
    operation.ClearObjectWriteBack();
  }
  return status;
}

// Reads the PE headers of the image of a library load or a MITRE image load. It sets the
// flags-word bits for not-PE and not-DLL, retypes native non-DLL images of MITRE loads as driver
// loads and marks ARM images. Other kinds, or a missing event, return 0 untouched.
uint32_t ExamineLoadedImage(COperationInfoBase& operation) {
  const uint32_t kind = operation.GetKind();
  CEventBase* event = operation.GetEvent();
  if ((kind != kOperationTypeLibraryLoaded && kind != kOperationTypeMitreLoadImage) || event == nullptr) return 0;
  uint32_t status = 0;
  const std::u16string path = event->GetTargetPath();
  const int32_t result = event->GetRecordItem0A();
  uint32_t flags = 0;
  // Only the event results -1 and 47 lead to reading the file; any other result marks the image
  // not-PE without opening it.
  if (result == -1 || result == 47) {
    Os::HANDLE file = OpenFileByNtPath(path, event->GetUserToken());
    if (file == Os::INVALID_HANDLE_VALUE) {
      status = kFailed;
    } else {
      uint8_t head[64] = {};
      Os::DWORD read = 0;
      Os::LARGE_INTEGER size{};
      const bool sized = Os::GetFileSizeEx(file, &size) != 0;
      // The file must hold more than 64 bytes, the first 64 must be read whole, and they must
      // begin with the "MZ" signature.
      if (!sized || size.QuadPart < 65 || Os::ReadFile(file, head, sizeof head, &read, nullptr) == 0 ||
          read != sizeof head || head[0] != 'M' || head[1] != 'Z') {
        flags |= kFlagsWordNotPe;
      } else {
        // The DOS header's field at offset 60 gives where the PE signature starts. A value below
        // 1, a failed seek or a short read marks the image not a DLL.
        const int32_t offset = static_cast<int32_t>(ReadU32(head + 60));
        // 248 bytes cover the 4-byte signature, the 20-byte file header and a 224-byte PE32
        // optional header. Machine is at 4, characteristics at 22 and subsystem at 92 of this
        // buffer.
        uint8_t header[248] = {};
        if (offset < 1 || Os::SetFilePointer(file, offset, nullptr, 0 /* FILE_BEGIN */) == 0xFFFFFFFF ||
            Os::ReadFile(file, header, sizeof header, &read, nullptr) == 0 || read != sizeof header) {
          flags |= kFlagsWordNoDll;
        } else {
          const bool peSignature = std::memcmp(header, "PE\0\0", 4) == 0;
          const uint16_t characteristics = ReadU16(header + 22);
          const uint16_t subsystem = ReadU16(header + 92);
          // Without the PE signature or the DLL characteristic bit 0x2000, a MITRE image load of a
          // native-subsystem image (1) becomes a driver load; every other case is marked not a
          // DLL.
          if (!peSignature || (characteristics & 0x2000) == 0) {
            if (kind == kOperationTypeMitreLoadImage && subsystem == 1) {
              event->SetOperationType(kOperationTypeMitreLoadDriver);
            } else {
              flags |= kFlagsWordNoDll;
            }
          }
          if (peSignature) {
            uint16_t machine = ReadU16(header + 4);
            // 0 and 1 name no processor: the image runs as the host's own.
            if (machine == Os::IMAGE_FILE_MACHINE_UNKNOWN || machine == Os::IMAGE_FILE_MACHINE_TARGET_HOST) {
              machine = GetNativeMachine();
            }
            if (IsArmMachine(machine)) {
              operation.SetFileRecordFlags(static_cast<uint32_t>(kFlagArmImage), 0);
            }
          }
        }
      }
      Os::CloseHandle(file);
    }
  } else {
    flags |= kFlagsWordNotPe;
  }
  // After an open failure or a not-PE result, a name ending in ".exe" in any case sets both bits.
  // An unreadable C:\x\Tool.EXE ends with the flags word bits 0x3.
  if (status != 0 || (flags & kFlagsWordNotPe) != 0) {
    // A file that cannot be read is judged by its name.
    const size_t dot = path.rfind(u'.');
    if (dot != std::u16string::npos && ProcessLocale::CompareNoCase(path.substr(dot), u".exe") == 0) {
      flags |= kFlagsWordNotPe | kFlagsWordNoDll;
    }
  }
  // The bits are ORed into the operation's flags word; bits already set stay set.
  operation.SetFlagsWordBits(flags);
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceImageExamined,
                           "image: status {} flags {} path {}", Os::Hex(status), Os::Hex(operation.GetFlagsWord()),
                           path);
  return status;
}

// Runs the examination and discards its status.
void ExamineImage(COperationInfoBase& operation) { ExamineLoadedImage(operation); }

// Drops the ended process from the flag and mark maps, marks its process tree ended and forgets it
// as a servicing child. It returns 0 in every case, including when there is no event.
uint32_t FillProcessEnd(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  const uint64_t processKey = event->GetProcessKey();
  if (OperationGlobals* globals = TheOperationGlobals()) {
    globals->processFlags.EraseProcessKey(processKey);
    globals->processMarks.EraseProcessKey(processKey);
  }
  TheOperationServices().MarkProcessTreeEnded(processKey);
  // A servicing or drive-encryption child that ends leaves its map: a new
  // process that reuses its id is not a servicing child. The installer
  // bookkeeping forgets the process when the generic path records its end.
  ForgetEndedServicingChild(operation);
  OperationTrace().Message(kOperationTraceRecords, Os::kTraceLevelVerbose, kRecordTraceProcessEnded,
                           "process ended: {} image {}", processKey, event->GetImagePath());
  return 0;
}

}  // namespace Vexo::Controller
