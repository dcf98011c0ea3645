// Waiting for webrtcbin's replies: GstPromise callbacks, their errors, and a
// caller that waits for an answer handed on by another thread.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "rtc/handover.h"

namespace deskhelp::rtcengine {

// One answer, given once on any thread and waited for on another.
class Completion {
 public:
  // The first call counts; later ones are ignored.
  void Finish(bool success, std::string text);
  // The answer's success and text, or false with "the media engine did not
  // answer" once `timeout` has passed.
  bool Wait(std::chrono::milliseconds timeout, std::string* text);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string error_;
};

// The text of a promise's error reply, or "" for a plain reply.
std::string PromiseError(GstPromise* promise, GstPromiseResult result);

// A reference to a promise that a task carries: released when the task is
// done, or dropped unrun by a stopping thread.
std::shared_ptr<GstPromise> HoldPromise(GstPromise* promise);

template <typename F>
GstPromise* MakePromise(F&& on_reply) {
  using Fn = std::function<void(GstPromise*)>;
  // Replied to, and released, on webrtcbin's thread.
  auto* fn = new Fn(std::forward<F>(on_reply));
  HandOver(fn);
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        TakeOver(data);
        (*static_cast<Fn*>(data))(promise);
      },
      fn,
      [](gpointer data) {
        TakeOver(data);
        delete static_cast<Fn*>(data);
      });
}

}  // namespace deskhelp::rtcengine
