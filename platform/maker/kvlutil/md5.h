// MD5 of the maker's utility library (RFC 1321), with the calls of the
// classic MD5Init / MD5Update / MD5Final interface.
#pragma once

#include <cstdint>

struct evp_md_ctx_st;

// The running state of one digest, in the caller's frame; its destructor
// releases the digest context.
class MD5_CTX {
 public:
  MD5_CTX() = default;
  ~MD5_CTX();
  MD5_CTX(const MD5_CTX&) = delete;
  MD5_CTX& operator=(const MD5_CTX&) = delete;

 private:
  friend void MD5Init(MD5_CTX* context);
  friend void MD5Update(MD5_CTX* context, const uint8_t* input, uint32_t length);
  friend void MD5Final(uint8_t digest[16], MD5_CTX* context);

  evp_md_ctx_st* context_ = nullptr;
};

void MD5Init(MD5_CTX* context);
void MD5Update(MD5_CTX* context, const uint8_t* input, uint32_t length);
// Writes the 16-byte digest; a context that could not be started gives 16
// zero bytes.
void MD5Final(uint8_t digest[16], MD5_CTX* context);
