/*
 * Reads facts of other processes, each call opening the process with query and memory-read access
 * for its own use. The image path comes from the host's process history when that qualifies,
 * otherwise from the process's own image name. The environment block and current directory come
 * from ProcessStructures. It picks the 32- or 64-bit layout from the process machine, finds the
 * PEB through basic information, takes the process-parameters pointer from it, and then reads
 * fields at that layout's offsets. The ntdll and kernel32 functions are looked up by name on first
 * use in already-loaded modules and kept until ResetProcessCallsForTesting.
 */
#include "controller/util/system/process_facts.h"

#include <cstdint>
#include <new>
#include <optional>
#include <vector>

#include "controller/util/system/machine_facts.h"
#include "controller/util/system/once_value.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/system/process_history_hooks.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

// Each of these resolves on its first Get; Get then returns null for good, until reset, if the
// module or export was missing.
RunTimeFunction<decltype(&Os::NtQueryInformationProcess)> g_ntQueryInformationProcess("ntdll",
                                                                                      "NtQueryInformationProcess");
RunTimeFunction<decltype(&Os::NtWow64QueryInformationProcess64)> g_ntWow64QueryInformationProcess64(
    "ntdll", "NtWow64QueryInformationProcess64");
RunTimeFunction<decltype(&Os::NtWow64ReadVirtualMemory64)> g_ntWow64ReadVirtualMemory64("ntdll",
                                                                                        "NtWow64ReadVirtualMemory64");
RunTimeFunction<decltype(&Os::QueryFullProcessImageNameW)> g_queryFullProcessImageNameW("kernel32",
                                                                                        "QueryFullProcessImageNameW");

// The System process has no image file, so it is answered by name before any lookup.
constexpr uint64_t kProcessFactsSystemProcessId = 4;
constexpr uint64_t kNoProcessId = 0xFFFFFFFF;
constexpr char16_t kSystemImage[] = u"SYSTEM";
// Written with C++ escapes, this is the four characters backslash, backslash, question mark,
// backslash.
constexpr std::u16string_view kProcessFactsExtendedLengthPrefix = u"\\\\?\\";

// Query information and read memory.
constexpr Os::ACCESS_MASK kProcessFactsReadAccess = Os::PROCESS_QUERY_INFORMATION | Os::PROCESS_VM_READ;

// Where the process structures keep what is read here, per layout.
struct StructureLayout {
  size_t pebSize;
  size_t parametersInPeb;  // pointer to the process parameters
  size_t pointerSize;
  size_t parametersHeadSize;      // bytes read for the current directory
  size_t currentDirectoryLength;  // 16-bit byte length of the DOS path
  size_t currentDirectoryBuffer;  // pointer to its units
  size_t environment;             // pointer to the environment block
  size_t environmentSize;         // its size in bytes
};
// Each head read covers the fields taken from it. For 32-bit, 0x28 + 4 = 44 bytes fit in 72. For
// 64-bit, 0x40 + 8 = 72 fit in 128. The parameters pointer, at 0x10 + 4 and 0x20 + 8, lies within
// the PEB sizes.
constexpr StructureLayout kLayout32{472, 0x10, 4, 72, 0x24, 0x28, 0x48, 0x290};
constexpr StructureLayout kLayout64{708, 0x20, 8, 128, 0x38, 0x40, 0x80, 0x3F0};

// Builds the value byte by byte, whatever the host's byte order. Count is at most 8; the callers
// pass 2, 4 or 8.
uint64_t LoadLittleEndian(const uint8_t* bytes, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) {
    value |= uint64_t{bytes[i]} << (8 * i);
  }
  return value;
}

// Closes a process handle when it goes.
class ProcessHandle {
 public:
  // The id is narrowed to a DWORD. A failed open leaves the handle null, which every caller checks
  // before use.
  explicit ProcessHandle(uint64_t processId)
      : m_handle(Os::OpenProcess(kProcessFactsReadAccess, 0, static_cast<Os::DWORD>(processId))) {}
  ~ProcessHandle() {
    if (m_handle != nullptr) {
      Os::CloseHandle(m_handle);
    }
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  Os::HANDLE Get() const { return m_handle; }

 private:
  Os::HANDLE m_handle;
};

// The process parameters of a process, and how to read its memory.
class ProcessStructures {
 public:
  // An unknown machine, or one equal to the host target, means the process runs natively, so the
  // native machine decides. Only AMD64 and ARM64 select the 64-bit layout.
  explicit ProcessStructures(Os::HANDLE process) : m_process(process) {
    uint16_t machine = GetProcessMachine(process);
    if (machine == Os::IMAGE_FILE_MACHINE_UNKNOWN || machine == Os::IMAGE_FILE_MACHINE_TARGET_HOST) {
      machine = GetNativeMachine();
    }
    m_sixtyFour = machine == Os::IMAGE_FILE_MACHINE_AMD64 || machine == Os::IMAGE_FILE_MACHINE_ARM64;
  }

  const StructureLayout& Layout() const { return m_sixtyFour ? kLayout64 : kLayout32; }

  // The 64-bit layout always reads through the WOW64 call with a full 64-bit address. The 32-bit
  // path refuses any address or size that does not fit this build's pointer and size types.
  bool Read(uint64_t address, void* buffer, uint64_t size) const {
    if (m_sixtyFour) {
      return ReadProcessMemory64(m_process, address, buffer, size);
    }
    if (address > UINTPTR_MAX || size > SIZE_MAX) {
      return false;
    }
    Os::SIZE_T read = 0;
    return Os::ReadProcessMemory(m_process, reinterpret_cast<Os::LPCVOID>(static_cast<uintptr_t>(address)), buffer,
                                 static_cast<Os::SIZE_T>(size), &read) != 0;
  }

  // A pointer-sized value at the address.
  std::optional<uint64_t> ReadPointer(uint64_t address) const {
    // Eight zeroed bytes hold either pointer size; with 4-byte pointers only the first four are
    // read and assembled.
    uint8_t bytes[8] = {};
    if (!Read(address, bytes, Layout().pointerSize)) {
      return std::nullopt;
    }
    return LoadLittleEndian(bytes, Layout().pointerSize);
  }

  // The address of the process parameters, read from the PEB.
  std::optional<uint64_t> ParametersAddress() const {
    // The basic-information layout must match the target, so the 64-bit query is used for 64-bit
    // processes.
    uint64_t peb = 0;
    if (m_sixtyFour) {
      Os::PROCESS_BASIC_INFORMATION64 basic{};
      if (QueryProcessBasicInformation64(m_process, basic) != Os::STATUS_SUCCESS) {
        return std::nullopt;
      }
      peb = basic.PebBaseAddress;
    } else {
      Os::PROCESS_BASIC_INFORMATION basic{};
      if (QueryProcessBasicInformation(m_process, basic) != Os::STATUS_SUCCESS) {
        return std::nullopt;
      }
      peb = reinterpret_cast<uintptr_t>(basic.PebBaseAddress);
    }
    if (peb == 0) {
      return std::nullopt;
    }
    // The whole PEB block is read, and the parameters pointer is taken from within it.
    std::vector<uint8_t> block(Layout().pebSize);
    if (!Read(peb, block.data(), block.size())) {
      return std::nullopt;
    }
    return LoadLittleEndian(block.data() + Layout().parametersInPeb, Layout().pointerSize);
  }

 private:
  Os::HANDLE m_process;
  bool m_sixtyFour = false;
};

// Joins the high and low halves into one 64-bit count, so creation times compare against `time` as
// plain numbers.
uint64_t ToUint64(const Os::FILETIME& time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; }

// The image name the process itself gives, in extended-length form; empty
// when the process is newer than `time` or cannot be asked.
std::u16string ImagePathFromProcess(uint64_t processId, uint64_t time) {
  const ProcessHandle process(processId);
  if (process.Get() == nullptr) {
    return {};
  }
  // A time of 0 skips the check. If GetProcessTimes fails, the name is still read.
  if (time != 0) {
    Os::FILETIME created{};
    Os::FILETIME exited{};
    Os::FILETIME kernel{};
    Os::FILETIME user{};
    if (Os::GetProcessTimes(process.Get(), &created, &exited, &kernel, &user) != 0 && ToUint64(created) > time) {
      return {};  // the id was reused by a newer process
    }
  }
  char16_t buffer[Os::MAX_PATH] = {};
  std::u16string name;
  if (const auto query = g_queryFullProcessImageNameW.Get()) {
    Os::DWORD size = Os::MAX_PATH;
    // On success, size holds the units written without the NUL; a name that fills the buffer is
    // refused.
    if (query(process.Get(), 0, buffer, &size) != 0 && size < Os::MAX_PATH) {
      name.assign(buffer, size);
    }
  }
  // Falls back when the kernel32 function is missing or its answer was refused.
  if (name.empty()) {
    const Os::DWORD length = Os::GetModuleFileNameExW(process.Get(), nullptr, buffer, Os::MAX_PATH);
    if (length != 0 && length < Os::MAX_PATH) {
      name.assign(buffer, length);
    }
  }
  if (name.empty()) {
    return {};
  }
  // A UNC path (or one already extended) takes the form "\\?\UNC\..." or
  // keeps its own; any other gets "\\?\" in front.
  return name.starts_with(u"\\\\") ? ToExtendedLengthPath(name)
                                   : std::u16string(kProcessFactsExtendedLengthPrefix) + name;
}

}  // namespace

std::u16string GetProcessImagePathByPid(IVexoInterface* serviceProvider, uint64_t processId, uint64_t time) {
  // The System id is answered before the 0 and 0xFFFFFFFF check, and before any lookup.
  if (processId == kProcessFactsSystemProcessId) {
    return kSystemImage;
  }
  if (processId == 0 || processId == kNoProcessId) {
    return {};
  }
  std::u16string path;
  if (serviceProvider != nullptr) {
    HistoryProcessFacts facts;
    // A history record counts only if its process started strictly before `time`; a later start
    // means the id was reused.
    if (ProcessHistory().FindProcess(serviceProvider, static_cast<uint32_t>(processId), facts) &&
        (time == 0 || facts.startTime < time)) {
      path = facts.imagePath;
    }
  }
  // Reached with no provider, no record, a record that is too new, or an empty recorded path.
  if (path.empty()) {
    path = ImagePathFromProcess(processId, time);
  }
  return path;
}

char16_t* ReadProcessEnvironmentBlock(uint64_t processId) {
  const ProcessHandle process(processId);
  if (process.Get() == nullptr) {
    return nullptr;
  }
  const ProcessStructures structures(process.Get());
  const std::optional<uint64_t> parameters = structures.ParametersAddress();
  if (!parameters) {
    return nullptr;
  }
  const std::optional<uint64_t> environment = structures.ReadPointer(*parameters + structures.Layout().environment);
  const std::optional<uint64_t> size = structures.ReadPointer(*parameters + structures.Layout().environmentSize);
  // A zero pointer or size means no environment. A size over the cap is refused before it can size
  // the allocation.
  if (!environment || !size || *environment == 0 || *size == 0 || *size > kMostEnvironmentBlockBytes) {
    return nullptr;
  }
  // Rounds up to whole units: a size of 7 becomes 8. The allocation is 12 bytes, the read fills 8,
  // and the last 4 stay zero, which gives two NUL units.
  const uint64_t evenSize = (*size + 1) & ~uint64_t{1};
  // Zero-filled with four bytes to spare: the block always ends with two NULs.
  void* block = Pcalloc(static_cast<size_t>(evenSize) + 4, 1);
  // Allocation failure throws, as the cursor code does, so a null result always means the process
  // could not be read.
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  // The block is given back here, since the caller gets nothing to free.
  if (!structures.Read(*environment, block, evenSize)) {
    Pfree(block);
    return nullptr;
  }
  return static_cast<char16_t*>(block);
}

std::u16string LookupVariableInBlock(const char16_t* block, std::u16string_view variable) {
  if (block == nullptr) {
    return {};
  }
  // Each entry's length is its run to the next NUL; the empty entry after the last one ends the
  // walk.
  for (const char16_t* entry = block; *entry != u'\0';) {
    const std::u16string_view text(entry);
    const size_t equals = text.find(u'=');
    // For "%PATH%" (6 units) and "PATH=x", equals is 4 and 4 + 2 = 6. Then "PATH" is compared to
    // the text before '='. The comparison is case-sensitive.
    if (equals != std::u16string_view::npos && variable.size() == equals + 2 && variable.front() == u'%' &&
        variable.back() == u'%' && variable.substr(1, equals) == text.substr(0, equals)) {
      return std::u16string(text.substr(equals + 1));
    }
    entry += text.size() + 1;
  }
  return {};
}

std::u16string ReadProcessCurrentDirectory(uint64_t processId) {
  const ProcessHandle process(processId);
  if (process.Get() == nullptr) {
    return {};
  }
  const ProcessStructures structures(process.Get());
  const StructureLayout& layout = structures.Layout();
  const std::optional<uint64_t> parameters = structures.ParametersAddress();
  if (!parameters) {
    return {};
  }
  // One read of the head covers both the length and the buffer pointer.
  std::vector<uint8_t> head(layout.parametersHeadSize);
  if (!structures.Read(*parameters, head.data(), head.size())) {
    return {};
  }
  // The length is a 16-bit byte count, so at most 65535 bytes are read.
  const auto length = static_cast<size_t>(LoadLittleEndian(head.data() + layout.currentDirectoryLength, 2));
  const uint64_t address = LoadLittleEndian(head.data() + layout.currentDirectoryBuffer, layout.pointerSize);
  if (length == 0 || address == 0) {
    return {};
  }
  // The two spare zero bytes end the loop even when the path fills its length. With an odd length,
  // the last byte pairs with a zero.
  std::vector<uint8_t> bytes(length + sizeof(char16_t), 0);  // its byte length plus 2, NUL-terminated
  if (!structures.Read(address, bytes.data(), length)) {
    return {};
  }
  std::u16string text;
  // The loop stops at the first NUL unit or at the end of the bytes.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto unit = static_cast<char16_t>(LoadLittleEndian(bytes.data() + i, 2));
    if (unit == u'\0') {
      break;
    }
    text += unit;
  }
  return text;
}

Os::NTSTATUS QueryProcessBasicInformation(Os::HANDLE process, Os::PROCESS_BASIC_INFORMATION& information) {
  const auto query = g_ntQueryInformationProcess.Get();
  if (query == nullptr) {
    return kMissingProcessFunctionError;
  }
  Os::ULONG returned = 0;
  // Only the status is returned; the returned length is not used.
  return query(process, Os::ProcessBasicInformation, &information, sizeof(information), &returned);
}

Os::NTSTATUS QueryProcessBasicInformation64(Os::HANDLE process, Os::PROCESS_BASIC_INFORMATION64& information) {
  const auto query = g_ntWow64QueryInformationProcess64.Get();
  if (query == nullptr) {
    return kMissingProcessFunctionError;
  }
  Os::ULONG returned = 0;
  return query(process, Os::ProcessBasicInformation, &information, sizeof(information), &returned);
}

bool ReadProcessMemory64(Os::HANDLE process, uint64_t address, void* buffer, uint64_t size) {
  const auto read = g_ntWow64ReadVirtualMemory64.Get();
  if (read == nullptr) {
    return false;
  }
  Os::ULONG64 copied = 0;
  // Success is only STATUS_SUCCESS; the copied count is not checked.
  return read(process, address, buffer, size, &copied) == Os::STATUS_SUCCESS;
}

void ResetProcessCallsForTesting() {
  g_ntQueryInformationProcess.ResetForTesting();
  g_ntWow64QueryInformationProcess64.ResetForTesting();
  g_ntWow64ReadVirtualMemory64.ResetForTesting();
  g_queryFullProcessImageNameW.ResetForTesting();
}

}  // namespace Vexo::Controller
