/*
 * Keeps one process-wide table, guarded by one mutex, that maps non-zero 32-bit numbers to byte
 * spans. AddressHandle::Assign takes the next free number and records its span, Reset and the
 * destructor erase it, and ResolveAddressHandle looks a number up under the same lock.
 */
#include "ioa/controller/address_handles.h"

#include <mutex>
#include <unordered_map>

namespace Vexo::IoaController {

namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::span<const uint8_t>> blocks;
  uint32_t next = 1;
};

HandleTable& Table() {
  static HandleTable table;
  return table;
}

}  // namespace

void AddressHandle::Assign(const void* data, size_t size) {
  // Reset takes the table lock itself, so it must run before the lock below (std::mutex is not
  // recursive); any number held before is given up first.
  Reset();
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  // 0 is never a handle; a number still in use is passed over.
  while (table.next == 0 || table.blocks.contains(table.next)) ++table.next;
  m_handle = table.next++;
  table.blocks.emplace(m_handle, std::span<const uint8_t>(static_cast<const uint8_t*>(data), size));
}

void AddressHandle::Reset() {
  if (m_handle == 0) return;
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.blocks.erase(m_handle);
  m_handle = 0;
}

std::optional<std::span<const uint8_t>> ResolveAddressHandle(uint32_t handle) {
  HandleTable& table = Table();
  std::lock_guard lock(table.mutex);
  const auto found = table.blocks.find(handle);
  if (found == table.blocks.end()) return std::nullopt;
  return found->second;
}

}  // namespace Vexo::IoaController
