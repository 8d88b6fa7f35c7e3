// The CryptoAPI calls the controller hashes files with: a verify-only
// context of the AES provider and MD5 and SHA-256 hash objects, computed
// with OpenSSL's digests.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

namespace Vexo::Os {

using HCRYPTPROV = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = uint32_t;

inline constexpr DWORD PROV_RSA_AES = 24;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr ALG_ID CALG_MD5 = 0x00008003;
inline constexpr ALG_ID CALG_SHA_256 = 0x0000800C;
inline constexpr DWORD HP_HASHVAL = 0x0002;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_UID = 0x80090001;

// Only the verify-only context of PROV_RSA_AES without a container.
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// MD5 or SHA-256, without a key.
BOOL CryptCreateHash(HCRYPTPROV provider, ALG_ID algorithm, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
// HP_HASHVAL: the digest into `data` (*length: room in, digest length out);
// the hash takes no more data afterwards.
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD parameter, BYTE* data, DWORD* length, DWORD flags);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// For tests: how many contexts and hash objects are open, and making the
// next `count` hash objects of an algorithm fail (NTE_BAD_ALGID).
uint32_t SimOpenCryptObjects();
void SimFailNextCryptHashes(ALG_ID algorithm, uint32_t count);

}  // namespace Vexo::Os
