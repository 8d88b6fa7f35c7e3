// Writes the "OLEvent" byte block that the behaviour-monitoring driver's
// notifications carry, for scenarios, tests and benchmarks: a 32-byte header
// {u32 operation type, u32 operation id, u64 process id, u64 thread id,
// u64 header value} followed by items {u32 data length, u32 type
// 0xF0000000 + item number, u32 unused, data}, all little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Vexo::Host::Testing {

// Item numbers of the record.
inline constexpr uint32_t kItemImagePath = 0x00;        // text: image of the acting process
inline constexpr uint32_t kItemTargetPath = 0x03;       // text: file, image or registry key
inline constexpr uint32_t kItemTargetProcessId = 0x04;  // u64
inline constexpr uint32_t kItemCommandLine = 0x0E;      // text

// Operation types and ids of the header.
inline constexpr uint32_t kOperationCreateProcess = 0;  // CREATEPROCESS
inline constexpr uint32_t kOperationIdProcessCreate = 11001;

class OLEventWriter {
 public:
  OLEventWriter(uint32_t operationType, uint32_t operationId, uint64_t processId, uint64_t threadId = 0,
                uint64_t headerValue = 0);

  // A UTF-16 text with its NUL.
  OLEventWriter& Text(uint32_t item, std::u16string_view text);
  OLEventWriter& Number32(uint32_t item, uint32_t value);
  OLEventWriter& Number64(uint32_t item, uint64_t value);
  OLEventWriter& Raw(uint32_t item, std::span<const uint8_t> data);

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  // Upper-case hexadecimal digits, no spaces.
  std::string Hex() const;

 private:
  void Put(uint64_t value, size_t size);

  std::vector<uint8_t> m_bytes;
};

// A process creation by `parentId` (image `parentImage`) of `childId` (image
// `childImage`, command line `commandLine`), as the driver reports it.
OLEventWriter ProcessCreation(uint64_t parentId, std::u16string_view parentImage, uint64_t childId,
                              std::u16string_view childImage, std::u16string_view commandLine);

}  // namespace Vexo::Host::Testing
