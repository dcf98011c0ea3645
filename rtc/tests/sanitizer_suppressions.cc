// Sanitizer settings for the engine tests, limited to the libraries' own
// code. Compiled into the test programs, so no environment is needed.

#include <openssl/crypto.h>

// OpenSSL's clean-up at exit frees its global tables, and with them the
// only reference to the per-thread state (random generators, error queue)
// of threads that used it and ended before: GStreamer's DTLS threads, now
// and then. LeakSanitizer then reported that state as lost, from
// CRYPTO_zalloc with no caller (libcrypto has no frame pointers). Skipping
// the clean-up leaves it reachable; what a program leaks itself is still
// found. Runs before main, so before anything else starts OpenSSL.
[[maybe_unused]] static const int kOpenSslWithoutExitCleanUp =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

// LeakSanitizer: GLib's library constructor keeps a 16 KiB block for the
// life of the process (allocated when the first GStreamer plugin loads), and
// x264 keeps the copies of its settings when it refuses to open an encoder
// (the encoder failure test makes it refuse). GStreamer's DTLS element
// makes OpenSSL keep per-thread state (error queue, random generator) on
// GStreamer's pooled streaming threads, which are still parked when the
// process exits. None of these libraries has frame pointers, so the
// report's stack ends inside them and can only be matched by the library's
// name. fontconfig (the host's session bar, through Pango) loses a few
// hundred bytes once, while it reads its configuration files.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libx264.so\n"
         "leak:libgstdtls.so\n"
         "leak:libfontconfig.so\n";
}

// ThreadSanitizer: GLib and GStreamer are not instrumented, and GLib's
// mutexes are futexes the sanitizer cannot see, so the memory those
// libraries touch through the sanitizer's interceptors (memcpy, free, ...)
// looks raced between their threads. Accesses made by code outside our
// instrumented program are therefore ignored, while the synchronization
// they do through intercepted calls still counts. Our own code is checked
// whatever is below it on the stack (every task of ours runs under GLib's
// main loop); where our objects cross threads inside those libraries,
// rtc/handover.h says so.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

// Threads that GLib makes for the libraries are theirs to join; libnice's
// UPnP thread now and then has ended but is not yet joined when the process
// exits. This also covers a thread of ours started from a task on an engine
// thread (the capture thread); the session renewal test checks that those
// end with their session.
extern "C" const char* __tsan_default_suppressions() { return "thread:libglib-2.0.so\n"; }
