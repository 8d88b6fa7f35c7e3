// The exclusions that end the analysis of an operation before its rules:
// a file the Windows Installer service writes into the Temp folder, an
// office suite's own libraries, an old program opened by a special process,
// and the image of an Arm process; and the classification of a user-data
// file written through dllhost.exe.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/core/analysis/operation_analysis.h"
#include "controller/events/event_base.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/path_pattern.h"
#include "controller/util/files/file_version_string.h"
#include "controller/util/paths/path_name_checks.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/time/time_text.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "platform/os/handles.h"
#include "platform/os/processes.h"

namespace Vexo::Controller {
namespace {

// A file record's time stamp older than this is an old file; one younger is
// a file just written.
constexpr uint64_t kRecentFileSeconds = 1800;

constexpr uint32_t kReasonDllhostWrite = 0x0139D8F8;

// The folders of a user's data where a write by dllhost.exe is classified.
constexpr std::array<std::u16string_view, 6> kUserDataPatterns = {
    u"3|APPDATA|/**/?*", u"3|LOCAL_APPDATA|/**/?*",  u"3|COMMON_APPDATA|/**/?*",
    u"3|TEMP|/**/?*",    u"3|INTERNET_CACHE|/**/?*", u"3|PROFILE|/**/?*",
};
constexpr std::u16string_view kWindowsFolder = u"3|WINDOWS|";

// An office suite's folder (each name with its trailing blank) and what its
// files' version resources name; an empty product is not compared.
struct OfficeSuiteFolder {
  std::u16string_view prefix;
  std::u16string_view company;
  std::u16string_view product;
};
constexpr OfficeSuiteFolder kOfficeSuiteFolders[] = {
    {u"3|PROGRAM_FILES|\\OPENOFFICE ", u"Apache Software Foundation", {}},
    {u"3|PROGRAM_FILESX86|\\OPENOFFICE ", u"Apache Software Foundation", {}},
    {u"3|PROGRAM_FILES|\\OpenOffice.org ", u"Apache Software Foundation", {}},
    {u"3|PROGRAM_FILESX86|\\OpenOffice.org ", u"Apache Software Foundation", {}},
    {u"3|PROGRAM_FILES|\\LIBREOFFICE ", u"The Document Foundation", u"LibreOffice"},
    {u"3|PROGRAM_FILESX86|\\LIBREOFFICE ", u"The Document Foundation", u"LibreOffice"},
};

uint64_t ObjectRecordAgeSeconds(COperationInfoBase& operation) {
  FileRecord* object = operation.GetObjectRecord();
  return SecondsSinceFileTime(object != nullptr ? TheOperationServices().FileRecordFileTime(object) : 0);
}

// A path in one of the user's data folders, or deeper than the Windows
// folder itself.
bool IsUserDataPath(const std::u16string& path) {
  for (const std::u16string_view pattern : kUserDataPatterns) {
    if (MatchPathPattern(path, std::u16string(pattern))) return true;
  }
  if (!StartsWithNoCase(path, kWindowsFolder)) return false;
  const size_t lastSlash = path.rfind(u'\\');
  return lastSlash != std::u16string::npos && lastSlash > kWindowsFolder.size();
}

// The history's image file name and command line of a process.
struct HistoryProcess {
  std::u16string imageName;
  std::u16string commandLine;
};

bool FindHistoryProcess(uint64_t processId, HistoryProcess& process) {
  if (processId > UINT32_MAX) return false;
  OperationServices& services = TheOperationServices();
  std::u16string image;
  if (!services.HistoryProcessImage(static_cast<uint32_t>(processId), image) ||
      !services.HistoryProcessCommandLine(static_cast<uint32_t>(processId), process.commandLine)) {
    return false;
  }
  process.imageName = GetFileNameW(image);
  return true;
}

uint64_t HistoryParentOf(uint64_t processId) {
  return processId > UINT32_MAX ? UINT64_MAX
                                : TheOperationServices().HistoryRelatedProcessId(static_cast<uint32_t>(processId));
}

}  // namespace

bool IsUserDataPathOperation(COperationInfoBase& operation, uint8_t mode) {
  const uint32_t kind = operation.GetKind();
  if (mode == 2) {
    return kind == kOperationTypeExeOpenedSpecialProcess && VerdictState(operation) == 0 &&
           ObjectRecordAgeSeconds(operation) > kRecentFileSeconds;
  }
  if (mode != 1 || (kind != kOperationTypePeCreated && kind != kOperationTypePeModified) ||
      VerdictDetection(operation) != 0)
    return false;
  if (!IsUserDataPath(operation.GetCanonicalPath())) return false;
  std::u16string writerImage;
  uint64_t writerKey = 0;
  if (operation.QueryPathHistory(writerImage, writerKey) && EndsWithNoCase(writerImage, u"dllhost.exe")) {
    operation.SetClassification(10);
    operation.SetReasonCode(kReasonDllhostWrite);
  }
  return false;
}

bool IsOpenOfficeOperation(COperationInfoBase& operation, uint8_t mode) {
  CEventBase* event = operation.GetEvent();
  if (operation.GetKind() != kOperationTypeLibraryLoaded || mode != 2 || event == nullptr) return false;
  const std::u16string& path = operation.GetCanonicalPath();
  for (const OfficeSuiteFolder& folder : kOfficeSuiteFolders) {
    if (!StartsWithNoCase(path, folder.prefix)) continue;
    const std::u16string& file = event->GetTargetPath();
    if (!EqualsNoCaseW(GetFileVersionString(file, u"CompanyName"), folder.company)) return false;
    return folder.product.empty() || EqualsNoCaseW(GetFileVersionString(file, u"ProductName"), folder.product);
  }
  return false;
}

// The service's own process (msiexec.exe -Embedding, started by the
// installer service msiexec.exe /V that services.exe started) writing a
// fresh MSI*.tmp file into the Temp folder.
bool IsMsiInstallerOperation(COperationInfoBase& operation, uint8_t mode) {
  const uint32_t kind = operation.GetKind();
  CEventBase* event = operation.GetEvent();
  if ((kind != kOperationTypeDirectoryCreated && kind != kOperationTypeNoPeCreated) || (mode != 1 && mode != 2) ||
      event == nullptr)
    return false;
  const std::u16string& path = operation.GetCanonicalPath();
  if (!StartsWithNoCase(path, u"3|TEMP|\\MSI") || !EqualsNoCaseW(FileExtensionWithoutDot(path), u"tmp")) return false;
  if (!EqualsNoCaseW(GetFileNameW(event->GetImagePath()), u"MSIEXEC.EXE")) return false;
  if (ObjectRecordAgeSeconds(operation) >= kRecentFileSeconds) return false;

  const uint64_t processId = event->GetProcessKey();
  HistoryProcess process;
  if (!FindHistoryProcess(processId, process) || process.commandLine.find(u"-Embedding") == std::u16string::npos) {
    return false;
  }
  const uint64_t parentId = HistoryParentOf(processId);
  HistoryProcess parent;
  if (!FindHistoryProcess(parentId, parent) || !EqualsNoCaseW(parent.imageName, u"MSIEXEC.EXE") ||
      parent.commandLine.find(u"/V") == std::u16string::npos) {
    return false;
  }
  HistoryProcess grandparent;
  return FindHistoryProcess(HistoryParentOf(parentId), grandparent) &&
         EqualsNoCaseW(grandparent.imageName, u"Services.exe");
}

uint16_t ActingProcessMachine(COperationInfoBase& operation) {
  uint16_t machine = 0;
  CEventBase* event = operation.GetEvent();
  if (event != nullptr && event->GetProcessKey() <= UINT32_MAX) {
    const Os::HANDLE process =
        Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, static_cast<Os::DWORD>(event->GetProcessKey()));
    if (process != nullptr) {
      machine = GetProcessMachine(process);
      Os::CloseHandle(process);
    }
  }
  // A process that runs natively (or is gone) has the system's machine.
  return machine != 0 ? machine : GetNativeMachine();
}

}  // namespace Vexo::Controller
