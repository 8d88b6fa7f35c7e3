/*
 * Simulates the Windows process API over a machine state held under a lock. Each public call takes
 * the lock and resolves its handle through ProcessOfHandle, which checks that the handle names a
 * process and carries the rights the call needs; the call then answers from the process entry.
 * BuildAddressSpace lays out the memory another process can read. It places the strings first,
 * each in its own region followed by a gap page, then the parameters and PEB at fixed addresses
 * per layout, pointing back at those strings. ReadProcessMemory and the WOW64 read serve those
 * regions through ReadMemory, and the basic-information calls return PEB addresses from the same
 * space, so a reader can follow PEB to parameters to strings.
 */
#include "platform/os/processes.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os/machine_state.h"
#include "platform/os/paths.h"

namespace Vexo::Os {
namespace {

using Detail::AddressSpace;
using Detail::FailWith;
using Detail::MachineState;

// The pseudo handle for the calling process. ProcessOfHandle recognises it before any handle-table
// lookup, so it needs no table entry and is never checked for access.
HANDLE const kCurrentProcess = INVALID_HANDLE_VALUE;
// All bits but the lowest are set, which is -2 as a pointer; nothing in this file resolves it to a
// thread.
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(~uintptr_t{1});

constexpr NTSTATUS kStillActive = 0x103;  // STATUS_PENDING: the exit status of a running process
// The base priority the basic-information calls report for every process.
constexpr LONG kNormalPriority = 8;
// The MachineAttributes value GetProcessInformation reports for every process.
constexpr DWORD kUserEnabledMachine = 0x1;
// The first address a 32-bit pointer cannot reach; ReadProcessMemory bounds a 32-bit caller's
// range with it.
constexpr uint64_t kFourGigabytes = uint64_t{1} << 32;

// Where a process keeps what others read of it, and the offsets of the
// fields in its PEB and process parameters. 64-bit processes keep theirs
// above 4 GB; a 32-bit process under WOW64 also has the 64-bit structures,
// below 4 GB.
struct Layout {
  // The fixed address of the PEB region; the next field is its size. The region is zero except for
  // the parameters pointer.
  uint64_t peb;
  size_t pebSize;
  size_t parametersPointer;  // in the PEB
  // The fixed address of the parameters region; the PEB's pointer at parametersPointer holds this
  // value.
  uint64_t parameters;
  size_t parametersSize;
  // Chooses 8-byte pointers over 4-byte ones for both structures. It also decides whether a
  // UNICODE_STRING keeps its buffer address at +8 or at +4.
  bool pointers64;
  size_t currentDirectory;  // UNICODE_STRING offsets in the parameters
  size_t imagePath;
  size_t commandLine;
  size_t environment;      // pointer
  size_t environmentSize;  // pointer-sized count
};
// The structures of a 32-bit process, below 4 GB, with 4-byte pointers.
constexpr Layout kLayout32{.peb = 0x7FFDE000,
                           .pebSize = 0x480,
                           .parametersPointer = 0x10,
                           .parameters = 0x00570000,
                           .parametersSize = 0x2A0,
                           .pointers64 = false,
                           .currentDirectory = 0x24,
                           .imagePath = 0x38,
                           .commandLine = 0x40,
                           .environment = 0x48,
                           .environmentSize = 0x290};
// The 64-bit structures a 32-bit process also gets on a 64-bit machine. Every offset and size
// matches kLayout64; only the two addresses differ.
constexpr Layout kLayoutWow64{.peb = 0x7FFD8000,
                              .pebSize = 0x7C8,
                              .parametersPointer = 0x20,
                              .parameters = 0x00470000,
                              .parametersSize = 0x440,
                              .pointers64 = true,
                              .currentDirectory = 0x38,
                              .imagePath = 0x60,
                              .commandLine = 0x70,
                              .environment = 0x80,
                              .environmentSize = 0x3F0};
// The structures of a 64-bit process, at addresses above 4 GB, which ReadProcessMemory refuses to
// a 32-bit caller.
constexpr Layout kLayout64{.peb = 0x000000E1F3A5C000,
                           .pebSize = 0x7C8,
                           .parametersPointer = 0x20,
                           .parameters = 0x0000023A5B710000,
                           .parametersSize = 0x440,
                           .pointers64 = true,
                           .currentDirectory = 0x38,
                           .imagePath = 0x60,
                           .commandLine = 0x70,
                           .environment = 0x80,
                           .environmentSize = 0x3F0};
// Where BuildAddressSpace starts placing a 32-bit process's strings; the cursor moves up from here
// one region at a time.
constexpr uint64_t kStrings32 = 0x00580000;
// The same starting point for a 64-bit process.
constexpr uint64_t kStrings64 = 0x0000023A5B720000;
// The granularity Place rounds each region up to, and also the size of the gap it leaves after
// each one.
constexpr uint64_t kPageSize = 0x1000;

// Where PlaceString put a string and its length, ready to fill a UNICODE_STRING.
struct PlacedString {
  uint64_t address = 0;
  USHORT length = 0;  // bytes without the NUL
};

// Writes the low `size` bytes of `value`, least significant first. The caller must keep offset +
// size inside the vector, because operator[] does not check.
void PutLittleEndian(std::vector<BYTE>& bytes, size_t offset, uint64_t value, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    bytes[offset + i] = static_cast<BYTE>(value >> (8 * i));
  }
}

// Places `bytes` at the cursor and moves it past, leaving a page between
// regions so that a read running off one region fails.
uint64_t Place(AddressSpace& space, uint64_t& cursor, std::vector<BYTE> bytes) {
  const uint64_t base = cursor;
  // Rounds the end up to a page and skips one more page. Example: base 0x580000 with 0x1A bytes
  // gives 0x581000 plus 0x1000, so the next region starts at 0x582000.
  cursor = (base + bytes.size() + kPageSize - 1) / kPageSize * kPageSize + kPageSize;
  space.regions.push_back(Detail::MemoryRegion{base, std::move(bytes)});
  return base;
}

// Encodes each UTF-16 unit as two bytes, low byte first, with no terminator. Surrogate pairs pass
// through unit by unit.
std::vector<BYTE> Utf16Bytes(std::u16string_view text) {
  std::vector<BYTE> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

PlacedString PlaceString(AddressSpace& space, uint64_t& cursor, std::u16string_view text) {
  std::vector<BYTE> bytes = Utf16Bytes(text);
  // Caps the byte length at 0xFFFC so that the length plus the two-byte NUL, 0xFFFE, still fits
  // the 16-bit MaximumLength. Because the cap is even, a cut never splits a unit.
  const auto length = static_cast<USHORT>(std::min<size_t>(bytes.size(), 0xFFFC));
  // Cuts longer text and appends the NUL. Example: a 5-unit string gives length 10 and a 12-byte
  // region.
  bytes.resize(length + 2, 0);
  return PlacedString{Place(space, cursor, std::move(bytes)), length};
}

// Fills a UNICODE_STRING at `offset`: Length, then MaximumLength counting the NUL, then the buffer
// address. The address sits at +8 after padding in 64-bit layouts and at +4 in 32-bit ones.
void PutUnicodeString(std::vector<BYTE>& parameters, const Layout& layout, size_t offset, const PlacedString& text) {
  PutLittleEndian(parameters, offset, text.length, 2);
  PutLittleEndian(parameters, offset + 2, text.length + 2u, 2);
  if (layout.pointers64) {
    PutLittleEndian(parameters, offset + 8, text.address, 8);
  } else {
    PutLittleEndian(parameters, offset + 4, text.address, 4);
  }
}

// Addresses of the placed strings. PlaceStructures writes the same values into every layout, so
// the WOW64 view and the native view point at the same strings.
struct PlacedStrings {
  PlacedString currentDirectory;
  PlacedString imagePath;
  PlacedString commandLine;
  // Both stay zero when the process has no environment, which leaves the two parameter fields
  // zero.
  uint64_t environment = 0;
  uint64_t environmentSize = 0;
};

// Writes the PEB and the process parameters of one layout; answers the PEB.
uint64_t PlaceStructures(AddressSpace& space, const Layout& layout, const PlacedStrings& strings) {
  // Addresses are written at the layout's pointer width. A 32-bit process's strings start at
  // kStrings32, below 4 GB, so its 4-byte fields lose nothing.
  const size_t pointerSize = layout.pointers64 ? 8 : 4;
  std::vector<BYTE> parameters(layout.parametersSize, 0);
  PutLittleEndian(parameters, 0, layout.parametersSize, 4);  // MaximumLength
  PutLittleEndian(parameters, 4, layout.parametersSize, 4);  // Length
  PutLittleEndian(parameters, 8, 1, 4);                      // Flags: normalised
  PutUnicodeString(parameters, layout, layout.currentDirectory, strings.currentDirectory);
  PutUnicodeString(parameters, layout, layout.imagePath, strings.imagePath);
  PutUnicodeString(parameters, layout, layout.commandLine, strings.commandLine);
  PutLittleEndian(parameters, layout.environment, strings.environment, pointerSize);
  PutLittleEndian(parameters, layout.environmentSize, strings.environmentSize, pointerSize);
  // The parameters go to their fixed address rather than through Place, so the PEB can point at
  // them with the layout's constant.
  space.regions.push_back(Detail::MemoryRegion{layout.parameters, std::move(parameters)});

  std::vector<BYTE> peb(layout.pebSize, 0);
  // The PEB's only non-zero field is the pointer to the parameters, which is how a reader gets
  // from the PEB to the strings.
  PutLittleEndian(peb, layout.parametersPointer, layout.parameters, pointerSize);
  space.regions.push_back(Detail::MemoryRegion{layout.peb, std::move(peb)});
  return layout.peb;
}

// Copies what lies at [address, address + size) into `out`; false when the
// range is not all inside one region (what could be read is copied).
bool ReadMemory(const AddressSpace& space, uint64_t address, void* out, uint64_t size, uint64_t& copied) {
  copied = 0;
  for (const auto& region : space.regions) {
    const uint64_t end = region.base + region.bytes.size();
    // Only the region holding the first byte counts; a range running past that region's end is
    // never continued into another region.
    if (address < region.base || address >= end) {
      continue;
    }
    // Copies what the region holds. Example: a 12-byte region at 0x580000 read for 16 bytes at
    // 0x580004 copies 8 and answers false.
    copied = std::min(size, end - address);
    std::memcpy(out, region.bytes.data() + (address - region.base), copied);
    return copied == size;
  }
  // No region holds the address, so only an empty read succeeds, with nothing copied.
  return size == 0;
}

const ProcessEntry* CurrentProcessOrNull(const MachineState& machine) { return Detail::CurrentProcessEntry(machine); }

// Answers true when the current process cannot be found, so a caller with no entry is treated as
// 32-bit.
bool CallerIs32Bit(const MachineState& machine) {
  const ProcessEntry* self = CurrentProcessOrNull(machine);
  return self == nullptr || !Detail::Is64BitMachine(Detail::ProcessMachine(machine, *self));
}

// A guest is a process for which Is64BitMachine fails on its own machine but holds on the native
// one.
bool IsWow64Guest(const MachineState& machine, const ProcessEntry& process) {
  return Detail::Is64BitMachine(machine.model.nativeMachine) &&
         !Detail::Is64BitMachine(Detail::ProcessMachine(machine, process));
}

// Gives the address space stored for the id, or null when there is none. Callers then report a
// null PEB or a failed read.
const AddressSpace* SpaceOf(const MachineState& machine, DWORD id) {
  auto it = machine.memory.find(id);
  return it == machine.memory.end() ? nullptr : &it->second;
}

// The full query right implies the limited one, so a handle or allowance holding
// PROCESS_QUERY_INFORMATION also satisfies checks for PROCESS_QUERY_LIMITED_INFORMATION.
ACCESS_MASK Expanded(ACCESS_MASK access) {
  return (access & PROCESS_QUERY_INFORMATION) != 0 ? access | PROCESS_QUERY_LIMITED_INFORMATION : access;
}

// Answers the text's length in units without the NUL. If CopyText fails, it answers 0 and sets
// ERROR_INSUFFICIENT_BUFFER.
DWORD CopyOut(std::u16string_view text, LPWSTR buffer, DWORD size) {
  if (!Detail::CopyText(text, buffer, size)) {
    return FailWith<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  return static_cast<DWORD>(text.size());
}

}  // namespace

namespace Detail {

// Sets `error` on every path. The pseudo handle skips the access check. Any other handle must be a
// process object whose expanded access covers all of `needed`. A stored id that no longer finds a
// process gives ERROR_INVALID_HANDLE.
const ProcessEntry* ProcessOfHandle(MachineState& machine, HANDLE handle, ACCESS_MASK needed, DWORD& error) {
  if (handle == kCurrentProcess) {
    const ProcessEntry* self = CurrentProcessEntry(machine);
    error = self == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
    return self;
  }
  HandleEntry* entry = FindHandle(machine, handle);
  if (entry == nullptr || !std::holds_alternative<ProcessObject>(entry->object)) {
    error = ERROR_INVALID_HANDLE;
    return nullptr;
  }
  // Example: a handle holding 0x400 expands to 0x1400, so it passes a check for 0x1000. A check
  // for 0x410 fails, because the memory-read bit is missing.
  if ((Expanded(entry->access) & needed) != needed) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  const ProcessEntry* process = FindProcess(machine, std::get<ProcessObject>(entry->object).id);
  error = process == nullptr ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
  return process;
}

AddressSpace BuildAddressSpace(const MachineState& machine, const ProcessEntry& process) {
  AddressSpace space;
  const bool bits64 = Is64BitMachine(ProcessMachine(machine, process));
  // Strings start at the base for the process's own width, so a 32-bit process's strings stay
  // below 4 GB in both of its layouts.
  uint64_t cursor = bits64 ? kStrings64 : kStrings32;
  std::u16string directory = process.currentDirectory;
  // An empty directory stays empty rather than becoming a lone backslash.
  if (!directory.empty() && !directory.ends_with(u'\\')) {
    directory += u'\\';  // the process keeps it with its trailing backslash
  }
  PlacedStrings strings;
  strings.currentDirectory = PlaceString(space, cursor, directory);
  strings.imagePath = PlaceString(space, cursor, process.imagePath);
  strings.commandLine = PlaceString(space, cursor, process.commandLine);
  if (process.environment) {
    std::vector<BYTE> block;
    // Each variable is written in UTF-16 with its own NUL, then one more NUL ends the block; an
    // empty list gives just those two bytes.
    for (const auto& variable : *process.environment) {
      std::vector<BYTE> bytes = Utf16Bytes(variable);
      block.insert(block.end(), bytes.begin(), bytes.end());
      block.insert(block.end(), {0, 0});
    }
    block.insert(block.end(), {0, 0});
    // The size is in bytes and must be taken before the block is moved into Place.
    strings.environmentSize = block.size();
    strings.environment = Place(space, cursor, std::move(block));
  }
  // A 64-bit process gets only peb64. A 32-bit process gets peb32 and, on a 64-bit machine, also a
  // WOW64 peb64 pointing at the same strings.
  if (bits64) {
    space.peb64 = PlaceStructures(space, kLayout64, strings);
  } else {
    space.peb32 = PlaceStructures(space, kLayout32, strings);
    if (Is64BitMachine(machine.model.nativeMachine)) {
      space.peb64 = PlaceStructures(space, kLayoutWow64, strings);
    }
  }
  return space;
}

}  // namespace Detail

HANDLE GetCurrentProcess() { return kCurrentProcess; }

HANDLE GetCurrentThread() { return kCurrentThread; }

// Fixed while a machine is installed: read without the machine lock.
DWORD GetCurrentProcessId() { return Detail::InstalledCurrentProcessId(); }

// Id 0 and unknown ids fail before any access check. The inherit flag is not used.
HANDLE OpenProcess(ACCESS_MASK desiredAccess, BOOL /*inheritHandle*/, DWORD processId) {
  Detail::MachineLock machine;
  const ProcessEntry* process = processId == 0 ? nullptr : Detail::FindProcess(*machine, processId);
  if (process == nullptr || process->exitCode) {  // an ended process with no handle left is gone
    return FailWith<HANDLE>(ERROR_INVALID_PARAMETER, nullptr);
  }
  // The current process allows itself every right. Any other process allows its allowedAccess,
  // expanded so that a full query right also permits the limited one.
  const ACCESS_MASK allowed =
      process->id == machine->model.currentProcessId ? PROCESS_ALL_ACCESS : Expanded(process->allowedAccess);
  ACCESS_MASK granted = desiredAccess;
  // MAXIMUM_ALLOWED grants the whole allowance, whatever else is asked. Otherwise every requested
  // right, with the limited query implied by the full one, must be allowed, or nothing is granted.
  if ((desiredAccess & MAXIMUM_ALLOWED) != 0) {
    granted = allowed;
  } else if ((Expanded(desiredAccess) & ~allowed) != 0) {
    return FailWith<HANDLE>(ERROR_ACCESS_DENIED, nullptr);
  }
  // The handle stores the granted rights and the process id, so every later call looks the process
  // up again.
  return Detail::AddHandle(*machine, Detail::HandleEntry{granted, Detail::ProcessObject{process->id}});
}

// Only the creation time comes from the process. Exit, kernel and user times are always zero, and
// any of the four outputs may be null.
BOOL GetProcessTimes(HANDLE process, FILETIME* creationTime, FILETIME* exitTime, FILETIME* kernelTime,
                     FILETIME* userTime) {
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  for (FILETIME* zero : {exitTime, kernelTime, userTime}) {
    if (zero != nullptr) {
      *zero = FILETIME{0, 0};
    }
  }
  if (creationTime != nullptr) {
    *creationTime = Detail::ToFileTime(entry->creationTime);
  }
  return 1;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR exeName, DWORD* size) {
  // Checked before taking the lock, since `size` is both the buffer size and an output.
  if (size == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  if (entry->imagePath.empty()) {
    return FailWith<BOOL>(ERROR_GEN_FAILURE, 0);
  }
  // PROCESS_NAME_NATIVE converts the path through DevicePathOf, so its length can differ from the
  // Win32 form.
  const std::u16string name =
      (flags & PROCESS_NAME_NATIVE) != 0 ? Detail::DevicePathOf(*machine, entry->imagePath) : entry->imagePath;
  // On failure *size is left unchanged.
  if (!Detail::CopyText(name, exeName, *size)) {
    return FailWith<BOOL>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  *size = static_cast<DWORD>(name.size());
  return 1;
}

DWORD GetModuleFileNameExW(HANDLE process, void* module, LPWSTR fileName, DWORD size) {
  Detail::MachineLock machine;
  // Only the main module is known, so any non-null module fails, before the handle is even
  // checked.
  if (module != nullptr) {
    return FailWith<DWORD>(ERROR_INVALID_HANDLE, 0);
  }
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry =
      Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, error);
  if (entry == nullptr) {
    return FailWith<DWORD>(error, 0);
  }
  if (entry->imagePath.empty()) {
    return FailWith<DWORD>(ERROR_GEN_FAILURE, 0);
  }
  if (fileName == nullptr || size == 0) {
    return FailWith<DWORD>(ERROR_INSUFFICIENT_BUFFER, 0);
  }
  // Copies at most size - 1 units and always terminates. Example: size 5 and a 9-unit path write 4
  // units plus NUL, answer 4 and set ERROR_INSUFFICIENT_BUFFER.
  const size_t copied = std::min<size_t>(entry->imagePath.size(), size - 1);
  std::memcpy(fileName, entry->imagePath.data(), copied * sizeof(char16_t));
  fileName[copied] = u'\0';
  if (copied < entry->imagePath.size()) {
    Detail::SetThreadLastError(ERROR_INSUFFICIENT_BUFFER);
  }
  return static_cast<DWORD>(copied);
}

DWORD GetProcessImageFileNameW(HANDLE process, LPWSTR imageFileName, DWORD size) {
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<DWORD>(error, 0);
  }
  if (entry->imagePath.empty()) {
    return FailWith<DWORD>(ERROR_GEN_FAILURE, 0);
  }
  return CopyOut(Detail::DevicePathOf(*machine, entry->imagePath), imageFileName, size);
}

BOOL EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
  if (processIds == nullptr || bytesReturned == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  // Counts whole DWORDs only. Example: 10 bytes hold 2 ids and report 8; ids past the last slot
  // are dropped, and the call still succeeds.
  const size_t count = std::min<size_t>(machine->model.processes.size(), bytes / sizeof(DWORD));
  for (size_t i = 0; i < count; ++i) {
    processIds[i] = machine->model.processes[i].id;
  }
  *bytesReturned = static_cast<DWORD>(count * sizeof(DWORD));
  return 1;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information, ULONG length,
                                   ULONG* returnLength) {
  // Both argument checks come before the lock and the handle check.
  if (informationClass != ProcessBasicInformation) {
    return STATUS_INVALID_INFO_CLASS;
  }
  if (length != sizeof(PROCESS_BASIC_INFORMATION) || information == nullptr) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    // Maps ProcessOfHandle's Win32 error back to an NTSTATUS; anything but access denied counts as
    // a bad handle.
    return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  }
  const AddressSpace* space = SpaceOf(*machine, entry->id);
  // A 32-bit caller gets peb32, which BuildAddressSpace never sets for a 64-bit process. A 64-bit
  // caller gets peb64, and a process with no space gets 0.
  const uint64_t peb = space == nullptr ? 0 : (CallerIs32Bit(*machine) ? space->peb32 : space->peb64);
  PROCESS_BASIC_INFORMATION basic{};
  // The exit status is always the running value, whatever the entry's exitCode.
  basic.ExitStatus = kStillActive;
  basic.PebBaseAddress = reinterpret_cast<PVOID>(static_cast<uintptr_t>(peb));
  basic.AffinityMask = 1;
  basic.BasePriority = kNormalPriority;
  basic.UniqueProcessId = entry->id;
  basic.InheritedFromUniqueProcessId = entry->parentId;
  std::memcpy(information, &basic, sizeof(basic));
  if (returnLength != nullptr) {
    *returnLength = sizeof(basic);
  }
  return STATUS_SUCCESS;
}

NTSTATUS NtWow64QueryInformationProcess64(HANDLE process, PROCESSINFOCLASS informationClass, PVOID information,
                                          ULONG length, ULONG* returnLength) {
  Detail::MachineLock machine;
  // The caller check comes first, so a caller that is not WOW64 gets STATUS_NOT_SUPPORTED even for
  // a bad class or buffer.
  if (!Detail::CurrentProcessIsWow64(*machine)) {
    return STATUS_NOT_SUPPORTED;
  }
  if (informationClass != ProcessBasicInformation) {
    return STATUS_INVALID_INFO_CLASS;
  }
  if (length != sizeof(PROCESS_BASIC_INFORMATION64) || information == nullptr) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  }
  const AddressSpace* space = SpaceOf(*machine, entry->id);
  PROCESS_BASIC_INFORMATION64 basic{};
  basic.ExitStatus = kStillActive;
  // Always peb64: the WOW64 copy for a 32-bit process on a 64-bit machine, the native one for a
  // 64-bit process.
  basic.PebBaseAddress = space == nullptr ? 0 : space->peb64;
  basic.AffinityMask = 1;
  basic.BasePriority = kNormalPriority;
  basic.UniqueProcessId = entry->id;
  basic.InheritedFromUniqueProcessId = entry->parentId;
  std::memcpy(information, &basic, sizeof(basic));
  if (returnLength != nullptr) {
    *returnLength = sizeof(basic);
  }
  return STATUS_SUCCESS;
}

NTSTATUS NtWow64ReadVirtualMemory64(HANDLE process, ULONG64 baseAddress, PVOID buffer, ULONG64 size,
                                    ULONG64* bytesRead) {
  // Zeroed before any check, so every early failure reports nothing read.
  if (bytesRead != nullptr) {
    *bytesRead = 0;
  }
  Detail::MachineLock machine;
  if (!Detail::CurrentProcessIsWow64(*machine)) {
    return STATUS_NOT_SUPPORTED;
  }
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_VM_READ, error);
  if (entry == nullptr) {
    return error == ERROR_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_HANDLE;
  }
  const AddressSpace* space = SpaceOf(*machine, entry->id);
  uint64_t copied = 0;
  // Unlike ReadProcessMemory, this read has no 4 GB bound. A missing space or a null buffer gives
  // a partial copy with nothing copied.
  const bool whole = space != nullptr && buffer != nullptr && ReadMemory(*space, baseAddress, buffer, size, copied);
  if (bytesRead != nullptr) {
    *bytesRead = copied;
  }
  return whole ? STATUS_SUCCESS : STATUS_PARTIAL_COPY;
}

BOOL ReadProcessMemory(HANDLE process, LPCVOID baseAddress, LPVOID buffer, SIZE_T size, SIZE_T* bytesRead) {
  if (bytesRead != nullptr) {
    *bytesRead = 0;
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_VM_READ, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(baseAddress));
  // Written as a subtraction so that address + size cannot wrap. Example: address 0xFFFFF000 with
  // size 0x2000 leaves only 0x1000 below 4 GB, so the read fails.
  if (CallerIs32Bit(*machine) && (address >= kFourGigabytes || size > kFourGigabytes - address)) {
    return FailWith<BOOL>(ERROR_NOACCESS, 0);  // beyond what a 32-bit pointer reaches
  }
  const AddressSpace* space = SpaceOf(*machine, entry->id);
  uint64_t copied = 0;
  const bool whole = space != nullptr && buffer != nullptr && ReadMemory(*space, address, buffer, size, copied);
  if (bytesRead != nullptr) {
    *bytesRead = static_cast<SIZE_T>(copied);
  }
  // A read that starts inside a region but runs past it still reports the bytes it copied.
  return whole ? 1 : FailWith<BOOL>(ERROR_PARTIAL_COPY, 0);
}

BOOL IsWow64Process(HANDLE process, BOOL* wow64Process) {
  if (wow64Process == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  *wow64Process = IsWow64Guest(*machine, *entry) ? 1 : 0;
  return 1;
}

BOOL IsWow64Process2(HANDLE process, USHORT* processMachine, USHORT* nativeMachine) {
  if (processMachine == nullptr) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  *processMachine =
      IsWow64Guest(*machine, *entry) ? Detail::ProcessMachine(*machine, *entry) : IMAGE_FILE_MACHINE_UNKNOWN;
  if (nativeMachine != nullptr) {
    *nativeMachine = machine->model.nativeMachine;
  }
  return 1;
}

BOOL GetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS informationClass, LPVOID information, DWORD size) {
  // Only the machine-type class with the exact structure size is served. Unlike IsWow64Process2,
  // this call reports the process's machine even when it runs natively.
  if (informationClass != ProcessMachineTypeInfo || information == nullptr ||
      size != sizeof(PROCESS_MACHINE_INFORMATION)) {
    return FailWith<BOOL>(ERROR_INVALID_PARAMETER, 0);
  }
  Detail::MachineLock machine;
  DWORD error = ERROR_SUCCESS;
  const ProcessEntry* entry = Detail::ProcessOfHandle(*machine, process, PROCESS_QUERY_LIMITED_INFORMATION, error);
  if (entry == nullptr) {
    return FailWith<BOOL>(error, 0);
  }
  PROCESS_MACHINE_INFORMATION answer{};
  answer.ProcessMachine = Detail::ProcessMachine(*machine, *entry);
  answer.MachineAttributes = kUserEnabledMachine;
  std::memcpy(information, &answer, sizeof(answer));
  return 1;
}

}  // namespace Vexo::Os
