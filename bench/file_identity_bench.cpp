// A file's identity as the controller computes it for a process creation's
// image and target, each beside a comparator in the same run:
// - ComputeFileUid of a program in the Windows directory and of one in the
//   system directory (redirected for the 32-bit agent) under a user's token,
//   beside the simulated machine's calls that its answer needs (the token
//   set and reverted, the directory opened, queried for the one name and
//   closed; counter machine_ns; ratio identity_per_machine): the ratio is the
//   identity's own cost above the machine;
// - CRC32_Mem over a path's UTF-16 bytes beside zlib's crc32_z over the same
//   bytes (counter zlib_ns; ratio crc_per_zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/comparator_timing.h"
#include "bench/directory_entry_read.h"
#include "controller/util/files/account_names.h"
#include "controller/util/files/native_file_utils.h"
#include "platform/maker/kvlutil/crc32.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/native_files.h"
#include "platform/os/security.h"

namespace {

using namespace Vexo;
using Bench::NanosecondsPerCall;
using Bench::RatioTo;

constexpr Os::DWORD kUserProcess = 1500;
constexpr std::u16string_view kUserSid = u"S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr std::u16string_view kImage = u"C:\\Windows\\explorer.exe";
constexpr std::u16string_view kTarget = u"C:\\Windows\\System32\\whoami.exe";

void BM_FileIdentityOfImageAndTarget(benchmark::State& state) {
  auto machine = Os::SimMachineBuilder()
                     .File(std::u16string(kImage), "MZ explorer")
                     .File(std::u16string(kTarget), "MZ whoami")
                     .User(std::u16string(kUserSid), u"bob", u"WS-0107")
                     .Process({.id = kUserProcess,
                               .imagePath = std::u16string(kImage),
                               .sessionId = 1,
                               .userSid = std::u16string(kUserSid)})
                     .Install();
  const Os::HANDLE token = Controller::OpenProcessImpersonationToken(kUserProcess);
  if (token == nullptr) {
    state.SkipWithError("no token for the user's process");
    return;
  }
  for (auto _ : state) {
    Controller::FileUid image{};
    Controller::FileUid target{};
    if (Controller::ComputeFileUid(token, kImage, image) != 0 ||
        Controller::ComputeFileUid(token, kTarget, target) != 0) {
      state.SkipWithError("an identity was not computed");
      break;
    }
    benchmark::DoNotOptimize(image);
    benchmark::DoNotOptimize(target);
  }
  // The comparator: the same entries read by the machine's calls alone (the
  // target through the redirection switched off, as the identity reads it).
  std::u16string windows = u"\\??\\C:\\Windows";
  std::u16string system = u"\\??\\C:\\Windows\\System32";
  std::u16string imageName = u"explorer.exe";
  std::u16string targetName = u"whoami.exe";
  bool read = true;
  const double machineNs = NanosecondsPerCall(state.iterations(), [&] {
    read = Bench::ReadDirectoryEntryDirectly(token, windows, imageName) && read;
    Os::PVOID saved = nullptr;
    Os::Wow64DisableWow64FsRedirection(&saved);
    read = Bench::ReadDirectoryEntryDirectly(token, system, targetName) && read;
    Os::Wow64RevertWow64FsRedirection(saved);
  });
  Os::CloseHandle(token);
  if (!read) {
    state.SkipWithError("the comparator did not read the entries");
    return;
  }
  state.counters["machine_ns"] = benchmark::Counter(machineNs);
  state.counters["identity_per_machine"] = RatioTo(machineNs);
}
BENCHMARK(BM_FileIdentityOfImageAndTarget);

// A path of `bytes` bytes' worth of UTF-16 units, upper-cased as the identity
// hashes it.
std::vector<uint8_t> PathBytes(size_t bytes) {
  const std::u16string_view sample = u"C:\\PROGRAM FILES\\VENDOR\\APPLICATION\\BIN\\TOOL-";
  std::vector<uint8_t> out;
  for (size_t index = 0; out.size() < bytes; ++index) {
    const char16_t unit = sample[index % sample.size()];
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
  out.resize(bytes);
  return out;
}

void BM_PathCrc32(benchmark::State& state) {
  const std::vector<uint8_t> bytes = PathBytes(static_cast<size_t>(state.range(0)));
  uint32_t crc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes.data());
    crc = ~CRC32_Mem(bytes.data(), bytes.size(), 0xFFFFFFFF);
    benchmark::DoNotOptimize(crc);
  }
  uint32_t zlibCrc = 0;
  const double zlibNs = NanosecondsPerCall(state.iterations(), [&] {
    benchmark::DoNotOptimize(bytes.data());
    zlibCrc = static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
    benchmark::DoNotOptimize(zlibCrc);
  });
  if (crc != zlibCrc) {
    state.SkipWithError("the CRC differs from zlib's");
    return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["zlib_ns"] = benchmark::Counter(zlibNs);
  state.counters["crc_per_zlib"] = RatioTo(zlibNs);
}
// A short path, a usual one, one near the longest classic path and a long one.
BENCHMARK(BM_PathCrc32)->Arg(24)->Arg(70)->Arg(520)->Arg(4096);

}  // namespace
