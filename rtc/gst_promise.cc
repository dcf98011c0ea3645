#include "rtc/gst_promise.h"

namespace deskhelp::rtcengine {

void Completion::Finish(bool success, std::string text) {
  std::lock_guard lock(mutex_);
  if (done_) return;
  done_ = true;
  ok_ = success;
  error_ = std::move(text);
  cv_.notify_all();
}

bool Completion::Wait(std::chrono::milliseconds timeout, std::string* text) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
    *text = "the media engine did not answer";
    return false;
  }
  *text = error_;
  return ok_;
}

std::string PromiseError(GstPromise* promise, GstPromiseResult result) {
  if (result != GST_PROMISE_RESULT_REPLIED) return "the request was not answered";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return "";
  GError* error = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
  }
  return "";
}

std::shared_ptr<GstPromise> HoldPromise(GstPromise* promise) {
  return std::shared_ptr<GstPromise>(gst_promise_ref(promise),
                                     [](GstPromise* p) { gst_promise_unref(p); });
}

}  // namespace deskhelp::rtcengine
