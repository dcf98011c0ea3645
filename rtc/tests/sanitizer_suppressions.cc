// Sanitizer suppressions for the engine tests, limited to the libraries'
// own code. Compiled into the test programs, so no environment is needed.
//
// LeakSanitizer: GLib's library constructor keeps a 16 KiB block for the
// life of the process (allocated when the first GStreamer plugin loads).
// GLib has no frame pointers, so the report's stack ends inside GLib and
// can only be matched by the library's name.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }
