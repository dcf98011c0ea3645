// Sanitizer suppressions for the engine tests, limited to the libraries'
// own code. Compiled into the test programs, so no environment is needed.

// LeakSanitizer: GLib's library constructor keeps a 16 KiB block for the
// life of the process (allocated when the first GStreamer plugin loads).
// GLib has no frame pointers, so the report's stack ends inside GLib and
// can only be matched by the library's name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

// ThreadSanitizer: GLib's mutexes and GStreamer's hand-offs between its
// streaming threads are futex-based and invisible to the sanitizer, so
// every object passed between those threads (messages, buffers, slices)
// looks raced. Reports whose stacks run through these libraries are
// theirs; races between our own threads have no such frame.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgstreamer-1.0.so\n"
         "race:libgstbase-1.0.so\n"
         "race:libgstapp-1.0.so\n"
         "race:libgstvideo-1.0.so\n"
         "race:libgstrtp-1.0.so\n"
         "race:libgstsdp-1.0.so\n"
         "race:libgstwebrtc-1.0.so\n"
         "race:libgstwebrtcnice-1.0.so\n"
         "race:libnice.so\n"
         "race:/gstreamer-1.0/\n"
         "race:libx264.so\n"
         "race:libvpx.so\n"
         "race:libssl.so\n"
         "race:libcrypto.so\n"
         "race:libusrsctp.so\n"
         "deadlock:libglib-2.0.so\n"
         "deadlock:libgstreamer-1.0.so\n"
         "deadlock:/gstreamer-1.0/\n";
}
