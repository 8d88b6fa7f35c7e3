// Sanitizer defaults of the export tests (the environment's options still
// win). Each test opens a fresh copy of the library, and every copy's
// thread-local storage touched by the main thread grows the thread's
// dynamic TLS vector; once enough copies have been opened for the vector to
// be reallocated, the runtime's tracking of __tls_get_addr crashes the leak
// checker at exit ("Tracer caught signal 11"). Without that tracking the
// leak checker no longer scans those dynamic TLS blocks for roots; the
// libraries keep nothing there that only TLS points to.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
