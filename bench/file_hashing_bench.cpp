// Hashing a 64 MiB file: MD5, SHA-256 and BLAKE2s in one pass over mapped
// views, beside the comparator that matters, the three digests computed one
// after the other over the same bytes already in memory (OpenSSL alone).
// The report's ratio: file / in-memory.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>

#include "controller/util/files/file_hashing.h"
#include "platform/os/file_changes.h"
#include "platform/os/handles.h"
#include "platform/os/machine.h"
#include "platform/os/native_files.h"

namespace {

using namespace Vexo;

constexpr size_t kFileBytes = 64 * 1024 * 1024;

const std::string& Content() {
  static const std::string content = [] {
    std::string bytes(kFileBytes, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
  }();
  return content;
}

void BM_HashFileContents(benchmark::State& state) {
  auto machine = Os::SimMachineBuilder().File(u"C:\\Data\\big.bin", Content()).Install();
  std::array<uint8_t, 16> md5{};
  std::array<uint8_t, 32> blake2s{};
  std::array<uint8_t, 32> sha256{};
  for (auto _ : state) {
    Os::HANDLE file = Os::CreateFileW(u"C:\\Data\\big.bin", Os::GENERIC_READ, Os::FILE_SHARE_READ, nullptr,
                                      Os::OPEN_EXISTING, 0, nullptr);
    const bool done = Controller::HashFileContents(file, md5.data(), blake2s.data(), sha256.data());
    Os::CloseHandle(file);
    if (!done) state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(md5);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_HashFileContents)->Unit(benchmark::kMillisecond);

void BM_ThreeDigestsInMemory(benchmark::State& state) {
  const std::string& bytes = Content();
  std::array<uint8_t, 64> out{};
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_md5(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha256(), nullptr);
    EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_blake2s256(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_ThreeDigestsInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
