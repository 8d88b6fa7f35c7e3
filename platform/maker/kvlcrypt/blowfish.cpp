/*
 * Deciphers data-file buffers in place with OpenSSL's low-level Blowfish calls, using a key and
 * mode that CurrentSettings resolves on every call. Whatever the setter calls have stored in the
 * globals under g_settingsLock is used, and any part not stored is parsed from the environment.
 * BlowfishDecrypt copies the settings out under the lock, builds a key schedule, deciphers the
 * blocks, wipes the schedule, and then strips PKCS#5 padding when that is asked for. The setters
 * check everything before they take the lock, so a refused call leaves the stored setting as it
 * was.
 */
#include "platform/maker/kvlcrypt/blowfish.h"

// The BF_* calls are deprecated in OpenSSL 3 in favour of the legacy provider,
// which is not loaded by default; the low-level calls need no provider (the
// target defines OPENSSL_SUPPRESS_DEPRECATED: see CMakeLists.txt).
#include <openssl/blowfish.h>
#include <openssl/crypto.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

constexpr size_t kShortestKey = 4;  // 32 bits
constexpr size_t kLongestKey = 56;  // 448 bits
constexpr size_t kBlockSize = BF_BLOCK;

// The key sits in a fixed 56-byte array so that copies need no allocation. size counts the bytes
// in use, and the destructor wipes the whole array, including the copy each BlowfishDecrypt call
// makes.
struct KeyBytes {
  std::array<uint8_t, kLongestKey> bytes{};
  size_t size = 0;
  ~KeyBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The defaults match an empty environment: ECB with PKCS5 padding. iv is read only when chaining
// is Cbc.
struct Mode {
  KvlCryptChaining chaining = KvlCryptChaining::Ecb;
  std::array<uint8_t, kBlockSize> iv{};
  KvlCryptPadding padding = KvlCryptPadding::Pkcs5;
};

// Guards g_key and g_mode. An empty optional means no call has set that part, so CurrentSettings
// falls back to the environment for that part alone.
std::mutex g_settingsLock;
std::optional<KeyBytes> g_key;
std::optional<Mode> g_mode;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads hexadecimal text into out and sets count; false unless the text
// holds between minBytes and maxBytes bytes.
bool ReadHex(std::string_view text, uint8_t* out, size_t minBytes, size_t maxBytes, size_t& count) {
  // Each byte takes two digits, so a key passes with 8 to 112 digits and the IV only with exactly
  // 16. count is set only on success.
  if (text.size() % 2 != 0 || text.size() / 2 < minBytes || text.size() / 2 > maxBytes) {
    return false;
  }
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    // For example, "2d" gives 2 * 16 + 13 = 45.
    out[i / 2] = static_cast<uint8_t>(high * 16 + low);
  }
  count = text.size() / 2;
  return true;
}

// Folds ASCII letters only, so the mode words match in any case, e.g. "cbc" against "CBC".
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

bool KeyFromEnvironment(KeyBytes& key) {
  const char* text = std::getenv("VEXO_DATAFILE_KEY");
  // An unset variable, or a text ReadHex rejects (odd digit count, a character that is not a hex
  // digit, under 4 or over 56 bytes), gives no key.
  return text != nullptr && ReadHex(text, key.bytes.data(), kShortestKey, kLongestKey, key.size);
}

bool ModeFromEnvironment(Mode& mode) {
  // Chaining is settled first because it decides whether VEXO_DATAFILE_IV is required; with ECB
  // any IV variable is ignored.
  if (const char* chaining = std::getenv("VEXO_DATAFILE_MODE")) {
    if (EqualsAsciiNoCase(chaining, "ECB")) {
      mode.chaining = KvlCryptChaining::Ecb;
    } else if (EqualsAsciiNoCase(chaining, "CBC")) {
      mode.chaining = KvlCryptChaining::Cbc;
    } else {
      return false;
    }
  }
  if (mode.chaining == KvlCryptChaining::Cbc) {
    const char* iv = std::getenv("VEXO_DATAFILE_IV");
    size_t count = 0;
    if (iv == nullptr || !ReadHex(iv, mode.iv.data(), kBlockSize, kBlockSize, count)) {
      return false;
    }
  }
  if (const char* padding = std::getenv("VEXO_DATAFILE_PADDING")) {
    if (EqualsAsciiNoCase(padding, "PKCS5")) {
      mode.padding = KvlCryptPadding::Pkcs5;
    } else if (EqualsAsciiNoCase(padding, "NONE")) {
      mode.padding = KvlCryptPadding::None;
    } else {
      return false;
    }
  }
  return true;
}

// The settings in force: what the calls set, else the environment.
bool CurrentSettings(KeyBytes& key, Mode& mode) {
  // The lock is also held across the environment reads, so a setter running at the same time is
  // never seen half-applied. Key and mode fall back independently, e.g. a key set by a call with
  // the mode taken from the environment.
  std::lock_guard lock(g_settingsLock);
  if (g_key) {
    key.bytes = g_key->bytes;
    key.size = g_key->size;
  } else if (!KeyFromEnvironment(key)) {
    return false;
  }
  if (g_mode) {
    mode = *g_mode;
    return true;
  }
  return ModeFromEnvironment(mode);
}

// The length of the plain text without its padding, or -1 when the padding
// is not well formed.
int64_t LengthWithoutPadding(const uint8_t* plain, uint32_t length) {
  // Requires length of at least one block, which BlowfishDecrypt ensures. Example: 16 bytes ending
  // 03 03 03 answer 13; a count of 0 or above 8 answers -1.
  const uint8_t count = plain[length - 1];
  if (count < 1 || count > kBlockSize) {
    return -1;
  }
  for (uint32_t i = length - count; i < length; ++i) {
    if (plain[i] != count) {
      return -1;
    }
  }
  return static_cast<int64_t>(length) - count;
}

}  // namespace

int32_t BlowfishDecrypt(void* buffer, uint32_t length, uint32_t bufferSize) {
  // Every refusal happens before the buffer or the settings are touched, so refused input is left
  // unchanged. The INT32_MAX bound keeps the answer representable as int32_t.
  if (buffer == nullptr || length == 0 || length % kBlockSize != 0 || bufferSize < length || length > INT32_MAX) {
    return 0;
  }
  // Local copies, so the lock is not held while deciphering; their destructors wipe the key copy.
  KeyBytes key;
  Mode mode;
  if (!CurrentSettings(key, mode)) {
    return 0;
  }
  BF_KEY schedule;
  BF_set_key(&schedule, static_cast<int>(key.size), key.bytes.data());

  auto* bytes = static_cast<uint8_t*>(buffer);
  // ECB deciphers each 8-byte block on its own. BF_cbc_encrypt advances the IV it is given, which
  // here is the local copy in mode, so every call starts from the same stored or environment IV.
  if (mode.chaining == KvlCryptChaining::Ecb) {
    for (uint32_t offset = 0; offset < length; offset += kBlockSize) {
      BF_ecb_encrypt(bytes + offset, bytes + offset, &schedule, BF_DECRYPT);
    }
  } else {
    // Deciphering in place is safe: each block is read before it is written.
    BF_cbc_encrypt(bytes, bytes, length, &schedule, mode.iv.data(), BF_DECRYPT);
  }
  OPENSSL_cleanse(&schedule, sizeof schedule);

  if (mode.padding == KvlCryptPadding::None) {
    return static_cast<int32_t>(length);
  }
  const int64_t plainLength = LengthWithoutPadding(bytes, length);
  // Padding that fills the whole text leaves 0 bytes, which is answered like malformed padding.
  // For example, a lone block of eight 0x08 bytes answers 0.
  return plainLength > 0 ? static_cast<int32_t>(plainLength) : 0;
}

bool KvlCryptSetDataFileKey(const void* key, size_t size) {
  if (key == nullptr || size < kShortestKey || size > kLongestKey) {
    return false;
  }
  std::lock_guard lock(g_settingsLock);
  // emplace replaces any earlier key, and the old key's destructor wipes it.
  g_key.emplace();
  std::memcpy(g_key->bytes.data(), key, size);
  g_key->size = size;
  return true;
}

bool KvlCryptSetDataFileMode(KvlCryptChaining chaining, const uint8_t* iv, KvlCryptPadding padding) {
  Mode mode;
  mode.chaining = chaining;
  mode.padding = padding;
  if (chaining == KvlCryptChaining::Cbc) {
    if (iv == nullptr) {
      return false;
    }
    // Exactly kBlockSize (8) bytes are read from iv.
    std::memcpy(mode.iv.data(), iv, kBlockSize);
  } else if (chaining != KvlCryptChaining::Ecb) {
    return false;
  }
  // Both enums are checked because a value cast from outside their lists could be passed.
  if (padding != KvlCryptPadding::Pkcs5 && padding != KvlCryptPadding::None) {
    return false;
  }
  std::lock_guard lock(g_settingsLock);
  g_mode = mode;
  return true;
}

void KvlCryptResetDataFileSettings() {
  std::lock_guard lock(g_settingsLock);
  g_key.reset();  // the destructor wipes the bytes
  g_mode.reset();
}
