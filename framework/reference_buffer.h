// The reference buffer: a counted, immutable copy of a byte block that can be
// handed across interfaces (binary properties of analysis results).
#pragma once

#include <cstdint>
#include <memory>

#include "framework/vexo_ids.h"
#include "framework/vexo_interface.h"

class IVexoBuffer : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::Iid::kVexoBuffer;

  // Copies the bytes. *size carries the room in, the buffer's size out.
  // 0x80000101 for a null size; 0x80000102 (size written back) when the room
  // is smaller than the buffer; 0x80000101 for a null destination; else 0.
  virtual uint32_t CopyTo(uint8_t* destination, uint32_t* size) = 0;
  virtual uint32_t GetSize() = 0;

 protected:
  virtual ~IVexoBuffer() = default;
};

class CVexoReferenceBuffer final : public Vexo::VexoObject<CVexoReferenceBuffer, IVexoBuffer> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<IVexoBuffer>>;

  // The bytes and their count, as GetBlob hands them out.
  struct Blob {
    const uint8_t* data;
    uint32_t size;
  };

  // A new buffer with a count of 1 holding a copy of the bytes; null for null
  // data, a size of 0, or when memory cannot be had.
  static CVexoReferenceBuffer* Create(const uint8_t* data, uint32_t size);

  // IVexoBuffer
  uint32_t CopyTo(uint8_t* destination, uint32_t* size) override;
  uint32_t GetSize() override { return m_blob.size; }

  // The buffer's {bytes, size}, valid while the buffer lives.
  const Blob* GetBlob() const { return &m_blob; }

 private:
  CVexoReferenceBuffer(std::unique_ptr<uint8_t[]> bytes, uint32_t size);
  ~CVexoReferenceBuffer() override = default;

  std::unique_ptr<uint8_t[]> m_bytes;
  Blob m_blob;
};
