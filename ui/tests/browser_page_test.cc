// The Conductor's page over a browser: what the Conductor shows before the
// page has loaded waits for it, in order; afterwards it goes straight in,
// and calls of several threads around the load end keep each thread's
// order.
#include "ui/browser_page.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace deskhelp {
namespace {

using runtime::RefPtr;

// A main frame that records the scripts it is given.
class RecordingFrame : public runtime::Frame {
 public:
  bool IsValid() override { return true; }
  bool IsMain() override { return true; }
  std::string GetIdentifier() override { return "main"; }
  std::string GetURL() override { return "https://deskhelp/index.html"; }
  RefPtr<runtime::Browser> GetBrowser() override { return nullptr; }
  void ExecuteJavaScript(const std::string& code, const std::string&, int) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(code);
  }
  void EvaluateJavaScript(const std::string&,
                          std::function<void(bool, const Json::Value&)>) override {}
  void LoadString(const std::string&, const std::string&) override {}
  void LoadURL(const std::string&) override {}

  std::vector<std::string> scripts() {
    std::lock_guard lock(mutex_);
    return scripts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> scripts_;
};

class OneFrameBrowser : public runtime::Browser {
 public:
  explicit OneFrameBrowser(RefPtr<RecordingFrame> frame) : frame_(std::move(frame)) {}
  RefPtr<runtime::BrowserHost> GetHost() override { return nullptr; }
  RefPtr<runtime::Frame> GetMainFrame() override { return RefPtr<runtime::Frame>(frame_); }
  RefPtr<runtime::Frame> GetFrame(const std::string&) override { return GetMainFrame(); }
  bool IsSame(const RefPtr<runtime::Browser>& that) override { return that.get() == this; }
  int GetIdentifier() override { return 1; }
  bool IsPopup() override { return false; }

 private:
  RefPtr<RecordingFrame> frame_;
};

TEST(BrowserPageTest, ScriptsBeforeTheLoadEndWaitForItInOrder) {
  auto frame = runtime::MakeRef<RecordingFrame>();
  BrowserPage page(runtime::MakeRef<OneFrameBrowser>(frame));
  page.RunScript("onConnecting()");
  page.RunScript("onSignedIn('123456789')");
  EXPECT_TRUE(frame->scripts().empty()) << "ran before the page's functions exist";

  page.OnLoaded();
  EXPECT_EQ(frame->scripts(),
            (std::vector<std::string>{"onConnecting()", "onSignedIn('123456789')"}));
  page.RunScript("onRequest('Sam')");
  page.OnLoaded();  // a later load end (a reload) runs nothing again
  EXPECT_EQ(frame->scripts().size(), 3u);
  EXPECT_EQ(frame->scripts().back(), "onRequest('Sam')");
}

TEST(BrowserPageTest, EachThreadsScriptsKeepTheirOrderAcrossTheLoadEnd) {
  auto frame = runtime::MakeRef<RecordingFrame>();
  BrowserPage page(runtime::MakeRef<OneFrameBrowser>(frame));
  constexpr int kScripts = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kScripts; ++i)
        page.RunScript(std::to_string(t) + ":" + std::to_string(i));
    });
  std::thread loader([&] { page.OnLoaded(); });
  for (auto& thread : threads) thread.join();
  loader.join();

  std::vector<std::string> scripts = frame->scripts();
  ASSERT_EQ(scripts.size(), 2u * kScripts);
  int next[2] = {0, 0};
  for (const std::string& script : scripts) {
    int t = script[0] - '0';
    ASSERT_TRUE(t == 0 || t == 1) << script;
    EXPECT_EQ(script.substr(2), std::to_string(next[t])) << "thread " << t;
    next[t] = std::stoi(script.substr(2)) + 1;
  }
}

}  // namespace
}  // namespace deskhelp
