/*
 * Implements the classic MD5 calls over an OpenSSL EVP digest context held inside MD5_CTX: init
 * creates the context once and restarts it, update feeds bytes, final writes the digest, and the
 * destructor frees the context.
 */
#include "platform/maker/kvlutil/md5.h"

#include <openssl/evp.h>

#include <cstring>

MD5_CTX::~MD5_CTX() { EVP_MD_CTX_free(context_); }

void MD5Init(MD5_CTX* context) {
  if (context == nullptr) return;
  if (context->context_ == nullptr) context->context_ = EVP_MD_CTX_new();
  // A failed start frees the context and leaves it null, so later updates are ignored and final
  // gives zeros.
  if (context->context_ != nullptr && EVP_DigestInit_ex(context->context_, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(context->context_);
    context->context_ = nullptr;
  }
}

void MD5Update(MD5_CTX* context, const uint8_t* input, uint32_t length) {
  if (context == nullptr || context->context_ == nullptr || (input == nullptr && length != 0)) return;
  EVP_DigestUpdate(context->context_, input, length);
}

void MD5Final(uint8_t digest[16], MD5_CTX* context) {
  std::memset(digest, 0, 16);
  if (context == nullptr || context->context_ == nullptr) return;
  unsigned int size = 0;
  uint8_t out[EVP_MAX_MD_SIZE];
  if (EVP_DigestFinal_ex(context->context_, out, &size) == 1 && size == 16) std::memcpy(digest, out, 16);
}
