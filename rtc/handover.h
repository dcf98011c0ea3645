// Objects of ours that pass between threads inside GLib or GStreamer
// (signal closure data, promise callbacks, a buffer's release callback) are
// ordered by GLib's futex-based locks, which ThreadSanitizer cannot see. These
// calls state that order where such an object is handed over and where it is
// taken back, so the sanitizer checks our code on both sides instead of
// reporting the hand-over itself. They compile to nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define DESKHELP_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DESKHELP_TSAN 1
#endif
#endif

#ifdef DESKHELP_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace deskhelp::rtcengine {

// Call once `object` is complete and before the library can pass it on.
inline void HandOver(const void* object) {
#ifdef DESKHELP_TSAN
  __tsan_release(const_cast<void*>(object));
#else
  (void)object;
#endif
}

// Call on the receiving thread before `object` is used.
inline void TakeOver(const void* object) {
#ifdef DESKHELP_TSAN
  __tsan_acquire(const_cast<void*>(object));
#else
  (void)object;
#endif
}

}  // namespace deskhelp::rtcengine
