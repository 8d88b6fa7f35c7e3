/*
 * Reaches three ntdll file functions through lookup objects held for the module's life. Each Call*
 * wrapper asks its object for the address at every call. It then either forwards every argument
 * unchanged or answers kMissingNativeFunctionStatus. Two adapters unpack an argument record from
 * the opaque context, so that RunImpersonatedNoRedirect can run the native opens under a user's
 * token. A third adapter queries attributes from the path alone.
 */
#include "controller/util/files/native_file_calls.h"

#include "controller/util/system/once_value.h"
#include "platform/os/files.h"

namespace Vexo::Controller {
namespace {

using NtCreateFileFunction = decltype(&Os::NtCreateFile);
using NtOpenFileFunction = decltype(&Os::NtOpenFile);
using NtQueryDirectoryFileFunction = decltype(&Os::NtQueryDirectoryFile);

// Each object names the module and the export it resolves; nothing here calls them before the
// wrappers do.
RunTimeFunction<NtCreateFileFunction> g_ntCreateFile("ntdll", "NtCreateFile");
RunTimeFunction<NtOpenFileFunction> g_ntOpenFile("ntdll", "NtOpenFile");
RunTimeFunction<NtQueryDirectoryFileFunction> g_ntQueryDirectoryFile("ntdll", "NtQueryDirectoryFile");

}  // namespace

Os::NTSTATUS CallNtCreateFile(Os::PHANDLE fileHandle, Os::ACCESS_MASK desiredAccess,
                              Os::POBJECT_ATTRIBUTES objectAttributes, Os::PIO_STATUS_BLOCK ioStatus,
                              Os::LARGE_INTEGER* allocationSize, Os::ULONG fileAttributes, Os::ULONG shareAccess,
                              Os::ULONG createDisposition, Os::ULONG createOptions, Os::PVOID eaBuffer,
                              Os::ULONG eaLength) {
  // A null address means the export could not be resolved. The caller then gets a failure NTSTATUS
  // instead of a call through a null pointer.
  const auto function = g_ntCreateFile.Get();
  if (function == nullptr) {
    return kMissingNativeFunctionStatus;
  }
  return function(fileHandle, desiredAccess, objectAttributes, ioStatus, allocationSize, fileAttributes, shareAccess,
                  createDisposition, createOptions, eaBuffer, eaLength);
}

Os::NTSTATUS CallNtOpenFile(Os::PHANDLE fileHandle, Os::ACCESS_MASK desiredAccess,
                            Os::POBJECT_ATTRIBUTES objectAttributes, Os::PIO_STATUS_BLOCK ioStatus,
                            Os::ULONG shareAccess, Os::ULONG openOptions) {
  // Same missing-export answer as CallNtCreateFile.
  const auto function = g_ntOpenFile.Get();
  if (function == nullptr) {
    return kMissingNativeFunctionStatus;
  }
  return function(fileHandle, desiredAccess, objectAttributes, ioStatus, shareAccess, openOptions);
}

Os::NTSTATUS CallNtQueryDirectoryFile(Os::HANDLE fileHandle, Os::HANDLE event, Os::PIO_APC_ROUTINE apcRoutine,
                                      Os::PVOID apcContext, Os::PIO_STATUS_BLOCK ioStatus, Os::PVOID fileInformation,
                                      Os::ULONG length, Os::FILE_INFORMATION_CLASS fileInformationClass,
                                      Os::BOOLEAN returnSingleEntry, Os::PUNICODE_STRING fileName,
                                      Os::BOOLEAN restartScan) {
  // NtQueryDirectoryFile has no adapter form here; callers already running under the wanted
  // identity use this wrapper directly.
  const auto function = g_ntQueryDirectoryFile.Get();
  if (function == nullptr) {
    return kMissingNativeFunctionStatus;
  }
  return function(fileHandle, event, apcRoutine, apcContext, ioStatus, fileInformation, length, fileInformationClass,
                  returnSingleEntry, fileName, restartScan);
}

// The NTSTATUS is converted to 32 bits bit for bit, so a caller that casts the result back to
// NTSTATUS recovers failure codes such as 0xC0000005.
uint32_t NtCreateFileCall(const char16_t* /*path*/, void* context) {
  auto* a = static_cast<NtCreateFileArguments*>(context);
  return static_cast<uint32_t>(CallNtCreateFile(a->fileHandle, a->desiredAccess, a->objectAttributes, a->ioStatus,
                                                a->allocationSize, a->fileAttributes, a->shareAccess,
                                                a->createDisposition, a->createOptions, a->eaBuffer, a->eaLength));
}

// Same packing as NtCreateFileCall, with the six NtOpenFile arguments instead of eleven.
uint32_t NtOpenFileCall(const char16_t* /*path*/, void* context) {
  auto* a = static_cast<NtOpenFileArguments*>(context);
  return static_cast<uint32_t>(CallNtOpenFile(a->fileHandle, a->desiredAccess, a->objectAttributes, a->ioStatus,
                                              a->shareAccess, a->openOptions));
}

// The DWORD result passes through unchanged, so INVALID_FILE_ATTRIBUTES comes back as 0xFFFFFFFF.
uint32_t GetFileAttributesCall(const char16_t* path, void* /*context*/) { return Os::GetFileAttributesW(path); }

// Resets all three lookups together, including the one without an adapter form.
void ResetNativeFileCallsForTesting() {
  g_ntCreateFile.ResetForTesting();
  g_ntOpenFile.ResetForTesting();
  g_ntQueryDirectoryFile.ResetForTesting();
}

}  // namespace Vexo::Controller
