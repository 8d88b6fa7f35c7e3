// BLAKE2s-256 of the maker's utility library, with the calls of the BLAKE2
// reference interface (0 on success, -1 on failure).
#pragma once

#include <cstddef>

struct evp_md_ctx_st;

inline constexpr size_t BLAKE2S_OUTBYTES = 32;

// The running state of one digest. It lives in the caller's frame; its
// destructor releases the digest context, so a digest abandoned before
// blake2s_final (or started again with blake2s_init) leaks nothing.
class blake2s_state {
 public:
  blake2s_state() = default;
  ~blake2s_state();
  blake2s_state(const blake2s_state&) = delete;
  blake2s_state& operator=(const blake2s_state&) = delete;

 private:
  friend int blake2s_init(blake2s_state* state, size_t outlen);
  friend int blake2s_update(blake2s_state* state, const void* in, size_t inlen);
  friend int blake2s_final(blake2s_state* state, void* out, size_t outlen);

  evp_md_ctx_st* context_ = nullptr;
  bool started_ = false;  // between blake2s_init and blake2s_final
};

// Starts (or restarts) a digest; only the 32-byte digest length is offered.
int blake2s_init(blake2s_state* state, size_t outlen);
// Feeds inlen bytes; a started state is required.
int blake2s_update(blake2s_state* state, const void* in, size_t inlen);
// Writes the 32-byte digest to out (outlen at least 32) and ends the digest;
// a further update or final fails until the next blake2s_init.
int blake2s_final(blake2s_state* state, void* out, size_t outlen);
