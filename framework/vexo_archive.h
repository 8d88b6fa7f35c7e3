// Archives: byte streams with a status word that serializable values write
// themselves to and read themselves from, and the object record that lets a
// reader rebuild an object of any registered type.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/vexo_ptr.h"
#include "framework/vexo_serializable.h"

class IVexoFactory;

class IVexoArchive {
 public:
  IVexoFactory* m_factory = nullptr;  // used when rebuilding objects; may be null
  uint32_t m_status = 0;              // set by callers: 0x80000000 before a step, 0 after a complete one

  virtual void Destroy() = 0;
  virtual bool IsArchive() = 0;  // answers true
  virtual bool BeginRead() = 0;  // read position to 0 when unset
  virtual void EndRead() = 0;    // read position unset
  virtual uint32_t Write(const void* data, uint32_t size, uint32_t count) = 0;
  virtual uint32_t Read(void* data, uint32_t size, uint32_t count) = 0;

  // Bytes between the read position and the end; 0 when not reading. Lets a
  // reader refuse a count from the stream that the stream cannot hold.
  virtual uint64_t RemainingForRead() const = 0;

 protected:
  virtual ~IVexoArchive() = default;
};

// A growable memory stream that keeps its first InlineSize bytes inside
// itself; from the first write past that, every byte lives in the heap vector.
template <uint32_t InlineSize>
class CVexoArchiveStreamBase final : public IVexoArchive {
 public:
  static constexpr uint32_t kReadUnset = 0xFFFFFFFF;

  explicit CVexoArchiveStreamBase(IVexoFactory* factory = nullptr) { m_factory = factory; }
  ~CVexoArchiveStreamBase() override = default;

  void Destroy() override { delete this; }
  bool IsArchive() override { return true; }
  bool BeginRead() override {
    if (m_readPosition == kReadUnset) m_readPosition = 0;
    return true;
  }
  void EndRead() override { m_readPosition = kReadUnset; }
  uint32_t Write(const void* data, uint32_t size, uint32_t count) override;
  uint32_t Read(void* data, uint32_t size, uint32_t count) override;
  uint64_t RemainingForRead() const override {
    if (m_readPosition == kReadUnset || m_readPosition >= m_size) return 0;
    return m_size - m_readPosition;
  }

  uint32_t GetSize() const { return m_size; }
  const uint8_t* GetBytes() const { return m_size <= InlineSize ? m_inline : m_heap.data(); }
  bool IsOnHeap() const { return m_size > InlineSize; }
  bool HasWritten() const { return m_written != 0; }
  uint32_t GetReadPosition() const { return m_readPosition; }
  void SetReadPosition(uint32_t position) { m_readPosition = position; }

 private:
  uint8_t m_inline[InlineSize] = {};
  uint32_t m_size = 0;
  uint32_t m_readPosition = kReadUnset;
  std::vector<uint8_t> m_heap;
  uint32_t m_written = 0;
};

using CVexoArchiveStream = CVexoArchiveStreamBase<512>;

// Writes [u32 n = length + 1][type-name text with NUL][the object's data],
// then runs the object's OnSerialized. A null object writes nothing.
void WriteObjectToArchive(IVexoArchive* archive, IVexoSerializable* object);

// Reads one object record into a new object and puts it in the holder
// (releasing what the holder had). An unknown or unreadable type leaves the
// holder null and the status 0x80000000.
void ReadObjectFromArchive(IVexoArchive* archive, IVexoSerializable** holder);

// Reading a text (values, text lists and map keys): [u32 n][n units]. Trailing
// NULs are dropped. Leaves the text unchanged and the status 0x80000000 on a
// short or impossible read; n is refused when the stream cannot hold n units.
void ReadTextFromArchive(IVexoArchive* archive, std::u16string& text);
void ReadTextFromArchive(IVexoArchive* archive, std::string& text);
// Writing a text: [u32 n = length + 1][the n units including the NUL].
void WriteTextToArchive(IVexoArchive* archive, const std::u16string& text);
void WriteTextToArchive(IVexoArchive* archive, const std::string& text);
void WriteTextToArchive(IVexoArchive* archive, const char16_t* text, uint32_t length);

// How many elements of at least minimumElementSize bytes the rest of the
// stream can still hold: the most a reader may reserve for a count it read
// from the stream, so that an outside count never sizes an allocation
// before the bytes are there.
uint32_t ReservableCount(const IVexoArchive* archive, uint32_t count, uint32_t minimumElementSize);
