#include "controller/util/files/file_hashing.h"

#include <array>
#include <cstring>

#include "controller/util/common/util_trace.h"
#include "platform/os/file_mapping.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {
namespace {

constexpr size_t kMd5Bytes = 16;
constexpr size_t kSha256Bytes = 32;
constexpr size_t kBlake2sBytes = 32;
constexpr Os::DWORD kReadBytes = 4096;

// The system's allocation granularity, asked once per process.
Os::DWORD AllocationGranularity() {
  static const Os::DWORD granularity = [] {
    Os::SYSTEM_INFO info{};
    Os::GetSystemInfo(&info);
    return info.dwAllocationGranularity != 0 ? info.dwAllocationGranularity : 65536u;
  }();
  return granularity;
}

// The digests of one pass: each wanted one started afresh, released at the
// end. `started` is false when a wanted digest could not be made.
class DigestSet {
 public:
  DigestSet(bool md5, bool sha256, bool blake2s) {
    if (md5 || sha256) {
      if (Os::CryptAcquireContextW(&m_provider, nullptr, nullptr, Os::PROV_RSA_AES, Os::CRYPT_VERIFYCONTEXT) == 0) {
        m_provider = 0;
        m_started = false;
        return;
      }
      if (md5 && Os::CryptCreateHash(m_provider, Os::CALG_MD5, 0, 0, &m_md5) == 0) m_started = false;
      if (sha256 && Os::CryptCreateHash(m_provider, Os::CALG_SHA_256, 0, 0, &m_sha256) == 0) m_started = false;
    }
    if (blake2s && blake2s_init(&m_blake2s, kBlake2sBytes) != 0) m_started = false;
    m_blake2sWanted = blake2s;
  }
  ~DigestSet() {
    if (m_md5 != 0) Os::CryptDestroyHash(m_md5);
    if (m_sha256 != 0) Os::CryptDestroyHash(m_sha256);
    if (m_provider != 0) Os::CryptReleaseContext(m_provider, 0);
  }
  DigestSet(const DigestSet&) = delete;
  DigestSet& operator=(const DigestSet&) = delete;

  bool Started() const { return m_started; }
  void Update(const uint8_t* bytes, size_t count) {
    UpdateFileHashes(m_md5, m_sha256, m_blake2sWanted ? &m_blake2s : nullptr, bytes, count);
  }
  bool Finish(uint8_t* md5, uint8_t* blake2s, uint8_t* sha256) {
    return m_started && FinishFileHashes(m_md5, m_sha256, m_blake2sWanted ? &m_blake2s : nullptr, md5, blake2s, sha256);
  }

 private:
  Os::HCRYPTPROV m_provider = 0;
  Os::HCRYPTHASH m_md5 = 0;
  Os::HCRYPTHASH m_sha256 = 0;
  blake2s_state m_blake2s;
  bool m_blake2sWanted = false;
  bool m_started = true;
};

// The mapping pass: every granule of a file of 1 byte to 4 GiB - 1 through a
// view of its own. A view that cannot be mapped ends the pass unfinished, so
// that no digest misses a chunk.
bool MappingPass(Os::HANDLE file, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256) {
  Os::LARGE_INTEGER size{};
  if (Os::GetFileSizeEx(file, &size) == 0 || size.QuadPart <= 0 || (size.QuadPart >> 32) != 0) return false;
  Os::HANDLE mapping = Os::CreateFileMappingW(file, nullptr, Os::PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  DigestSet digests(md5 != nullptr, sha256 != nullptr, blake2s != nullptr);
  bool complete = digests.Started();
  const uint64_t total = static_cast<uint64_t>(size.QuadPart);
  for (uint64_t offset = 0; complete && offset < total;) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(AllocationGranularity(), total - offset));
    const void* view = Os::MapViewOfFile(mapping, Os::FILE_MAP_READ, 0, static_cast<Os::DWORD>(offset), length);
    if (view == nullptr) {
      UtilTrace().Message(kTraceFlagFiles, Os::kTraceLevelWarning, kTraceFileHashFallback,
                          "file hashing: view at {} not mapped; reading the file instead", offset);
      complete = false;
      break;
    }
    digests.Update(static_cast<const uint8_t*>(view), length);
    Os::UnmapViewOfFile(view);
    offset += length;
  }
  const bool finished = complete && digests.Finish(md5, blake2s, sha256);
  Os::CloseHandle(mapping);
  return finished;
}

// The read pass: from the start with plain reads, every digest started
// afresh (nothing of an unfinished mapping pass may count). A read that
// fails ends the pass unfinished: the digests of the bytes before it are not
// the file's.
bool ReadPass(Os::HANDLE file, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256) {
  if (Os::SetFilePointer(file, 0, nullptr, Os::FILE_BEGIN) == Os::INVALID_SET_FILE_POINTER) return false;
  DigestSet digests(md5 != nullptr, sha256 != nullptr, blake2s != nullptr);
  if (!digests.Started()) return false;
  std::array<uint8_t, kReadBytes> buffer{};
  for (;;) {
    Os::DWORD read = 0;
    if (Os::ReadFile(file, buffer.data(), kReadBytes, &read, nullptr) == 0) {
      UtilTrace().Message(kTraceFlagFiles, Os::kTraceLevelWarning, kTraceFileHashReadFailed,
                          "file hashing: read failed ({}); no digest", Os::GetLastError());
      return false;
    }
    digests.Update(buffer.data(), read);
    if (read < kReadBytes) break;
  }
  return digests.Finish(md5, blake2s, sha256);
}

}  // namespace

void UpdateFileHashes(Os::HCRYPTHASH md5, Os::HCRYPTHASH sha256, blake2s_state* blake2s, const uint8_t* bytes,
                      size_t count) {
  if (count == 0) return;
  // CryptHashData takes 32-bit lengths; views and reads are far smaller.
  if (md5 != 0) Os::CryptHashData(md5, bytes, static_cast<Os::DWORD>(count), 0);
  if (sha256 != 0) Os::CryptHashData(sha256, bytes, static_cast<Os::DWORD>(count), 0);
  if (blake2s != nullptr) blake2s_update(blake2s, bytes, count);
}

bool FinishFileHashes(Os::HCRYPTHASH md5, Os::HCRYPTHASH sha256, blake2s_state* blake2s, uint8_t* md5Out,
                      uint8_t* blake2sOut, uint8_t* sha256Out) {
  if (md5 != 0 && md5Out != nullptr) {
    Os::DWORD length = kMd5Bytes;
    if (Os::CryptGetHashParam(md5, Os::HP_HASHVAL, md5Out, &length, 0) == 0) return false;
  }
  bool result = true;
  if (sha256 != 0 && sha256Out != nullptr) {
    Os::DWORD length = kSha256Bytes;
    result = Os::CryptGetHashParam(sha256, Os::HP_HASHVAL, sha256Out, &length, 0) != 0;
  }
  if (result && blake2s != nullptr && blake2sOut != nullptr) {
    result = blake2s_final(blake2s, blake2sOut, kBlake2sBytes) == 0;
  }
  return result;
}

bool HashFileContents(Os::HANDLE file, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256) {
  return MappingPass(file, md5, blake2s, sha256) || ReadPass(file, md5, blake2s, sha256);
}

}  // namespace Vexo::Controller
