// A browser that records the scripts run in its main frame and the requests
// to raise its window, for tests of the Conductor without Chromium.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/browser.h"

namespace deskhelp::test {

class RecordingBrowser;

class RecordingFrame : public runtime::Frame {
 public:
  explicit RecordingFrame(RecordingBrowser* browser) : browser_(browser) {}
  bool IsValid() override { return true; }
  bool IsMain() override { return true; }
  std::string GetIdentifier() override { return "main"; }
  std::string GetURL() override { return "https://deskhelp/index.html"; }
  runtime::RefPtr<runtime::Browser> GetBrowser() override;
  void ExecuteJavaScript(const std::string& code, const std::string& script_url,
                         int start_line) override;
  void EvaluateJavaScript(const std::string&,
                          std::function<void(bool, const Json::Value&)>) override {}
  void LoadString(const std::string&, const std::string&) override {}
  void LoadURL(const std::string&) override {}

 private:
  RecordingBrowser* browser_;
};

class RecordingHost : public runtime::BrowserHost {
 public:
  explicit RecordingHost(RecordingBrowser* browser) : browser_(browser) {}
  runtime::RefPtr<runtime::Browser> GetBrowser() override;
  bool TryCloseBrowser() override { return true; }
  void CloseBrowser(bool) override {}
  unsigned long GetWindowHandle() override { return 0; }
  bool RestoreAndRaiseWindow() override;

 private:
  RecordingBrowser* browser_;
};

class RecordingBrowser : public runtime::Browser {
 public:
  RecordingBrowser()
      : frame_(runtime::MakeRef<RecordingFrame>(this)),
        host_(runtime::MakeRef<RecordingHost>(this)) {}

  runtime::RefPtr<runtime::BrowserHost> GetHost() override { return host_; }
  runtime::RefPtr<runtime::Frame> GetMainFrame() override {
    std::lock_guard lock(mutex_);
    return closed_ ? nullptr : frame_;
  }
  runtime::RefPtr<runtime::Frame> GetFrame(const std::string&) override { return GetMainFrame(); }
  bool IsSame(const runtime::RefPtr<runtime::Browser>& that) override { return that.get() == this; }
  int GetIdentifier() override { return 1; }
  bool IsPopup() override { return false; }

  // Page calls, and "raise" where the window was raised, in order.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  bool WaitForCall(const std::string& call, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

 private:
  runtime::RefPtr<RecordingFrame> frame_;
  runtime::RefPtr<RecordingHost> host_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool closed_ = false;
};

inline runtime::RefPtr<runtime::Browser> RecordingFrame::GetBrowser() {
  return runtime::RefPtr<runtime::Browser>(browser_);
}
inline void RecordingFrame::ExecuteJavaScript(const std::string& code, const std::string&, int) {
  browser_->Record(code);
}
inline runtime::RefPtr<runtime::Browser> RecordingHost::GetBrowser() {
  return runtime::RefPtr<runtime::Browser>(browser_);
}
inline bool RecordingHost::RestoreAndRaiseWindow() {
  browser_->Record("raise");
  return true;
}

}  // namespace deskhelp::test
