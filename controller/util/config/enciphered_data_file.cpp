#include "controller/util/config/enciphered_data_file.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "controller/util/config/install_path.h"
#include "platform/maker/kvlalloc/allocator.h"
#include "platform/maker/kvlalloc/delete_file.h"
#include "platform/maker/kvlcrypt/kvlcrypt.h"
#include "platform/os/files.h"

namespace Vexo::Controller {
namespace {

constexpr char kHeaderMagic[4] = {'M', 'Z', 'P', 'E'};
constexpr std::string_view kXmlStart = "<?xml";

// Where the payload starts: after the container header when the file's first
// headerSize bytes are one for this name, else at the start.
uint64_t PayloadOffset(std::FILE* file, const char* fileName, size_t nameLength, size_t headerSize) {
  auto* header = static_cast<char*>(Pmalloc(headerSize));
  if (header == nullptr) {
    return 0;  // counted as absent
  }
  uint64_t offset = 0;
  if (std::fread(header, 1, headerSize, file) == headerSize && std::memcmp(header, kHeaderMagic, 4) == 0 &&
      std::memcmp(header + kDataFileNameOffset, fileName, nameLength + 1) == 0) {
    offset = headerSize;
  }
  Pfree(header);
  return offset;
}

// Reads and deciphers the payload; the plain text and its NUL, or null.
char* ReadPayload(std::FILE* file, const char* fileName, uint32_t extra, uint32_t& deliveredLength) {
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return nullptr;
  }
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    return nullptr;
  }
  const auto fileSize = static_cast<uint64_t>(end);
  const size_t nameLength = std::strlen(fileName);
  const size_t headerSize = kDataFileNameOffset + nameLength + 1 + extra;
  const uint64_t offset = PayloadOffset(file, fileName, nameLength, headerSize);
  const uint64_t payloadSize = fileSize - offset;
  // The decipher call takes 32-bit lengths, and one byte more holds the NUL.
  if (payloadSize < 1 || payloadSize >= UINT32_MAX) {
    return nullptr;
  }
  auto* buffer = static_cast<char*>(Pmalloc(static_cast<size_t>(payloadSize) + 1));
  if (buffer == nullptr) {
    return nullptr;
  }
  const auto length = static_cast<uint32_t>(payloadSize);
  if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 || std::fread(buffer, 1, length, file) != length) {
    Pfree(buffer);
    return nullptr;
  }
  const int32_t plainLength = BlowfishDecrypt(buffer, length, length);
  // A plain length beyond the payload would put the NUL outside the block.
  if (plainLength <= 0 || static_cast<uint32_t>(plainLength) > length) {
    Pfree(buffer);
    return nullptr;
  }
  size_t textLength = static_cast<size_t>(plainLength);
  buffer[textLength] = '\0';
  // An XML text ends at its last '>': padding after it is dropped.
  if (std::string_view(buffer, textLength).starts_with(kXmlStart)) {
    const size_t lastClose = std::string_view(buffer, textLength).rfind('>');
    if (lastClose != std::string_view::npos) {
      buffer[lastClose + 1] = '\0';
      textLength = lastClose + 1;
    }
  }
  deliveredLength = static_cast<uint32_t>(textLength);
  return buffer;
}

}  // namespace

char* ReadEncipheredDataFile(const char* fileName, uint32_t extra) {
  return ReadEncipheredDataFile(fileName, extra, nullptr);
}

char* ReadEncipheredDataFile(const char* fileName, uint32_t extra, uint32_t* plainLength) {
  if (plainLength != nullptr) *plainLength = 0;
  if (fileName == nullptr) {
    return nullptr;
  }
  // Without the install path there is no folder to read from: the bare name
  // would be opened (and deleted) relative to whatever the current directory
  // is.
  std::u16string path = GetCachedInstallPath();
  if (path.empty()) {
    return nullptr;
  }
  for (const char* unit = fileName; *unit != '\0'; ++unit) {
    path += static_cast<char16_t>(static_cast<unsigned char>(*unit));
  }
  std::FILE* file = Os::_wfopen(path.c_str(), u"rb");
  if (file == nullptr) {
    return nullptr;
  }
  uint32_t length = 0;
  char* plain = ReadPayload(file, fileName, extra, length);
  if (plain != nullptr && plainLength != nullptr) *plainLength = length;
  std::fclose(file);
  TDeleteFile(path.c_str());
  return plain;
}

}  // namespace Vexo::Controller
