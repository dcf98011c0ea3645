// How the process's allocator is set up for a host that streams one session
// after another.
#pragma once

#include <optional>
#include <string>

namespace deskhelp {

// Call first in main, before any thread exists. Where the kernel gives
// transparent huge pages only to memory that asks for them ("madvise"),
// runs the program again in place (execv, same process id) with glibc told
// to ask for them for its large blocks. Each session maps its encoder's and
// pictures' memory anew (see below), and on 4 KB pages its page faults cost
// more than the work: libvpx's set-up for 1080p took 180 ms, 13 600 faults,
// in a warm process, and 10-30 ms on huge pages. The restart costs about
// 30 ms (the libraries are loaded twice). The restarted program puts
// GLIBC_TUNABLES back as it was, for the programs it starts. Returns where
// a restart is not needed (huge pages always or never, the setting already
// given), not possible, the allocator is not glibc's, or a tool is loaded
// into the program (LD_PRELOAD: valgrind would lose it).
void RestartWithHugePagesForLargeBlocks(char* argv[]);

// The kernel's transparent huge page mode: "always", "madvise" or "never";
// "" where it does not say.
std::string TransparentHugePageMode();

// GLIBC_TUNABLES (`current`, null when unset) with glibc's huge-page
// setting added; nothing when it already gives that setting, whatever its
// value, so that a person's own choice stands.
std::optional<std::string> TunablesWithHugePages(const char* current);

// Call at process start, before any thread exists. Blocks of a megabyte and
// more (encoder pictures, screen frames) then come from mmap and go back to
// the system when freed. Left to itself glibc raises this threshold after
// the first such block is freed, and from then on keeps them in the arenas
// of each streaming session's short-lived threads, where the host's memory
// grew by 12-15 MB per session. Frames are pooled by the capturer, so this
// costs no mapping per frame. Does nothing outside glibc.
void SetUpAllocatorForStreaming();

// Call once a streaming session has ended. The session's encoder and
// transport freed tens of megabytes, much of it on threads that lived only
// for this session. glibc keeps such pages in those threads' arenas, where
// the next session's threads rarely reuse them, so a host serving one
// session after another would grow by megabytes each time. This hands the
// free pages back now. Does nothing outside glibc.
void ReturnFreePagesAfterSession();

}  // namespace deskhelp
