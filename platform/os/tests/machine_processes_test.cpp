/*
 * Tests the simulated machine's view of processes. Staged processes carry a bitness, an
 * environment, a current directory and access limits, and are read back three ways: through
 * process memory in both the 32-bit and WOW64 layouts, through the architecture queries, and
 * through the image name, time, id and enumeration calls. WithProcesses builds the shared machine.
 * ReadThirtyTwoBit and ReadSixtyFourBit follow the PEB to the parameters and then to the directory
 * and environment at fixed offsets, and gather what they find in ReadFacts. The first test
 * compares that against Block's byte encoding of the expected variables. Each test installs its
 * own machine and holds it in a local for the rest of its body.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/machine.h"
#include "platform/os/modules.h"
#include "platform/os/processes.h"
#include "platform/os/tests/machine_test_support.h"

namespace Vexo::Os {
namespace {

// kSixtyFourBit's parent is kThirtyTwoBit, which InheritedFromUniqueProcessId later reports.
constexpr DWORD kThirtyTwoBit = 3000;
constexpr DWORD kSixtyFourBit = 3001;
constexpr DWORD kWithoutEnvironment = 3002;
constexpr DWORD kProtected = 3003;
// A FILETIME count, compared whole against the two halves GetProcessTimes returns.
constexpr uint64_t kStarted = 133500000000000000;

// kWithoutEnvironment has no environment and no directory. kProtected allows only limited query,
// and kThirtyTwoBit's parent is the current process, 1000.
SimMachineBuilder WithProcesses() {
  SimMachineBuilder builder;
  builder
      .Process({.id = kThirtyTwoBit,
                .parentId = 1000,
                .imagePath = u"C:\\Program Files (x86)\\App\\app.exe",
                .commandLine = u"app.exe /run",
                .environment = std::vector<std::u16string>{u"A=1", u"PATH=C:\\Windows"},
                .currentDirectory = u"C:\\Work",
                .creationTime = kStarted,
                .machine = IMAGE_FILE_MACHINE_I386})
      .Process({.id = kSixtyFourBit,
                .parentId = kThirtyTwoBit,
                .imagePath = u"C:\\Windows\\System32\\cmd.exe",
                .environment = std::vector<std::u16string>{u"COMSPEC=C:\\Windows\\System32\\cmd.exe"},
                .currentDirectory = u"D:\\Deep\\Folder\\",
                .machine = IMAGE_FILE_MACHINE_AMD64})
      .Process({.id = kWithoutEnvironment, .imagePath = u"C:\\bare.exe", .machine = IMAGE_FILE_MACHINE_I386})
      .Process({.id = kProtected,
                .imagePath = u"C:\\Windows\\System32\\guarded.exe",
                .allowedAccess = PROCESS_QUERY_LIMITED_INFORMATION})
      .Drive(u'D', DRIVE_FIXED);
  return builder;
}

// Copies an unaligned value out of a byte offset; the offset plus the value's size must lie within
// bytes.
template <typename Value>
Value At(const std::vector<BYTE>& bytes, size_t offset) {
  Value value;
  std::memcpy(&value, bytes.data() + offset, sizeof(value));
  return value;
}

// What a 32-bit process reads of another 32-bit process, with the layout the
// controllers use: PEB (472 bytes), parameters at 0x10, the current directory
// at 0x24/0x28, the environment at 0x48 and its size at 0x290.
struct ReadFacts {
  // Only ReadSixtyFourBit sets this.
  uint64_t peb = 0;
  std::u16string currentDirectory;
  std::vector<BYTE> environment;
  // Zero when the process has no environment block.
  uint64_t environmentPointer = 0;
};

// The parameter pointer at 0x10 is 32-bit and is widened through uintptr_t before use as an
// address.
ReadFacts ReadThirtyTwoBit(HANDLE process) {
  ReadFacts facts;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG length = 0;
  EXPECT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), &length),
            STATUS_SUCCESS);
  std::vector<BYTE> peb(472);
  SIZE_T got = 0;
  EXPECT_NE(ReadProcessMemory(process, basic.PebBaseAddress, peb.data(), peb.size(), &got), 0);
  const auto parametersAddress = At<uint32_t>(peb, 0x10);
  // 0x294 is 0x290 plus 4, just enough to include the environment size field.
  std::vector<BYTE> parameters(0x294);
  EXPECT_NE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t{parametersAddress}), parameters.data(),
                              parameters.size(), &got),
            0);
  const auto directoryLength = At<uint16_t>(parameters, 0x24);
  const auto directoryAddress = At<uint32_t>(parameters, 0x28);
  // The length is in bytes, so halving it gives units; "C:\Work\" is 8 units and 16 bytes.
  facts.currentDirectory.resize(directoryLength / 2);
  EXPECT_NE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t{directoryAddress}),
                              facts.currentDirectory.data(), directoryLength, &got),
            0);
  facts.environmentPointer = At<uint32_t>(parameters, 0x48);
  const auto environmentSize = At<uint32_t>(parameters, 0x290);
  facts.environment.resize(environmentSize);
  // With a zero pointer the read is skipped; the environment keeps the size read at 0x290, which
  // is 0 for kWithoutEnvironment.
  if (facts.environmentPointer != 0) {
    EXPECT_NE(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t{facts.environmentPointer}),
                                facts.environment.data(), environmentSize, &got),
              0);
  }
  return facts;
}

// The same through the WOW64 calls, bound by name as the controllers bind
// them: PEB (708 bytes), parameters at 0x20, the current directory at
// 0x38/0x40, the environment at 0x80 and its size at 0x3F0.
ReadFacts ReadSixtyFourBit(HANDLE process) {
  // Both are looked up in the already loaded ntdll; decltype keeps their declared signatures.
  auto* query = reinterpret_cast<decltype(&NtWow64QueryInformationProcess64)>(
      GetProcAddress(GetModuleHandleA("ntdll"), "NtWow64QueryInformationProcess64"));
  auto* read = reinterpret_cast<decltype(&NtWow64ReadVirtualMemory64)>(GetProcAddress(GetModuleHandleA("ntdll"),
                                                                                      "NtWow64ReadVirtualMemory64"));
  ReadFacts facts;
  // If either is missing, a non-fatal failure is recorded and empty facts are returned, so the
  // caller's comparisons fail instead of calling null.
  if (query == nullptr || read == nullptr) {
    ADD_FAILURE() << "the WOW64 calls are missing";
    return facts;
  }
  PROCESS_BASIC_INFORMATION64 basic{};
  // The 64-bit structure holds a PEB address that can exceed 32 bits.
  EXPECT_EQ(query(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr), STATUS_SUCCESS);
  facts.peb = basic.PebBaseAddress;
  std::vector<BYTE> peb(708);
  ULONG64 got = 0;
  EXPECT_EQ(read(process, basic.PebBaseAddress, peb.data(), peb.size(), &got), STATUS_SUCCESS);
  // 0x3F8 is 0x3F0 plus 8, covering the 8-byte environment size.
  std::vector<BYTE> parameters(0x3F8);
  EXPECT_EQ(read(process, At<uint64_t>(peb, 0x20), parameters.data(), parameters.size(), &got), STATUS_SUCCESS);
  const auto directoryLength = At<uint16_t>(parameters, 0x38);
  facts.currentDirectory.resize(directoryLength / 2);
  EXPECT_EQ(read(process, At<uint64_t>(parameters, 0x40), facts.currentDirectory.data(), directoryLength, &got),
            STATUS_SUCCESS);
  facts.environmentPointer = At<uint64_t>(parameters, 0x80);
  facts.environment.resize(At<uint64_t>(parameters, 0x3F0));
  EXPECT_EQ(read(process, facts.environmentPointer, facts.environment.data(), facts.environment.size(), &got),
            STATUS_SUCCESS);
  return facts;
}

// Each variable becomes little-endian UTF-16 plus a NUL unit, and one more NUL unit ends the
// block; {"A=1"} gives 41 00 3D 00 31 00 00 00 00 00.
std::vector<BYTE> Block(std::initializer_list<std::u16string_view> variables) {
  std::vector<BYTE> bytes;
  for (auto variable : variables) {
    for (char16_t unit : variable) {
      bytes.push_back(static_cast<BYTE>(unit & 0xFF));
      bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

TEST(MachineProcessesTest, OtherProcessesMemoryHoldsTheirParameters) {
  auto machine = WithProcesses().Install();
  constexpr ACCESS_MASK kQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;

  HANDLE process = OpenProcess(kQueryAndRead, 0, kThirtyTwoBit);
  ASSERT_NE(process, nullptr);
  ReadFacts facts = ReadThirtyTwoBit(process);
  EXPECT_EQ(facts.currentDirectory, u"C:\\Work\\");  // kept with its trailing backslash
  EXPECT_EQ(facts.environment, Block({u"A=1", u"PATH=C:\\Windows"}));
  // The environment ends where its size says: one byte more is not there.
  std::vector<BYTE> beyond(facts.environment.size() + 1);
  SIZE_T got = 0;
  // The read fails with ERROR_PARTIAL_COPY, yet got still counts the bytes that were there.
  EXPECT_EQ(ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t{facts.environmentPointer}), beyond.data(),
                              beyond.size(), &got),
            0);
  EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
  EXPECT_EQ(got, facts.environment.size());
  // A 32-bit process under WOW64 has the 64-bit structures too.
  EXPECT_EQ(ReadSixtyFourBit(process).currentDirectory, u"C:\\Work\\");
  CloseHandle(process);

  process = OpenProcess(kQueryAndRead, 0, kSixtyFourBit);
  facts = ReadSixtyFourBit(process);
  // The 64-bit process's PEB lies above 4 GB, where only the WOW64 calls reach.
  EXPECT_GT(facts.peb, uint64_t{0xFFFFFFFF});
  EXPECT_EQ(facts.currentDirectory, u"D:\\Deep\\Folder\\");
  EXPECT_EQ(facts.environment, Block({u"COMSPEC=C:\\Windows\\System32\\cmd.exe"}));
  // A 32-bit caller learns no PEB of a 64-bit process and cannot reach above 4 GB.
  PROCESS_BASIC_INFORMATION basic{};
  ASSERT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr),
            STATUS_SUCCESS);
  // The PEB address is withheld, but the parent id is still reported.
  EXPECT_EQ(basic.PebBaseAddress, nullptr);
  EXPECT_EQ(basic.InheritedFromUniqueProcessId, kThirtyTwoBit);
  BYTE byte = 0;
  EXPECT_EQ(
      ReadProcessMemory(process, reinterpret_cast<LPCVOID>(uintptr_t{facts.environmentPointer}), &byte, 1, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  CloseHandle(process);

  process = OpenProcess(kQueryAndRead, 0, kWithoutEnvironment);
  facts = ReadThirtyTwoBit(process);
  // With no block, both the pointer and the size are zero.
  EXPECT_EQ(facts.environmentPointer, 0u);
  EXPECT_TRUE(facts.environment.empty());
  CloseHandle(process);

  // Reading needs PROCESS_VM_READ.
  process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, kThirtyTwoBit);
  ASSERT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic), nullptr),
            STATUS_SUCCESS);
  // Limited query access lets the query succeed but refuses the memory read.
  EXPECT_EQ(ReadProcessMemory(process, basic.PebBaseAddress, &byte, 1, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A buffer one byte short is refused outright.
  EXPECT_EQ(NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof(basic) - 1, nullptr),
            STATUS_INFO_LENGTH_MISMATCH);
  CloseHandle(process);
}

// Each row stages a native machine and the current process's image machine. IsWow64Process2 names
// the image machine only under WOW64 (x86 on x64, ARM32 on ARM64) and UNKNOWN otherwise, including
// x64 on ARM64. GetProcessInformation reports the image machine in every row.
TEST(MachineProcessesTest, ArchitectureAnswersFollowMachineAndImage) {
  struct Case {
    WORD native;
    WORD image;
    USHORT wow64Machine;  // IsWow64Process2's process machine
    BOOL wow64;
    USHORT codeMachine;  // GetProcessInformation's
  };
  const Case cases[] = {
      {IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, 1, IMAGE_FILE_MACHINE_I386},
      {IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_UNKNOWN, 0, IMAGE_FILE_MACHINE_AMD64},
      {IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_UNKNOWN, 0, IMAGE_FILE_MACHINE_AMD64},
      {IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARMNT, IMAGE_FILE_MACHINE_ARMNT, 1, IMAGE_FILE_MACHINE_ARMNT},
      {IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_ARM64, IMAGE_FILE_MACHINE_UNKNOWN, 0, IMAGE_FILE_MACHINE_ARM64},
      {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_UNKNOWN, 0, IMAGE_FILE_MACHINE_I386},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.native << "/" << c.image);
    // A fresh machine per row, so each row sees only its own native machine and image.
    auto machine = SimMachineBuilder()
                       .NativeMachine(c.native)
                       .Process({.id = 1000, .imagePath = u"C:\\self.exe", .machine = c.image})
                       .Install();
    // The starting values, 0xFFFF here and 2 for the BOOL below, differ from every expected
    // answer, so an output left unwritten fails.
    USHORT processMachine = 0xFFFF;
    USHORT nativeMachine = 0;
    ASSERT_NE(IsWow64Process2(GetCurrentProcess(), &processMachine, &nativeMachine), 0);
    EXPECT_EQ(processMachine, c.wow64Machine);
    EXPECT_EQ(nativeMachine, c.native);
    BOOL wow64 = 2;
    ASSERT_NE(IsWow64Process(GetCurrentProcess(), &wow64), 0);
    EXPECT_EQ(wow64, c.wow64);
    PROCESS_MACHINE_INFORMATION information{};
    ASSERT_NE(GetProcessInformation(GetCurrentProcess(), ProcessMachineTypeInfo, &information, sizeof(information)), 0);
    EXPECT_EQ(information.ProcessMachine, c.codeMachine);
  }
}

TEST(MachineProcessesTest, ProcessesAnswerTheirImagesTimesAndIds) {
  auto machine = WithProcesses().Install();
  // The current process is 1000 even though WithProcesses does not stage it.
  EXPECT_EQ(GetCurrentProcessId(), 1000u);

  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, kThirtyTwoBit);
  ASSERT_NE(process, nullptr);
  char16_t name[260];
  DWORD size = 260;
  ASSERT_NE(QueryFullProcessImageNameW(process, 0, name, &size), 0);
  EXPECT_EQ(std::u16string(name), u"C:\\Program Files (x86)\\App\\app.exe");
  // The size returned excludes the NUL: "C:\" is 3 units, "Program Files (x86)" brings it to 22,
  // and "\App\app.exe" to 34.
  EXPECT_EQ(size, 34u);
  size = 260;
  // PROCESS_NAME_NATIVE replaces the drive letter with the volume's device path.
  ASSERT_NE(QueryFullProcessImageNameW(process, PROCESS_NAME_NATIVE, name, &size), 0);
  EXPECT_EQ(std::u16string(name), u"\\Device\\HarddiskVolume1\\Program Files (x86)\\App\\app.exe");
  // Ten units is too small for the 35 the path needs with its NUL.
  size = 10;
  EXPECT_EQ(QueryFullProcessImageNameW(process, 0, name, &size), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // 55 is the 23 units of "\Device\HarddiskVolume1" plus the 32 of the path after "C:".
  EXPECT_EQ(GetProcessImageFileNameW(process, name, 260), 55u);
  EXPECT_EQ(std::u16string(name), u"\\Device\\HarddiskVolume1\\Program Files (x86)\\App\\app.exe");
  EXPECT_EQ(GetModuleFileNameExW(process, nullptr, name, 260), 0u);  // needs query and read access
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  FILETIME created{};
  FILETIME unused{};
  ASSERT_NE(GetProcessTimes(process, &created, &unused, &unused, &unused), 0);
  // The two halves are rejoined into the 64-bit count staged as kStarted.
  EXPECT_EQ((uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime, kStarted);
  CloseHandle(process);

  process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, 0, kSixtyFourBit);
  // Returns the path's length of 27 units without the NUL.
  EXPECT_EQ(GetModuleFileNameExW(process, nullptr, name, 260), 27u);
  EXPECT_EQ(std::u16string(name), u"C:\\Windows\\System32\\cmd.exe");
  CloseHandle(process);

  // A protected process opens only for limited query.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, 0, kProtected), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, kProtected);
  EXPECT_NE(process, nullptr);
  CloseHandle(process);
  // Both id 0 and an unstaged id are refused with ERROR_INVALID_PARAMETER.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, 9999), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  DWORD ids[16];
  DWORD bytes = 0;
  // Ids 0 and 4 come first, then the staged processes in order, then the current process, 1000.
  ASSERT_NE(EnumProcesses(ids, sizeof(ids), &bytes), 0);
  EXPECT_EQ(std::vector<DWORD>(ids, ids + bytes / sizeof(DWORD)),
            (std::vector<DWORD>{0, 4, kThirtyTwoBit, kSixtyFourBit, kWithoutEnvironment, kProtected, 1000}));
  // A buffer for two ids still succeeds, and bytes counts only the ids that fit.
  ASSERT_NE(EnumProcesses(ids, 2 * sizeof(DWORD), &bytes), 0);
  EXPECT_EQ(bytes, 2 * sizeof(DWORD));
}

}  // namespace
}  // namespace Vexo::Os
