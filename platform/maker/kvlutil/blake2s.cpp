/*
 * Computes BLAKE2s-256 through an OpenSSL EVP digest context. The context is created on the first
 * blake2s_init and reused by later ones. started_ gates update and final, and the destructor frees
 * the context.
 */
#include "platform/maker/kvlutil/blake2s.h"

#include <openssl/evp.h>

blake2s_state::~blake2s_state() { EVP_MD_CTX_free(context_); }

int blake2s_init(blake2s_state* state, size_t outlen) {
  if (state == nullptr) {
    return -1;
  }
  // Cleared before any check, so a failed init leaves the state unusable rather than still running
  // an earlier digest.
  state->started_ = false;
  if (outlen != BLAKE2S_OUTBYTES) {
    return -1;
  }
  if (state->context_ == nullptr) {
    state->context_ = EVP_MD_CTX_new();
    if (state->context_ == nullptr) {
      return -1;
    }
  }
  if (EVP_DigestInit_ex(state->context_, EVP_blake2s256(), nullptr) != 1) {
    return -1;
  }
  state->started_ = true;
  return 0;
}

int blake2s_update(blake2s_state* state, const void* in, size_t inlen) {
  if (state == nullptr || !state->started_ || (in == nullptr && inlen != 0)) {
    return -1;
  }
  if (inlen == 0) {
    return 0;
  }
  return EVP_DigestUpdate(state->context_, in, inlen) == 1 ? 0 : -1;
}

int blake2s_final(blake2s_state* state, void* out, size_t outlen) {
  if (state == nullptr || !state->started_ || out == nullptr || outlen < BLAKE2S_OUTBYTES) {
    return -1;
  }
  // Cleared before finishing, so the digest ends even when EVP_DigestFinal_ex fails.
  state->started_ = false;
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(state->context_, static_cast<unsigned char*>(out), &written) != 1 ||
      written != BLAKE2S_OUTBYTES) {
    return -1;
  }
  return 0;
}
