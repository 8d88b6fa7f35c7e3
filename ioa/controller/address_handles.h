// Fields that carry the 32-bit address of a block an event owns (a buffer
// copy, the characters of a text) hold a handle of this process-local table
// instead: the handle names the block and its size for as long as the
// owner keeps it, on a build of any pointer width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Vexo::IoaController {

// The handle of one block; 0 while it names none. Not copyable: the owner
// of the block owns its handle.
class AddressHandle {
 public:
  AddressHandle() = default;
  ~AddressHandle() { Reset(); }
  AddressHandle(const AddressHandle&) = delete;
  AddressHandle& operator=(const AddressHandle&) = delete;

  // Names the block (replacing what it named before).
  void Assign(const void* data, size_t size);
  void Reset();
  uint32_t Value() const { return m_handle; }

 private:
  uint32_t m_handle = 0;
};

// The block a handle names; none for 0 or a handle given up.
std::optional<std::span<const uint8_t>> ResolveAddressHandle(uint32_t handle);

}  // namespace Vexo::IoaController
