/*
 * Makes counted copies of byte blocks and copies them out again. CopyTo checks the caller's room
 * before it copies anything.
 */
#include "framework/reference_buffer.h"

#include <cstring>
#include <new>

// m_blob reads m_bytes.get() in its initialiser; this works because m_bytes is declared first.
CVexoReferenceBuffer::CVexoReferenceBuffer(std::unique_ptr<uint8_t[]> bytes, uint32_t size)
    : m_bytes(std::move(bytes)), m_blob{m_bytes.get(), size} {}

CVexoReferenceBuffer* CVexoReferenceBuffer::Create(const uint8_t* data, uint32_t size) {
  if (data == nullptr || size == 0) return nullptr;
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size]);
  if (!bytes) return nullptr;
  std::memcpy(bytes.get(), data, size);
  // When the object cannot be made, the copy is freed with the unique_ptr.
  return new (std::nothrow) CVexoReferenceBuffer(std::move(bytes), size);
}

uint32_t CVexoReferenceBuffer::CopyTo(uint8_t* destination, uint32_t* size) {
  if (size == nullptr) return VEXO_E_INVALIDARG;
  // With a room of 10 for 16 bytes, 16 is written back and nothing is copied.
  if (*size < m_blob.size) {
    *size = m_blob.size;
    return VEXO_E_BUFFER_TOO_SMALL;
  }
  if (destination == nullptr) return VEXO_E_INVALIDARG;
  *size = m_blob.size;
  std::memcpy(destination, m_blob.data, m_blob.size);
  return VEXO_OK;
}
