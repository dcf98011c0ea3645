// The runtime's thread rules hold in every build: a call made on the wrong
// thread stops the program with the reason.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "runtime/browser.h"
#include "runtime/resource_manager.h"
#include "runtime/task.h"

namespace deskhelp::runtime {
namespace {

TEST(ThreadCheckDeathTest, CallOnTheWrongThreadStopsTheProgram) {
  // Re-runs the test binary for each case: the threads here must not be
  // forked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    ThreadId thread;  // where the call is made
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {"BrowserView::GetWindow on IO", TID_IO,
       [] { BrowserView::CreateBrowserView(nullptr, "about:blank")->GetWindow(); },
       "Check failed: CurrentlyOn\\(TID_UI\\)"},
      {"BrowserView::GetForBrowser on file", TID_FILE, [] { BrowserView::GetForBrowser(nullptr); },
       "Check failed: CurrentlyOn\\(TID_UI\\)"},
      {"Window::CreateTopLevelWindow on IO", TID_IO, [] { Window::CreateTopLevelWindow(nullptr); },
       "Check failed: CurrentlyOn\\(TID_UI\\)"},
      {"RunMessageLoop on IO", TID_IO, [] { RunMessageLoop(); },
       "Check failed: CurrentlyOn\\(TID_UI\\)"},
      {"ResourceManager::AddArchiveProvider on UI", TID_UI,
       [] { MakeRef<ResourceManager>()->AddArchiveProvider("https://x/", "x.zip", "", 0, ""); },
       "Check failed: CurrentlyOn\\(TID_IO\\)"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          TaskThreads threads;
          if (c.thread == TID_UI) {
            c.call();
          } else {
            std::promise<void> done;
            PostTask(c.thread, [&] {
              c.call();
              done.set_value();
            });
            done.get_future().wait();
          }
        },
        c.message)
        << c.name;
  }
}

TEST(ThreadCheckTest, TheSameCallsOnTheirOwnThreadGoOn) {
  TaskThreads threads;
  EXPECT_FALSE(BrowserView::CreateBrowserView(nullptr, "about:blank")->GetWindow());
  EXPECT_FALSE(BrowserView::GetForBrowser(nullptr));
  // No runtime is running: there is no window to take over.
  EXPECT_FALSE(Window::CreateTopLevelWindow(nullptr));
  std::promise<size_t> providers;
  auto manager = MakeRef<ResourceManager>();
  PostTask(TID_IO, [&] {
    manager->AddArchiveProvider("https://x/", "x.zip", "", 0, "");
    providers.set_value(manager->GetProviderCount());
  });
  EXPECT_EQ(providers.get_future().get(), 1u);
}

}  // namespace
}  // namespace deskhelp::runtime
