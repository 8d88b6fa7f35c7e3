// What the container values share when they move through an archive: the
// u32 count that leads every container form, and a depth limit for readers.
#pragma once

#include <cstdint>

#include "framework/byte_order.h"
#include "framework/vexo_archive.h"

namespace Vexo {

// Writes [u32 count]: status 0x80000000 before, 0 once the 4 bytes are written.
// Answers the bytes written.
inline uint32_t WriteCountToArchive(IVexoArchive* archive, uint32_t count) {
  uint8_t bytes[4];
  StoreU32(bytes, count);
  archive->m_status = VEXO_E_FAIL;
  const uint32_t moved = archive->Write(bytes, 4, 1);
  if (moved == 4) archive->m_status = VEXO_OK;
  return moved;
}

// Reads [u32 count]: status 0x80000000 before, 0 once the 4 bytes are read.
// A short read gives a count of 0.
inline uint32_t ReadCountFromArchive(IVexoArchive* archive, uint32_t& count) {
  uint8_t bytes[4];
  count = 0;
  archive->m_status = VEXO_E_FAIL;
  const uint32_t moved = archive->Read(bytes, 4, 1);
  if (moved != 4) return moved;
  count = LoadU32(bytes);
  archive->m_status = VEXO_OK;
  return moved;
}

// Held by a container's Deserialize while it reads. A container reads its
// elements through object records and an element may itself be a container,
// so a crafted stream could otherwise nest readers until the stack runs out:
// Allowed() is false once more than kMaxDepth readers are active on a thread.
class ArchiveNestingGuard {
 public:
  // Far beyond any configuration value, far below any thread's stack.
  static constexpr uint32_t kMaxDepth = 64;

  ArchiveNestingGuard() : m_allowed(++t_depth <= kMaxDepth) {}
  ~ArchiveNestingGuard() { --t_depth; }
  ArchiveNestingGuard(const ArchiveNestingGuard&) = delete;
  ArchiveNestingGuard& operator=(const ArchiveNestingGuard&) = delete;

  bool Allowed() const { return m_allowed; }

 private:
  static inline thread_local uint32_t t_depth = 0;
  bool m_allowed;
};

}  // namespace Vexo
