// The fill and act functions of written files: whether a new or changed file
// was written by a tracked writer (kept as flag 0x10 and its time in the
// file's path record, read by later operations on the same path), compound
// files, files without a PE header, scripts, renames, deletions and the
// remote-writer lookup of two exploit kinds.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "controller/events/analysis_requests.h"
#include "controller/events/event_base.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/rules/data_control_manager.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/text/wildcard_match.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kWrittenFileFailed = 0x80000000;
constexpr uint32_t kWrittenFileNoEntry = 0x8000010E;

// Path record flags.
constexpr uint32_t kWrittenFileTracked = 0x10;
constexpr uint64_t kWrittenFileOneTimeMark = 0x40000;
constexpr uint32_t kWrittenFileInstallerWriter = 0x400000;
// File record flag of a process image run by an installer.
constexpr uint64_t kWrittenFileImageInstaller = 0x1;
// File record status of a file that is only known by its writer.
constexpr uint32_t kWrittenFileStatusKnownWriter = 3;

// A compound file larger than this is not unpacked for explorer.
constexpr uint64_t kWrittenFileCompoundLimit = 524'288;
constexpr uint32_t kWrittenFileCompoundAnalysisKind = 6;
constexpr uint32_t kWrittenFileResultItemCount = 11;
constexpr uint32_t kWrittenFileResultItemMd5 = 9;

// Drag-and-drop of virtual-machine guest tools.
constexpr uint32_t kWrittenFileDropDetection = 0x0194897F;
constexpr uint32_t kWrittenFileDropClassification = 16;

void WrittenFileTrace(const char* text, uint32_t kind, std::u16string_view path) {
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter, "kind {}: {}: {}",
                           kind, text, path);
}

bool WrittenFileZero(const std::array<uint8_t, 16>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t byte) { return byte == 0; });
}

std::array<uint8_t, 16> WrittenFileUidBytes(const FileUid& uid) {
  std::array<uint8_t, 16> key{};
  for (size_t word = 0; word < uid.size(); ++word) {
    for (size_t byte = 0; byte < 4; ++byte) key[word * 4 + byte] = static_cast<uint8_t>(uid[word] >> (8 * byte));
  }
  return key;
}

std::u16string_view WrittenFileName(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

std::u16string_view WrittenFileFolder(std::u16string_view path) {
  const size_t slash = path.find_last_of(u'\\');
  return slash == std::u16string_view::npos ? std::u16string_view() : path.substr(0, slash + 1);
}

bool WrittenFileFolderListed(std::u16string_view path, const std::vector<std::u16string>& folders) {
  const std::u16string_view folder = WrittenFileFolder(path);
  if (folder.empty()) return false;
  return std::any_of(folders.begin(), folders.end(),
                     [&](const std::u16string& entry) { return EqualsNoCaseW(entry, folder); });
}

// The image's file name matches "dg*.exe" in lower case: read up to its first
// NUL, "dg" at its start and ".exe" after it, each unit lowered as the
// process locale lowers it, without a lowered copy of the name.
bool WrittenFileIsDgProgram(std::u16string_view name) {
  name = name.substr(0, name.find(u'\0'));
  constexpr std::u16string_view kHead = u"dg";
  constexpr std::u16string_view kTail = u".exe";
  if (name.size() < kHead.size() + kTail.size()) return false;
  const auto lowered = [](std::u16string_view text, std::u16string_view expected) {
    for (size_t at = 0; at < expected.size(); ++at) {
      if (ProcessLocale::ToLower(text[at]) != expected[at]) return false;
    }
    return true;
  };
  return lowered(name.substr(0, kHead.size()), kHead) && lowered(name.substr(name.size() - kTail.size()), kTail);
}

bool WrittenFileContains(std::u16string_view text, std::u16string_view part) {
  return ToUpperW(text).find(ToUpperW(part)) != std::u16string::npos;
}

// The record whose MD5 stands for the object: the own record where it is
// preferred (or the kind is a file-object kind), else the object record.
FileRecord* WrittenFileMd5Record(COperationInfoBase& operation) {
  FileRecord* own = operation.GetOwnRecord();
  if (own != nullptr && OwnRecordStandsForObject(operation)) return own;
  return operation.GetObjectRecord();
}

// Finds or makes the path record of `path`; a record made here keeps the
// event's new-file value.
int32_t WrittenFilePathRecord(COperationInfoBase& operation, std::u16string_view path, PathRecord** out,
                              bool* existed) {
  OperationServices& services = TheOperationServices();
  uint8_t found = 0;
  const int32_t status = services.FindOrCreatePathRecordByText(path, out, &found);
  if (status < 0 || *out == nullptr) return status < 0 ? status : static_cast<int32_t>(kWrittenFileFailed);
  if (found == 0) services.SetPathRecordNewFile(*out, operation.GetEvent()->IsNewFile() ? 1 : 0);
  if (existed != nullptr) *existed = found != 0;
  return status;
}

// The operation's first path record, found or made for the target path.
int32_t WrittenFileTargetRecord(COperationInfoBase& operation, bool* existed) {
  if (operation.GetPathRecord() != nullptr) {
    if (existed != nullptr) *existed = true;
    return 0;
  }
  PathRecord* record = nullptr;
  const int32_t status = WrittenFilePathRecord(operation, operation.GetEvent()->GetTargetPath(), &record, existed);
  if (status >= 0) operation.SetPathRecords(record, operation.GetSecondPathRecord());
  return status;
}

// The tracked-writer tests of a written file, in their order.
bool WrittenByTrackedWriter(COperationInfoBase& operation, PathRecord* record) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  FileRecord* md5Record = WrittenFileMd5Record(operation);
  std::array<uint8_t, 16> md5 = md5Record != nullptr ? services.FileRecordMd5(md5Record) : std::array<uint8_t, 16>{};
  if (WrittenFileZero(md5)) md5 = services.PathRecordMd5(record);

  // Written over the network.
  if (event->ResolveRemoteWriter(md5, operation.GetObjectRecord(), false)) return true;
  // Written by a process whose own image came from a tracked writer.
  if (FileRecord* process = operation.GetProcessRecord()) {
    uint32_t status = services.FileRecordStatus(process);
    if (status >= 15) status = 0;
    if ((services.FileRecordFlags(process) & kWrittenFileTracked) != 0 && status != kWrittenFileStatusKnownWriter) {
      return true;
    }
  }
  // A content that came from a tracked writer before.
  if (services.HashStatesAvailable() && !WrittenFileZero(md5) &&
      services.TestHashStateFlags(md5.data(), kWrittenFileTracked, 0) == 0) {
    return true;
  }
  // The deep-hardening test of the written file.
  if (const DeepHardeningConfig* config = TheDeepHardeningConfig()) {
    if (config->IsTrackedOrigin(event->GetProcessKey(), event->GetTargetPath(), operation.GetCanonicalPath(),
                                operation.GetCanonicalProcessPath(false), operation.GetUserName(),
                                event->GetUserToken())) {
      return true;
    }
  }
  return IsExplorerCopyOfListedFile(operation);
}

}  // namespace

bool IsExplorerCopyOfListedFile(COperationInfoBase& operation) {
  if (!EqualsNoCaseW(operation.GetCanonicalProcessPath(false), u"3|WINDOWS|\\explorer.exe")) return false;
  CEventBase* event = operation.GetEvent();
  const std::u16string_view name = WrittenFileName(event->GetTargetPath());
  if (name.empty()) return false;
  // The target's size is read only when there is a folder to compare it
  // with (and then once: the operation keeps it). A size reads as 0 for a
  // file that is not there, so both files must exist: an empty or vanished
  // target is no copy of a file that a listed folder lacks.
  bool targetChecked = false;
  for (std::u16string folder : TheOperationServices().UserFolderList(operation.GetUserName())) {
    const uint64_t size = operation.GetFileSize();
    if (size == 0 && !targetChecked) {
      FileDirectoryInfo target;
      if (!GetFileDirectoryInfo(event->GetTargetPath(), target, event->GetUserToken())) return false;
      targetChecked = true;
    }
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    FileDirectoryInfo listed;
    if (!GetFileDirectoryInfo(folder + std::u16string(name), listed, event->GetUserToken())) continue;
    if ((uint64_t{listed.sizeHigh} << 32 | listed.sizeLow) == size) return true;
  }
  return false;
}

uint32_t FillPeWritten(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  bool existed = false;
  const int32_t status = WrittenFileTargetRecord(operation, &existed);
  if (status < 0) return static_cast<uint32_t>(status);
  PathRecord* record = operation.GetPathRecord();
  if (record == nullptr) return kWrittenFileFailed;

  const bool alreadyTracked = existed && (services.PathRecordFlags(record) & kWrittenFileTracked) != 0;
  if (!alreadyTracked && WrittenByTrackedWriter(operation, record)) {
    operation.SetFirstPathWriteBack();
    services.SetPathRecordFlagBits(record, kWrittenFileTracked, 0);
    services.SetPathRecordWriteTime(record, Os::SystemFileTime());
    WrittenFileTrace("written by a tracked writer", operation.GetKind(), event->GetTargetPath());
  }

  FileRecord* process = operation.GetProcessRecord();
  if (process != nullptr && (services.FileRecordFlags(process) & kWrittenFileImageInstaller) != 0) {
    const uint8_t state = services.FileRecordState(process);
    if (state == 1 || state == 8) {
      operation.SetFirstPathWriteBack();
      services.SetPathRecordFlagBits(record, kWrittenFileInstallerWriter, 0);
    }
  }

  if (WrittenFileIsDgProgram(WrittenFileName(event->GetImagePath()))) {
    operation.ResolveProcessRecord();
    process = operation.GetProcessRecord();
    if (process != nullptr && services.FileRecordState(process) == 1 && services.FileRecordClass(process) == 8) {
      services.SetPathRecordFlagBits(record, kWrittenFileInstallerWriter, 0);
    }
  }

  const uint64_t flags = services.PathRecordFlags(record);
  if (existed && (flags & kWrittenFileOneTimeMark) != 0) {
    operation.SetFirstPathWriteBack();
    services.AssignPathRecordFlags(record, flags & ~kWrittenFileOneTimeMark);
  }

  const uint32_t kind = operation.GetKind();
  if ((kind == kOperationTypePeCreated || kind == kOperationTypePeModified) && TheIdValueMap() != nullptr) {
    // Remember the file's fingerprint, so that it is found after it is gone.
    Os::HANDLE token = event->GetTargetUserToken();
    if (token == nullptr) token = event->GetUserToken();
    FileUid uid{};
    const uint32_t read = ComputeFileUid(token, event->GetTargetPath(), uid);
    if (static_cast<int32_t>(read) >= 0) {
      const std::array<uint8_t, 16> key = WrittenFileUidBytes(uid);
      if (!WrittenFileZero(key)) TheIdValueMap()->Put(operation.GetPathHash(), key);
    }
    // Read with the acting user's token, it is also the key by which the
    // operation waits for its file's MD5 once queued.
    if (read == 0 && token == event->GetUserToken()) operation.KeepNotifiedTargetIdentity(uid);
  }
  return static_cast<uint32_t>(status);
}

uint32_t FillCompoundCreated(COperationInfoBase& operation) {
  operation.ResolveProcessRecord();
  const uint32_t status = FillPeWritten(operation);
  const CDataControlMngr* manager = TheDataControlManager();
  if (manager != nullptr && manager->IsDataControlOn()) operation.CheckFileMark();
  return status;
}

uint32_t FillNoPeCreated(COperationInfoBase& operation) {
  operation.ResolveProcessRecord();
  return FillPeWritten(operation);
}

uint32_t FillNoPeRenamed(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  // The marks of the old name go with the file to its new name.
  PathRecord* old = nullptr;
  bool oldExisted = false;
  if (WrittenFilePathRecord(operation, event->GetSecondaryPath(), &old, &oldExisted) >= 0 && old != nullptr) {
    if (oldExisted && operation.GetPathRecord() == nullptr) {
      PathRecord* target = nullptr;
      if (WrittenFilePathRecord(operation, event->GetTargetPath(), &target, nullptr) >= 0 && target != nullptr) {
        operation.SetPathRecords(target, operation.GetSecondPathRecord());
        operation.SetFirstPathWriteBack();
        services.AssignPathRecordFlags(target, services.PathRecordFlags(old));
      }
    }
    services.ReleasePathRecord(old, kRecordUnchanged);
  }
  operation.ResolveProcessRecord();
  return FillPeWritten(operation);
}

uint32_t FillScriptModified(COperationInfoBase& operation) {
  operation.ResolveProcessRecord();
  const uint32_t status = FillPeWritten(operation);
  if (!OperationSucceeded(status)) return status;
  if (TheOperationServices().IsGlobalSwitchOn()) return status;
  operation.GetEventLogScope().Commit(false);
  return kOperationNotHandled;
}

void AnalyzeCompoundForExplorer(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  if (operation.GetFileSize() > kWrittenFileCompoundLimit) return;
  const SharedAnalysisServiceHolder holder = services.AnalysisService();
  if (holder == nullptr) return;
  AnalysisRequest request;
  InitAnalysisRequest(&request);
  request.kind = 3;
  if (!OperationSucceeded(operation.BuildAnalysisRequest(&request, nullptr))) return;
  const std::u16string path = operation.GetEvent()->GetTargetPath();
  CAnalysisBehaviourGoodware2* behaviour = nullptr;
  if (RequestGoodwareAnalysis(holder, path.c_str(), kWrittenFileCompoundAnalysisKind, 0, &request, &behaviour) != 0 ||
      behaviour == nullptr) {
    return;
  }
  uint32_t count = 0;
  uint32_t size = sizeof(count);
  if (GetAnalysisResultField(behaviour, 0, kWrittenFileResultItemCount, &count, &size) == 0) {
    for (uint32_t item = 0; item < count; ++item) {
      std::array<uint8_t, 16> md5{};
      size = static_cast<uint32_t>(md5.size());
      if (GetAnalysisResultField(behaviour, item, kWrittenFileResultItemMd5, md5.data(), &size) != 0) break;
      // Every file inside counts as written by a tracked writer.
      if (services.HashStatesAvailable()) services.SetHashStateFlags(md5.data(), kWrittenFileTracked, 0);
    }
  }
  behaviour->Release();
}

uint32_t FillCompoundOpened(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  const uint32_t status = operation.ResolveProcessRecord();
  if (!OperationSucceeded(status)) return status;
  const int32_t found = WrittenFileTargetRecord(operation, nullptr);
  if (found < 0) return static_cast<uint32_t>(found);
  PathRecord* record = operation.GetPathRecord();
  if (record == nullptr || (services.PathRecordFlags(record) & kWrittenFileTracked) == 0) return status;
  if (EqualsNoCaseW(WrittenFileName(event->GetImagePath()), u"explorer.exe")) {
    AnalyzeCompoundForExplorer(operation);
  } else if (DeepHardeningConfig* config = TheDeepHardeningConfig();
             config != nullptr && WrittenFileFolderListed(event->GetImagePath(), config->P2)) {
    config->SetProcessMapValue(event->GetProcessKey(), 0);
  }
  return status;
}

uint32_t FillRename(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return 0;
  if (!services.IsGlobalSwitchOn() || !services.IsBehaviourSwitchOn(u"1007") || !services.ProcessHistoryAvailable()) {
    return 0;
  }
  std::u16string firstWriter;
  uint64_t writerKey = 0;
  if (!services.PathHistoryWriterProcess(event->GetSecondaryPath(), firstWriter, writerKey)) return 0;
  std::u16string secondWriter;
  if (!services.PathHistoryWriterProcess(event->GetTargetPath(), secondWriter, writerKey)) return 0;

  const std::u16string_view name = WrittenFileName(secondWriter);
  const std::u16string& source = event->GetSecondaryPath();
  const bool guestTools = EqualsNoCaseW(name, u"vmtoolsd.exe") || EqualsNoCaseW(name, u"vboxtray.exe");
  const bool dropFolder =
      WrittenFileContains(source, u"VMWareDnD") || WrittenFileContains(source, u"VirtualBox Dropped Files");
  if (!guestTools || !dropFolder) return 0;

  // A file the guest tools dropped from the host machine into a temporary
  // folder, renamed there.
  if (operation.GetCanonicalRenamePath().empty()) {
    if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
      operation.SetCanonicalRenamePath(canonizer->CanonicalizeForProcess(
          source, event->GetUserToken(), operation.GetUserName(), event->GetProcessKey()));
    }
  }
  if (operation.GetCanonicalRenamePath().find(u"3|TEMP|") == std::u16string::npos) return 0;
  uint8_t verdictClass = 0;
  if (!services.RequestHostVerdict(event->GetTargetPath(), 0, verdictClass) || verdictClass != 0) return 0;
  WrittenFileTrace("dropped by the guest tools and renamed", operation.GetKind(), event->GetTargetPath());
  operation.ResolveProcessRecord();
  operation.ResolveObjectRecord();
  operation.SetDetection(kWrittenFileDropDetection, kWrittenFileDropClassification);
  return 0;
}

uint32_t ActPeDeleted(COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  operation.ResolveProcessRecord();
  if (operation.GetObjectRecord() != nullptr) return 0;
  FileRecord* record = nullptr;
  uint8_t found = 0;
  const uint32_t status = operation.FindFileRecordForPath(event->GetTargetPath(), &record, &found, 0);
  if (OperationSucceeded(status)) {
    operation.SetObjectRecord(record, found != 0);
    return 0;
  }
  // A deleted file whose directory entry cannot be read any more.
  return status == kWrittenFileNoEntry ? 0 : status;
}

uint32_t ActObjectRemoteWriter(COperationInfoBase& operation) {
  FileRecord* record = operation.GetObjectRecord();
  CEventBase* event = operation.GetEvent();
  if (record == nullptr || event == nullptr) return kOperationNoEvent;
  OperationServices& services = TheOperationServices();
  if (event->ResolveRemoteWriter(services.FileRecordMd5(record), record, false)) {
    OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter,
                             "kind {}: remote writer found, record flags {}", operation.GetKind(),
                             Os::Hex(services.FileRecordFlags(record)));
  }
  return 0;
}

}  // namespace Vexo::Controller
