/*
 * Emulates the CryptoAPI hashing calls on OpenSSL digests, keeping every open provider context and
 * hash object in one process-wide state guarded by a mutex. Contexts and hashes take their handle
 * numbers from one shared counter, so a provider handle and a hash handle do not share a number. A
 * caller acquires a context, creates a hash on it, feeds data with CryptHashData, reads the digest
 * with CryptGetHashParam, destroys the hash and releases the context. The first read of the digest
 * finalizes it, and later data is refused. Test hooks count the open objects and make hash
 * creation fail on demand.
 */
#include "platform/os/crypt_api.h"

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/os/handles.h"

namespace Vexo::Os {
namespace {

// One hash object: the OpenSSL context takes data until the first read of the value, after which
// `finished` is set and `digest`/`digestLength` hold the result for every later read.
struct HashObject {
  ALG_ID algorithm = 0;
  EVP_MD_CTX* context = nullptr;
  bool finished = false;
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digestLength = 0;
};

// Every function takes `lock` before touching any member; `next` starts at 0x1000, so no handle
// equals the 0 written into out-parameters on failure.
struct CryptState {
  std::mutex lock;
  std::set<HCRYPTPROV> providers;
  std::map<HCRYPTHASH, std::unique_ptr<HashObject>> hashes;
  ULONG_PTR next = 0x1000;
  // Set by SimFailNextCryptHashes: while failCount is above zero, each CryptCreateHash for
  // failAlgorithm fails and decrements it.
  ALG_ID failAlgorithm = 0;
  uint32_t failCount = 0;
};

// A function-local static, so the state is built on its first use.
CryptState& State() {
  static CryptState state;
  return state;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR, DWORD providerType, DWORD flags) {
  if (provider == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *provider = 0;
  // Only this one context form is accepted; a container name, another provider type or other flags
  // fail and leave *provider at 0.
  if (container != nullptr || providerType != PROV_RSA_AES || flags != CRYPT_VERIFYCONTEXT) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  *provider = state.next++;
  state.providers.insert(*provider);
  return 1;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD) {
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  // The erase count shows whether the handle was open, so releasing the same context twice fails
  // the second time with NTE_BAD_UID.
  return state.providers.erase(provider) != 0 ? 1 : Fail(NTE_BAD_UID);
}

BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD, HCRYPTHASH* hash) {
  if (hash == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *hash = 0;
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  if (state.providers.count(provider) == 0) return Fail(NTE_BAD_UID);
  // Only MD5 and SHA-256 map to a digest; a keyed hash is refused with the same error as an
  // unknown algorithm.
  const EVP_MD* digest = algorithm == CALG_MD5 ? EVP_md5() : algorithm == CALG_SHA_256 ? EVP_sha256() : nullptr;
  if (digest == nullptr || key != 0) return Fail(NTE_BAD_ALGID);
  // The injected failure is checked after validation, so a rejected call does not use up the
  // count; count 2 for MD5 makes the next two MD5 creations fail and the third succeed.
  if (state.failCount > 0 && state.failAlgorithm == algorithm) {
    --state.failCount;
    return Fail(NTE_BAD_ALGID);
  }
  auto object = std::make_unique<HashObject>();
  object->algorithm = algorithm;
  object->context = EVP_MD_CTX_new();
  // On failure the partly built object is discarded and `next` is not advanced, so no handle
  // number is used up.
  if (object->context == nullptr || EVP_DigestInit_ex(object->context, digest, nullptr) != 1) {
    EVP_MD_CTX_free(object->context);
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  *hash = state.next++;
  state.hashes[*hash] = std::move(object);
  return 1;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD) {
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  const auto found = state.hashes.find(hash);
  if (found == state.hashes.end()) return Fail(ERROR_INVALID_HANDLE);
  if (found->second->finished) return Fail(NTE_BAD_HASH);
  // A zero length is accepted with any data pointer and leaves the digest unchanged.
  if (length != 0 && (data == nullptr || EVP_DigestUpdate(found->second->context, data, length) != 1)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return 1;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD parameter, BYTE* data, DWORD* length, DWORD) {
  if (length == nullptr || parameter != HP_HASHVAL) return Fail(ERROR_INVALID_PARAMETER);
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  const auto found = state.hashes.find(hash);
  if (found == state.hashes.end()) return Fail(ERROR_INVALID_HANDLE);
  HashObject& object = *found->second;
  // The first read finalizes the digest; later reads, the size query included, return the stored
  // bytes.
  if (!object.finished) {
    if (EVP_DigestFinal_ex(object.context, object.digest, &object.digestLength) != 1) return Fail(NTE_BAD_HASH);
    object.finished = true;
  }
  // A null `data` is the size query: 16 for MD5, 32 for SHA-256.
  if (data == nullptr) {
    *length = object.digestLength;
    return 1;
  }
  // A buffer that is too small still receives the needed length in *length, so the caller can
  // retry.
  if (*length < object.digestLength) {
    *length = object.digestLength;
    return Fail(ERROR_MORE_DATA);
  }
  std::copy(object.digest, object.digest + object.digestLength, data);
  *length = object.digestLength;
  return 1;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  const auto found = state.hashes.find(hash);
  if (found == state.hashes.end()) return Fail(ERROR_INVALID_HANDLE);
  // The OpenSSL context is freed before the map entry and its object are erased.
  EVP_MD_CTX_free(found->second->context);
  state.hashes.erase(found);
  return 1;
}

uint32_t SimOpenCryptObjects() {
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  return static_cast<uint32_t>(state.providers.size() + state.hashes.size());
}

void SimFailNextCryptHashes(ALG_ID algorithm, uint32_t count) {
  CryptState& state = State();
  std::lock_guard hold(state.lock);
  state.failAlgorithm = algorithm;
  state.failCount = count;
}

}  // namespace Vexo::Os
