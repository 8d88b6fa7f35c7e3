// Writing a CVexoSerializableMap of 10,000 entries to a memory stream and
// reading it back, beside a plain memcpy of the same number of bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/basic_serializable.h"
#include "framework/serializable_map.h"
#include "framework/simple_serializable.h"
#include "framework/vexo_archive.h"
#include "framework/vexo_ptr.h"

namespace {

// Every benchmark builds its map with this many entries, and BM_MapRead treats any other count
// after a read as a failure.
constexpr uint32_t kEntries = 10000;

// Keys "key00000".."key09999"; even entries hold a 32-bit number, odd ones a
// 6-byte binary block.
VexoPtr<CVexoSerializableMap> MakeMap() {
  auto map = VexoPtr<CVexoSerializableMap>::Adopt(new CVexoSerializableMap());
  const uint8_t block[6] = {1, 2, 3, 4, 5, 6};
  for (uint32_t i = 0; i < kEntries; ++i) {
    std::u16string key = u"key00000";
    // Writes the five digits from the right, one per position 7 down to 3; for i = 42 the
    // positions get 2, 4, 0, 0, 0, giving "key00042".
    for (uint32_t digit = 0, rest = i; digit < 5; ++digit, rest /= 10) {
      key[7 - digit] = static_cast<char16_t>(u'0' + rest % 10);
    }
    auto keyValue = VexoPtr<IVexoSerializable>::Adopt(new CBasicSerializable(key.c_str()));
    VexoPtr<IVexoSerializable> value;
    // Even entries hold a number and odd entries hold a binary block, so each archive mixes both
    // value kinds.
    if (i % 2 == 0) {
      value = VexoPtr<IVexoSerializable>::Adopt(new CSimpleSerializable<uint32_t>(i));
    } else {
      auto* basic = new CBasicSerializable();
      basic->SetValue(CBasicSerializable::kTypeBinary, block, sizeof(block));
      value = VexoPtr<IVexoSerializable>::Adopt(basic);
    }
    map->SetValue(keyValue.get(), value.get());
  }
  return map;
}

// Serializes into a fresh stream only to learn the byte count, and is called after the timed loops
// so it stays off the clock.
uint32_t ArchiveSize(CVexoSerializableMap* map) {
  CVexoArchiveStream archive;
  map->Serialize(&archive);
  return archive.GetSize();
}

void BM_MapWrite(benchmark::State& state) {
  auto map = MakeMap();
  for (auto _ : state) {
    CVexoArchiveStream archive;
    map->Serialize(&archive);
    benchmark::DoNotOptimize(archive.GetBytes());
  }
  // Bytes processed are the iteration count times the size of one full archive of the map.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ArchiveSize(map.get()));
}
BENCHMARK(BM_MapWrite);

void BM_MapRead(benchmark::State& state) {
  auto map = MakeMap();
  CVexoArchiveStream archive;
  map->Serialize(&archive);
  // One target map is created before the loop and filled again on every iteration; the Release
  // after the loop pairs with this Create.
  CVexoSerializableMap* copy = static_cast<CVexoSerializableMap*>(CVexoSerializableMap::Create());
  for (auto _ : state) {
    // Rewinds the stream so that each pass reads the whole archive from its first byte.
    archive.SetReadPosition(0);
    copy->Deserialize(&archive);
    if (archive.m_status != VEXO_OK || copy->GetCount() != kEntries) state.SkipWithError("read failed");
  }
  copy->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * archive.GetSize());
}
BENCHMARK(BM_MapRead);

void BM_MapWriteAndRead(benchmark::State& state) {
  auto map = MakeMap();
  CVexoSerializableMap* copy = static_cast<CVexoSerializableMap*>(CVexoSerializableMap::Create());
  for (auto _ : state) {
    // A fresh stream each pass, so that both the write and the read of the full map are timed.
    CVexoArchiveStream archive;
    map->Serialize(&archive);
    archive.BeginRead();
    copy->Deserialize(&archive);
    benchmark::DoNotOptimize(copy->GetCount());
  }
  copy->Release();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ArchiveSize(map.get()));
}
BENCHMARK(BM_MapWriteAndRead);

// The floor: copying the map's archive size once.
void BM_MemcpySameBytes(benchmark::State& state) {
  auto map = MakeMap();
  const uint32_t size = ArchiveSize(map.get());
  // The bytes' value does not matter, only that their count matches the map's archive.
  std::vector<uint8_t> source(size, 0x5A), destination(size);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), size);
    benchmark::DoNotOptimize(destination.data());
    // Makes the copied bytes count as observed, so the memcpy is not dropped.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
