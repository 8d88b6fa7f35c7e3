// The simulated machine's calls on the behaviour log's road, each beside a
// comparator in the same run:
// - a file's directory entry read as the controller reads a file's identity
//   (the directory opened, queried for the one name, closed), beside the two
//   stat() calls of the directory and the entry that its answer needs of the
//   host (counter host_stat_ns; ratio machine_per_host_stat);
// - a token's user and that user's account (GetTokenInformation and
//   LookupAccountSidW), beside two of the machine's cheapest calls
//   (GetCurrentProcessId: the lock and a table read every call pays; counter
//   floor_ns; ratio machine_per_floor);
// - a file call made as a user with the file-system redirection off, as the
//   controller wraps each one (SetThreadToken, Wow64DisableWow64FsRedirection,
//   their reverts and the record of RevertToSelf), beside the same floor.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/comparator_timing.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/native_files.h"
#include "platform/os/processes.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo;
using Bench::NanosecondsPerCall;
using Bench::RatioTo;

constexpr Os::DWORD kUserProcess = 1500;
constexpr std::u16string_view kUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";

Os::SimMachineScope InstallMachine() {
  return Os::SimMachineBuilder()
      .File(u"C:\\Windows\\explorer.exe", "MZ explorer")
      .User(std::u16string(kUserSid), u"bob", u"WS-0107")
      .Process({.id = kUserProcess,
                .imagePath = u"C:\\Windows\\explorer.exe",
                .sessionId = 1,
                .userSid = std::u16string(kUserSid)})
      .Install();
}

void BM_DirectoryEntryOfAFile(benchmark::State& state) {
  auto machine = InstallMachine();
  std::u16string directoryPath = u"\\??\\C:\\Windows";
  std::u16string entryName = u"explorer.exe";
  Os::UNICODE_STRING directoryName{};
  Os::UNICODE_STRING name{};
  Os::RtlInitUnicodeString(&directoryName, directoryPath.data());
  Os::RtlInitUnicodeString(&name, entryName.data());
  Os::OBJECT_ATTRIBUTES attributes{sizeof(Os::OBJECT_ATTRIBUTES), nullptr, &directoryName,
                                   Os::OBJ_CASE_INSENSITIVE,      nullptr, nullptr};
  uint64_t buffer[128];
  for (auto _ : state) {
    Os::IO_STATUS_BLOCK status{};
    Os::HANDLE directory = nullptr;
    if (Os::NtOpenFile(&directory, Os::FILE_LIST_DIRECTORY | Os::SYNCHRONIZE, &attributes, &status, Os::FILE_SHARE_READ,
                       Os::FILE_DIRECTORY_FILE | Os::FILE_SYNCHRONOUS_IO_NONALERT) != 0 ||
        Os::NtQueryDirectoryFile(directory, nullptr, nullptr, nullptr, &status, buffer, sizeof(buffer),
                                 Os::FileDirectoryInformation, 1, &name, 1) != 0) {
      state.SkipWithError("the directory entry was not read");
      break;
    }
    Os::NtClose(directory);
    benchmark::DoNotOptimize(buffer);
  }
  const std::string root = Os::MachineRoot().native();
  const std::string hostDirectory = root + "/C/Windows";
  const std::string hostEntry = hostDirectory + "/explorer.exe";
  const double statNs = NanosecondsPerCall(state.iterations(), [&] {
    struct stat info {};
    benchmark::DoNotOptimize(::stat(hostDirectory.c_str(), &info));
    benchmark::DoNotOptimize(::stat(hostEntry.c_str(), &info));
  });
  state.counters["host_stat_ns"] = benchmark::Counter(statNs);
  state.counters["machine_per_host_stat"] = RatioTo(statNs);
}
BENCHMARK(BM_DirectoryEntryOfAFile);

// The floor comparator: two of the machine's cheapest calls, ns per pair
// over `count` pairs.
double CheapestCallsNs(size_t count) {
  return NanosecondsPerCall(count, [] {
    benchmark::DoNotOptimize(Os::GetCurrentProcessId());
    benchmark::DoNotOptimize(Os::GetCurrentProcessId());
  });
}

void BM_TokenUserAndAccount(benchmark::State& state) {
  auto machine = InstallMachine();
  Os::HANDLE process = Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, kUserProcess);
  Os::HANDLE token = nullptr;
  if (process == nullptr || Os::OpenProcessToken(process, Os::TOKEN_QUERY, &token) == 0) {
    state.SkipWithError("no token");
    return;
  }
  std::vector<Os::BYTE> user(128);
  char16_t accountName[64];
  char16_t domainName[64];
  for (auto _ : state) {
    Os::DWORD needed = 0;
    Os::DWORD nameLength = 64;
    Os::DWORD domainLength = 64;
    Os::SID_NAME_USE use{};
    Os::TOKEN_USER tokenUser{};
    if (Os::GetTokenInformation(token, Os::TokenUser, user.data(), static_cast<Os::DWORD>(user.size()), &needed) == 0) {
      state.SkipWithError("no token user");
      break;
    }
    std::memcpy(&tokenUser, user.data(), sizeof(tokenUser));
    if (Os::LookupAccountSidW(nullptr, tokenUser.User.Sid, accountName, &nameLength, domainName, &domainLength, &use) ==
        0) {
      state.SkipWithError("no account");
      break;
    }
    benchmark::DoNotOptimize(accountName);
  }
  const double floorNs = CheapestCallsNs(state.iterations());
  Os::CloseHandle(token);
  Os::CloseHandle(process);
  state.counters["floor_ns"] = benchmark::Counter(floorNs);
  state.counters["machine_per_floor"] = RatioTo(floorNs);
}
BENCHMARK(BM_TokenUserAndAccount);

void BM_ImpersonatedCallWithoutRedirection(benchmark::State& state) {
  auto machine = InstallMachine();
  Os::HANDLE process = Os::OpenProcess(Os::PROCESS_QUERY_LIMITED_INFORMATION, 0, kUserProcess);
  Os::HANDLE primary = nullptr;
  Os::HANDLE token = nullptr;
  if (process == nullptr ||
      Os::OpenProcessToken(process, Os::TOKEN_DUPLICATE | Os::TOKEN_IMPERSONATE | Os::TOKEN_QUERY, &primary) == 0 ||
      Os::DuplicateTokenEx(primary, Os::TOKEN_IMPERSONATE | Os::TOKEN_QUERY, nullptr, Os::SecurityImpersonation,
                           Os::TokenImpersonation, &token) == 0) {
    state.SkipWithError("no impersonation token");
    return;
  }
  for (auto _ : state) {
    void* saved = nullptr;
    if (Os::SetThreadToken(nullptr, token) == 0 || Os::Wow64DisableWow64FsRedirection(&saved) == 0) {
      state.SkipWithError("not impersonated without redirection");
      break;
    }
    Os::Wow64RevertWow64FsRedirection(saved);
    Os::RevertToSelf();
  }
  const double floorNs = CheapestCallsNs(state.iterations());
  Os::CloseHandle(token);
  Os::CloseHandle(primary);
  Os::CloseHandle(process);
  state.counters["floor_ns"] = benchmark::Counter(floorNs);
  state.counters["machine_per_floor"] = RatioTo(floorNs);
}
BENCHMARK(BM_ImpersonatedCallWithoutRedirection);

}  // namespace
