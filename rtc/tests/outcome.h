// The one outcome of a create or set call on a peer connection, for the
// engine's tests: waited for, with a created description's text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "rtc/peer_connection_interface.h"

namespace deskhelp::test {

class Outcome : public rtcengine::CreateSessionDescriptionObserver,
                public rtcengine::SetSessionDescriptionObserver {
 public:
  void OnSuccess(rtcengine::SessionDescriptionInterface* desc) override {
    if (desc) desc->ToString(&sdp);
    created.reset(desc);
    Finish(true, "");
  }
  void OnSuccess() override { Finish(true, ""); }
  void OnFailure(const std::string& error) override { Finish(false, error); }

  // True for success; false for failure or no outcome within `patience`.
  bool Wait(std::string* error = nullptr,
            std::chrono::seconds patience = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, patience, [&] { return done_; })) {
      if (error) *error = "no outcome";
      return false;
    }
    if (error) *error = error_;
    return ok_;
  }
  // A created description, and its text.
  std::unique_ptr<rtcengine::SessionDescriptionInterface> created;
  std::string sdp;

 private:
  void Finish(bool ok, std::string error) {
    std::lock_guard lock(mutex_);
    done_ = true;
    ok_ = ok;
    error_ = std::move(error);
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string error_;
};

}  // namespace deskhelp::test
