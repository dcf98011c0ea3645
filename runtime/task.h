// The runtime's named threads and task posting.
//
// TID_UI is the thread that runs RunMessageLoop (the main thread of the
// program); TID_IO serves resource requests; TID_FILE reads files. Tasks
// posted to one thread run there one after another in the order posted.
#pragma once

#include <chrono>
#include <functional>

namespace deskhelp::runtime {

enum ThreadId { TID_UI, TID_IO, TID_FILE };

using Task = std::function<void()>;

// Returns false (and drops the task) when the thread is not running.
bool PostTask(ThreadId thread, Task task);
bool PostDelayedTask(ThreadId thread, Task task, std::chrono::milliseconds delay);
bool CurrentlyOn(ThreadId thread);

// Runs UI tasks on the calling thread until QuitMessageLoop.
void RunMessageLoop();
// Callable from any thread.
void QuitMessageLoop();

// Starts the IO and file threads and makes the calling thread the UI thread;
// stopping runs the tasks still queued on IO and file, then joins them.
// Initialize/Shutdown use this; programs that need the threads without a
// browser (tests) may use it directly. Only one instance at a time.
class TaskThreads {
 public:
  TaskThreads();
  ~TaskThreads();
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
};

}  // namespace deskhelp::runtime
