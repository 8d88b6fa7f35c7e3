/*
 * CoCreateGuid takes two 64-bit words from one process-wide generator while holding its mutex,
 * then packs them into a GUID and forces the version and variant bits. The generator uses the
 * seeded engine while SeedGuids has set one. Otherwise it uses a random engine that it makes on
 * first use and keeps afterwards. After UnseedGuids, calls go back to that random engine, which
 * carries on from where it stopped.
 */
#include "platform/os/guid.h"

#include <mutex>
#include <optional>
#include <random>

namespace Vexo::Os {

namespace {

// One generator per process, as one Windows serves every module.
struct GuidGenerator {
  std::mutex mutex;
  std::optional<std::mt19937_64> seeded;
  std::optional<std::mt19937_64> random;
};

GuidGenerator& Generator() {
  static GuidGenerator generator;
  return generator;
}

// The caller must hold the mutex. The random engine is seeded once, from two 32-bit draws of
// random_device.
uint64_t NextWord(GuidGenerator& generator) {
  if (generator.seeded) return (*generator.seeded)();
  if (!generator.random) {
    std::random_device device;
    generator.random.emplace((static_cast<uint64_t>(device()) << 32) ^ device());
  }
  return (*generator.random)();
}

}  // namespace

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr) return E_INVALIDARG;
  GuidGenerator& generator = Generator();
  uint64_t first = 0;
  uint64_t second = 0;
  {
    std::lock_guard lock(generator.mutex);
    first = NextWord(generator);
    second = NextWord(generator);
  }
  guid->Data1 = static_cast<DWORD>(first);
  guid->Data2 = static_cast<WORD>(first >> 32);
  // Bits 48 to 59 of `first`, for example 0xABCD becomes 0x4BCD.
  guid->Data3 = static_cast<WORD>(((first >> 48) & 0x0FFF) | 0x4000);  // version 4
  for (size_t index = 0; index < 8; ++index) guid->Data4[index] = static_cast<BYTE>(second >> (8 * index));
  // The top two bits become 10, for example 0xFF becomes 0xBF.
  guid->Data4[0] = static_cast<BYTE>((guid->Data4[0] & 0x3F) | 0x80);  // the standard variant
  return S_OK;
}

void SeedGuids(uint64_t seed) {
  GuidGenerator& generator = Generator();
  std::lock_guard lock(generator.mutex);
  // Seeding again restarts the sequence.
  generator.seeded.emplace(seed);
}

void UnseedGuids() {
  GuidGenerator& generator = Generator();
  std::lock_guard lock(generator.mutex);
  generator.seeded.reset();
}

}  // namespace Vexo::Os
