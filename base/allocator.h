// How the process's allocator is set up for a host that streams one session
// after another.
#pragma once

namespace deskhelp {

// Call at process start, before any thread exists. Blocks of a megabyte and
// more (encoder pictures, screen frames) then come from mmap and go back to
// the system when freed. Left to itself glibc raises this threshold after
// the first such block is freed, and from then on keeps them in the arenas
// of each streaming session's short-lived threads, where the host's memory
// grew by 12-15 MB per session. Frames are pooled by the capturer, so this
// costs no mapping per frame. Does nothing outside glibc.
void SetUpAllocatorForStreaming();

}  // namespace deskhelp
