// Native (ntdll) file calls of the simulated machine: opening files,
// directories and devices by NT path, directory queries, and extended
// attributes.
//
// NT paths: \??\C:\x, \??\UNC\server\share\x, \??\GLOBALROOT\Device\..., a
// drive's device path (\Device\HarddiskVolume1\x, see QueryDosDeviceW),
// \Device\Mup\server\share\x and a mapped drive's redirector path; a device
// name of the machine's device list (\Device\LanmanServer ...) opens that
// device. Lookup ignores case whatever the object attributes say; the object
// attributes' length field is not checked (the 32-bit layout's 24 is fine).
// Share modes are accepted but not enforced. Only dispositions FILE_OPEN
// opens; the others answer STATUS_NOT_SUPPORTED (nothing here creates
// files). A relative open (a root directory handle) answers
// STATUS_INVALID_PARAMETER.
//
// Extended attributes are kept in a side table with the file; names are
// stored upper-case, as NTFS does. Volumes whose file system is not NTFS
// answer STATUS_EAS_NOT_SUPPORTED.
#pragma once

#include "platform/os/win_types.h"

namespace Vexo::Os {

struct UNICODE_STRING {
  USHORT Length;         // in bytes, without a NUL
  USHORT MaximumLength;  // in bytes
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

using PIO_APC_ROUTINE = void (*)(PVOID, PIO_STATUS_BLOCK, ULONG);

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

inline constexpr ULONG FILE_SHARE_READ = 0x1;
inline constexpr ULONG FILE_SHARE_WRITE = 0x2;
inline constexpr ULONG FILE_SHARE_DELETE = 0x4;

// Create dispositions and options.
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_COMPLETE_IF_OPLOCKED = 0x00000100;

// IO_STATUS_BLOCK.Information of a successful open.
inline constexpr ULONG_PTR FILE_OPENED = 1;

enum FILE_INFORMATION_CLASS : uint32_t {
  FileDirectoryInformation = 1,
};

// One entry of a FileDirectoryInformation query; entries are 8-byte aligned
// and chained by NextEntryOffset (0 on the last). FileName is not
// NUL-terminated.
struct FILE_DIRECTORY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // in bytes
  WCHAR FileName[1];
};
inline constexpr size_t kFileDirectoryInformationNameOffset = 64;

// One extended attribute: the name (EaNameLength bytes) and its NUL, then
// EaValueLength value bytes; entries are 4-byte aligned.
struct FILE_FULL_EA_INFORMATION {
  ULONG NextEntryOffset;
  BYTE Flags;
  BYTE EaNameLength;
  USHORT EaValueLength;
  char EaName[1];
};
inline constexpr size_t kFileFullEaInformationNameOffset = 8;

// One name of an extended-attribute query list.
struct FILE_GET_EA_INFORMATION {
  ULONG NextEntryOffset;
  BYTE EaNameLength;
  char EaName[1];
};
inline constexpr size_t kFileGetEaInformationNameOffset = 5;

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);

NTSTATUS NtOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatus, ULONG shareAccess, ULONG openOptions);

NTSTATUS NtCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                      PIO_STATUS_BLOCK ioStatus, LARGE_INTEGER* allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength);

// Lists a directory opened with FILE_LIST_DIRECTORY. The file name (with '*'
// and '?') filters the scan; it is taken at the first call or a restart, and
// later calls go on where the last stopped. Non-root directories list "." and
// ".." first. STATUS_NO_SUCH_FILE when the first call finds nothing,
// STATUS_NO_MORE_FILES at the end; a buffer too small for an entry's name
// gives STATUS_BUFFER_OVERFLOW with the name cut. Only the class
// FileDirectoryInformation is simulated; events and APCs are not.
NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                              PIO_STATUS_BLOCK ioStatus, PVOID fileInformation, ULONG length,
                              FILE_INFORMATION_CLASS fileInformationClass, BOOLEAN returnSingleEntry,
                              PUNICODE_STRING fileName, BOOLEAN restartScan);

// Reads the extended attributes named in `eaList` (FILE_GET_EA_INFORMATION
// entries); a name the file does not have comes back with a zero value
// length. Needs FILE_READ_EA. STATUS_BUFFER_TOO_SMALL when not even the first
// entry fits, STATUS_BUFFER_OVERFLOW when a later one does not. Only the
// list form is simulated: without a list the answer is
// STATUS_NOT_IMPLEMENTED.
NTSTATUS NtQueryEaFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                       BOOLEAN returnSingleEntry, PVOID eaList, ULONG eaListLength, ULONG* eaIndex,
                       BOOLEAN restartScan);

// Sets the extended attributes of a FILE_FULL_EA_INFORMATION list; a zero
// value length removes the attribute. Needs FILE_WRITE_EA.
NTSTATUS NtSetEaFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length);

NTSTATUS NtClose(HANDLE handle);

}  // namespace Vexo::Os
