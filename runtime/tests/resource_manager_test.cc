/*
 * Checks that a resource manager serves URLs under a prefix from a zip archive, using real task
 * threads and a temporary directory. The test thread hands each manager call to the IO thread
 * through a blocking helper, while a recording callback reports back through atomics. A request
 * goes in two steps: the load is announced and, if the manager defers it, its callback is awaited;
 * then the handler is fetched with the same request object. The archive is named by a relative
 * path, so the fixture moves the working directory for the length of each test.
 */
#include "runtime/resource_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "runtime/task.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace deskhelp::runtime {
namespace {

// Written on the thread that calls Continue and polled from the test thread, hence the atomics.
class Callback : public RequestCallback {
 public:
  // `calls_` last: a waiter that sees it counted also sees the rest.
  void Continue(bool allow) override {
    allowed_ = allow;
    on_io_ = CurrentlyOn(TID_IO);
    ++calls_;
  }
  std::atomic<int> calls_{0};
  std::atomic<bool> allowed_{false};
  std::atomic<bool> on_io_{false};
};

// Runs `body` on the IO thread and waits for it.
template <typename Body>
void OnIo(Body body) {
  // The task holds references to `done` and `body`, which stay valid because this function does
  // not return before `done` is set.
  std::atomic<bool> done{false};
  PostTask(TID_IO, [&] {
    body();
    done = true;
  });
  while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class ResourceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests register the archive as plain "ui.qz", which resolves against the current
    // directory. TearDown puts the old directory back before `dir_` is destroyed.
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  struct Served {
    ReturnValue rv;
    int calls;
    RefPtr<ResourceHandler> handler;
  };

  Served Request(const RefPtr<ResourceManager>& manager, const std::string& url) {
    auto request = MakeRef<runtime::Request>(next_id_++, url, "GET", "Document");
    auto callback = MakeRef<Callback>();
    Served served{};
    OnIo([&] { served.rv = manager->OnBeforeResourceLoad(nullptr, nullptr, request, callback); });
    // The result of the wait is not checked here: after a timeout `calls` is 0 and `on_io_` is
    // still false, so the expectation below fails.
    if (served.rv == RV_CONTINUE_ASYNC)
      test::WaitUntil([&] { return callback->calls_ > 0; }, std::chrono::seconds(5));
    served.calls = callback->calls_;
    EXPECT_TRUE(served.rv != RV_CONTINUE_ASYNC || callback->on_io_);
    OnIo([&] { served.handler = manager->GetResourceHandler(nullptr, nullptr, request); });
    return served;
  }

  test::TempDir dir_;
  std::filesystem::path previous_;
  // Declared after `dir_`, so the threads are destroyed before the directory is.
  TaskThreads threads_;
  uint64_t next_id_ = 1;
};

TEST_F(ResourceManagerTest, ServesEntriesCaseInsensitivelyWithoutQueryOrFragment) {
  ASSERT_TRUE(test::WriteZip(
      dir_ / "ui.qz",
      {{"Index.html", "<title>x</title>"}, {"css/Style.css", "body{}"}, {"README", "plain"}}));
  auto manager = MakeRef<ResourceManager>();
  OnIo([&] { manager->AddArchiveProvider("https://deskhelp/", "ui.qz", "", 100, ""); });

  struct Case {
    const char* url;
    const char* data;  // null: not served
    const char* mime;
  } cases[] = {
      {"https://deskhelp/index.html", "<title>x</title>", "text/html"},
      {"https://deskhelp/INDEX.HTML?x=1#y", "<title>x</title>", "text/html"},
      {"https://deskhelp/css/style.CSS#frag", "body{}", "text/css"},
      {"https://deskhelp/readme", "plain", "text/html"},
      {"https://deskhelp/missing.html", nullptr, nullptr},
      {"https://deskhelp/", nullptr, nullptr},
      {"https://deskhelp/../index.html", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    Served served = Request(manager, c.url);
    // A miss is deferred and continued once just like a hit; only the absent handler tells them
    // apart.
    EXPECT_EQ(served.rv, RV_CONTINUE_ASYNC) << c.url;
    EXPECT_EQ(served.calls, 1) << c.url;
    if (!c.data) {
      EXPECT_FALSE(served.handler) << c.url;
      continue;
    }
    ASSERT_TRUE(served.handler) << c.url;
    EXPECT_EQ(served.handler->GetData(), c.data);
    EXPECT_EQ(served.handler->GetMimeType(), c.mime);
    EXPECT_EQ(served.handler->GetStatus(), 200);
  }
  // Other origins are not the provider's business.
  EXPECT_EQ(Request(manager, "https://example.test/index.html").rv, RV_CONTINUE);
  // Shares the host's first letters but not the slash that ends the prefix, so it must not match.
  EXPECT_EQ(Request(manager, "https://deskhelpx/index.html").rv, RV_CONTINUE);
}

TEST_F(ResourceManagerTest, ArchiveIsReadOnceAndMissingArchiveServesNothing) {
  auto manager = MakeRef<ResourceManager>();
  OnIo([&] { manager->AddArchiveProvider("https://deskhelp/", "ui.qz", "", 100, ""); });
  // No ui.qz yet: nothing is served ...
  EXPECT_FALSE(Request(manager, "https://deskhelp/index.html").handler);
  // ... and an archive that appears later is not read again in this run.
  ASSERT_TRUE(test::WriteZip(dir_ / "ui.qz", {{"index.html", "late"}}));
  EXPECT_FALSE(Request(manager, "https://deskhelp/index.html").handler);

  // A second manager does its own first read, so it finds the file that the first one goes on
  // ignoring.
  auto fresh = MakeRef<ResourceManager>();
  OnIo([&] { fresh->AddArchiveProvider("https://deskhelp/", "ui.qz", "", 100, ""); });
  ASSERT_TRUE(Request(fresh, "https://deskhelp/index.html").handler);
  std::filesystem::remove(dir_ / "ui.qz");
  // Served from memory after the first read.
  auto again = Request(fresh, "https://deskhelp/index.html").handler;
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetData(), "late");
}

TEST_F(ResourceManagerTest, RequestsDuringLoadingAllGetAnswered) {
  std::vector<std::pair<std::string, std::string>> entries;
  // Each entry is 20000 copies of one letter chosen by its index, so a mixed-up answer shows: f1
  // is all 'b', and f27 is too, as 27 % 26 is 1.
  for (int i = 0; i < 200; ++i)
    entries.push_back({"f" + std::to_string(i), std::string(20000, 'a' + i % 26)});
  ASSERT_TRUE(test::WriteZip(dir_ / "ui.qz", entries));
  auto manager = MakeRef<ResourceManager>();
  std::vector<RefPtr<Callback>> callbacks;
  std::vector<RefPtr<runtime::Request>> requests;
  // Registration and all 50 requests share one IO task, so no callback can run on that thread
  // until the last request is in.
  OnIo([&] {
    manager->AddArchiveProvider("https://deskhelp/", "ui.qz", "", 100, "");
    for (int i = 0; i < 50; ++i) {
      requests.push_back(MakeRef<runtime::Request>(
          1000 + i, "https://deskhelp/F" + std::to_string(i), "GET", "Other"));
      callbacks.push_back(MakeRef<Callback>());
      EXPECT_EQ(manager->OnBeforeResourceLoad(nullptr, nullptr, requests.back(), callbacks.back()),
                RV_CONTINUE_ASYNC);
    }
  });
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        for (auto& c : callbacks)
          if (c->calls_ != 1) return false;
        return true;
      },
      std::chrono::seconds(10)));
  OnIo([&] {
    for (int i = 0; i < 50; ++i) {
      auto handler = manager->GetResourceHandler(nullptr, nullptr, requests[i]);
      // A failed assertion leaves only this lambda, so OnIo still sets `done` and the test thread
      // is not left waiting.
      ASSERT_TRUE(handler);
      EXPECT_EQ(handler->GetData(), std::string(20000, 'a' + i % 26));
    }
  });
}

}  // namespace
}  // namespace deskhelp::runtime
