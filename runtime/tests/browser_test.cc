// The runtime against real Chromium: page calls from several threads, text
// that is not valid UTF-8, and the window brought back for the user.
#include "runtime/browser.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/tests/runtime_host.h"
#include "testing/wait.h"
#include "testing/x_facts.h"
#include "testing/x_server.h"

namespace deskhelp::runtime {
namespace {

using std::chrono::seconds;
using test::RuntimeHost;
using test::WaitUntil;
using test::XFacts;
using test::XServer;

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  reader->parse(text.data(), text.data() + text.size(), &value, nullptr);
  return value;
}

// Two threads make page calls at once, one of them alternating
// ExecuteJavaScript and EvaluateJavaScript: each thread's calls run in the
// page in the order made.
TEST(PageCallsTest, CallsOfEachThreadReachThePageInOrder) {
  XServer x;
  ASSERT_TRUE(x.ok());
  RuntimeHost host("data:text/html,<title>calls</title><script>window.seen = [];</script>");
  ASSERT_TRUE(host.initialized());
  ASSERT_TRUE(host.WaitForScript("Array.isArray(window.seen)"));
  RefPtr<Frame> frame = host.browser()->GetMainFrame();
  ASSERT_TRUE(frame);

  constexpr int kCalls = 300;
  std::atomic<int> evaluated{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string push = "seen.push([" + std::to_string(t) + ", " + std::to_string(i) + "])";
        if (t == 1 && i % 2)
          frame->EvaluateJavaScript(push, [&](bool, const Json::Value&) { ++evaluated; });
        else
          frame->ExecuteJavaScript(push, "", 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(host.WaitForScript("seen.length === " + std::to_string(2 * kCalls)))
      << host.Eval("seen.length").toStyledString();
  Json::Value seen = ParseJson(host.Eval("JSON.stringify(seen)").asString());
  ASSERT_EQ(seen.size(), 2u * kCalls);
  std::vector<int> next(2, 0);
  for (const Json::Value& entry : seen) {
    int t = entry[0].asInt();
    ASSERT_TRUE(t == 0 || t == 1);
    EXPECT_EQ(entry[1].asInt(), next[t]) << "thread " << t;
    next[t] = entry[1].asInt() + 1;
  }
  EXPECT_TRUE(WaitUntil([&] { return evaluated == kCalls / 2; }, seconds(20)));
  EXPECT_TRUE(host.Close());
}

// Text a server relays need not be valid UTF-8. The page gets what its own
// TextDecoder makes of the same bytes (U+FFFD for each bad sequence, the
// text around it whole), and the connection stays usable.
TEST(PageCallsTest, InvalidUtf8ReachesThePageReplaced) {
  XServer x;
  ASSERT_TRUE(x.ok());
  RuntimeHost host("data:text/html,<title>utf8</title><script>window.got = [];</script>");
  ASSERT_TRUE(host.initialized());
  ASSERT_TRUE(host.WaitForScript("Array.isArray(window.got)"));
  RefPtr<Frame> frame = host.browser()->GetMainFrame();
  ASSERT_TRUE(frame);

  const std::vector<std::string> texts = {
      "a\xED\xA0\x80z",            // a surrogate in CESU-8
      "a\xFFz",                    // a byte that is never UTF-8
      "a\xC3z",                    // a truncated sequence before ASCII
      "a\xC3\"b",                  // ... before a quote
      "x\xF4\x90\x80\x80y",        // above U+10FFFF
      "\xED\xA0\xBD\xED\xB8\x80",  // a CESU-8 surrogate pair
      "ok \xC3\xA9 \xF0\x9F\x98\x80",
  };
  std::thread caller([&] {
    for (const std::string& text : texts) {
      std::string bytes;
      for (unsigned char c : text) bytes += (bytes.empty() ? "" : ",") + std::to_string(c);
      frame->ExecuteJavaScript("got.push(['" + text + "', [" + bytes + "]]);", "", 0);
    }
  });
  caller.join();
  ASSERT_TRUE(host.WaitForScript("got.length === " + std::to_string(texts.size())))
      << host.Eval("got.length").toStyledString();
  Json::Value same = host.Eval(
      "JSON.stringify(got.map(([text, bytes]) =>"
      "  text === new TextDecoder().decode(new Uint8Array(bytes))))");
  EXPECT_EQ(same.asString(), "[true,true,true,true,true,true,true]");
  // A reply carries the replaced text back, and later calls still work.
  EXPECT_EQ(host.Eval("'a\xFFz'").asString(), "a\uFFFDz");
  EXPECT_EQ(host.Eval("got.length + 1").asInt(), static_cast<int>(texts.size()) + 1);
  EXPECT_TRUE(host.Close());
}

// The page controls what the runtime's own page script reports: it can
// dispatch mouse events with any coordinates into a drag area and scale an
// element without limit. None of it may end the host.
TEST(HostilePageTest, ReportsOutOfRangeNeverEndTheHost) {
  XServer x;
  ASSERT_TRUE(x.ok());
  // clang-format off
  const std::string page = R"html(data:text/html,<title>hostile</title>
<div id=bar style="app-region:drag;height:40px">bar</div>
<div style="app-region:drag;width:10px;height:10px;transform:scale(1e30)"></div>
<div style="app-region:drag;width:1e12px;height:10px;margin-left:-1e12px"></div>
<script>
window.onload = () => setTimeout(() => {
  const send = (type, v) => bar.dispatchEvent(new MouseEvent(type,
      {bubbles: true, button: 0, screenX: v, screenY: v, clientX: v, clientY: v}));
  for (const v of [1e20, -1e20, 2147483648, 0.5, 40000]) {
    send('mousedown', v);
    send('mousemove', v);
    send('mouseup', v);
  }
  window.sent = true;
}, 100);
</script>)html";
  // clang-format on
  RuntimeHost host(page);
  ASSERT_TRUE(host.initialized());
  ASSERT_TRUE(host.WaitForScript("window.sent === true"));
  // The reports went out before `sent` was set; a page call made after them
  // is answered only if the host went on taking events.
  EXPECT_EQ(host.Eval("getComputedStyle(bar).getPropertyValue('app-region')").asString(), "drag");
  EXPECT_EQ(host.Eval("6 * 7"), Json::Value(42));
  EXPECT_TRUE(host.Close());
}

// Under a window manager, which reparents the window into a frame, a drag
// in a drag area moves the window with the pointer, and a press outside
// the area moves nothing.
TEST(WindowTest, DragAreaMovesTheWindowUnderAWindowManager) {
  XServer x(/*window_manager=*/true);
  ASSERT_TRUE(x.ok());
  RuntimeHost host(
      "data:text/html,<title>drag</title><body style='margin:0'>"
      "<div id=bar style='app-region:drag;height:60px;background:%23ccc'>bar</div>");
  ASSERT_TRUE(host.initialized());
  ASSERT_TRUE(host.WaitForScript("document.title === 'drag' && bar.offsetHeight === 60"));
  RefPtr<Browser> browser = host.browser();
  ASSERT_TRUE(browser);
  const unsigned long xid = browser->GetHost()->GetWindowHandle();
  ASSERT_NE(xid, 0u);
  XFacts facts;
  ASSERT_TRUE(facts.ok());
  ASSERT_TRUE(WaitUntil([&] { return facts.Viewable(xid); }, seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // regions reported
  int x0 = 0, y0 = 0;
  ASSERT_TRUE(facts.Position(xid, &x0, &y0));
  auto drag = [&](int x, int y) {
    std::string cmd = "xdotool mousemove " + std::to_string(x0 + x) + " " + std::to_string(y0 + y) +
                      " mousedown 1 sleep 0.2 mousemove_relative 30 10 sleep 0.1"
                      " mousemove_relative 40 30 sleep 0.3 mouseup 1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  };
  auto moved_by = [&](int dx, int dy) {
    int x = 0, y = 0;
    return facts.Position(xid, &x, &y) && x == x0 + dx && y == y0 + dy;
  };
  drag(100, 200);  // below the bar
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(moved_by(0, 0));
  drag(100, 20);  // on the bar
  EXPECT_TRUE(WaitUntil([&] { return moved_by(70, 40); }, seconds(5))) << [&] {
    int x = 0, y = 0;
    facts.Position(xid, &x, &y);
    return std::to_string(x) + "," + std::to_string(y) + " from " + std::to_string(x0) + "," +
           std::to_string(y0);
  }();
  EXPECT_TRUE(host.Close());
}

// The request handler's OnBeforeBrowse answer counts: true keeps the frame
// on its document and nothing of the refused address is loaded; false lets
// the navigation through. LoadString puts its text at the address given.
TEST(NavigationTest, OnBeforeBrowseCancelsAndLoadStringUsesItsAddress) {
  XServer x;
  ASSERT_TRUE(x.ok());
  std::mutex mutex;
  std::vector<std::string> asked, loaded;
  RuntimeHost::Options options;
  options.intercept_url_patterns = {"https://pages/*"};
  options.resource = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    loaded.push_back(url);
    return MakeRef<ResourceHandler>("text/html",
                                    "<title>" + url.substr(url.rfind('/') + 1) + "</title>");
  };
  options.before_browse = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    asked.push_back(url);
    return url.find("refused") != std::string::npos;
  };
  auto was = [&](const std::vector<std::string>& list, const std::string& url) {
    std::lock_guard lock(mutex);
    return std::find(list.begin(), list.end(), url) != list.end();
  };
  RuntimeHost host("https://pages/start", options);
  ASSERT_TRUE(host.initialized());
  ASSERT_TRUE(host.WaitForScript("document.title === 'start'"));
  EXPECT_TRUE(was(asked, "https://pages/start"));

  host.Eval("location.href = 'https://pages/refused'");
  ASSERT_TRUE(WaitUntil([&] { return was(asked, "https://pages/refused"); }, seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host.Eval("location.href + ' ' + document.title").asString(),
            "https://pages/start start");
  EXPECT_FALSE(was(loaded, "https://pages/refused"));

  host.Eval("location.href = 'https://pages/next'");
  EXPECT_TRUE(host.WaitForScript("document.title === 'next'"));
  EXPECT_TRUE(was(asked, "https://pages/next"));

  // LoadString's document is at the address given, and nothing is fetched
  // from there.
  host.browser()->GetMainFrame()->LoadString("<title>given</title>", "https://pages/given");
  EXPECT_TRUE(host.WaitForScript("document.title === 'given'"));
  EXPECT_EQ(host.Eval("location.href").asString(), "https://pages/given");
  EXPECT_FALSE(was(loaded, "https://pages/given"));
  EXPECT_TRUE(host.Close());
}

// An access request must be seen: a minimised window comes back, raised
// and active, whether the UI thread asks or another thread does.
TEST(WindowTest, RestoreBringsAMinimisedWindowBackAsTheActiveWindow) {
  XServer x(/*window_manager=*/true);
  ASSERT_TRUE(x.ok());
  RuntimeHost host("data:text/html,<title>restore</title><p>restore</p>");
  ASSERT_TRUE(host.initialized());
  ASSERT_TRUE(host.WaitForScript("document.title === 'restore'"));
  RefPtr<Browser> browser = host.browser();
  ASSERT_TRUE(browser);
  // The handle is there for a thread other than UI too.
  const unsigned long xid = browser->GetHost()->GetWindowHandle();
  ASSERT_NE(xid, 0u);
  XFacts facts;
  ASSERT_TRUE(facts.ok());
  ASSERT_TRUE(WaitUntil([&] { return facts.ActiveWindow() == xid; }, seconds(20)));

  struct Case {
    const char* name;
    std::function<void()> restore;
  };
  const Case cases[] = {
      {"Window::Restore on the UI thread", [&] { host.OnUi([&] { host.window()->Restore(); }); }},
      {"BrowserHost::RestoreAndRaiseWindow on another thread",
       [&] {
         std::thread([&] {
           EXPECT_TRUE(browser->GetHost()->RestoreAndRaiseWindow());
           // A page call right after it still reaches the page.
           browser->GetMainFrame()->ExecuteJavaScript("window.called = true", "", 0);
         }).join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.OnUi([&] { host.window()->Minimize(); });
    ASSERT_TRUE(WaitUntil([&] { return facts.WmState(xid) == XFacts::kIconicState; }, seconds(20)));
    ASSERT_TRUE(host.WaitForScript("document.visibilityState === 'hidden'"));
    // Another window takes the focus meanwhile, as on a desktop in use.
    unsigned long other = facts.MapOtherWindow();
    ASSERT_TRUE(WaitUntil([&] { return facts.ActiveWindow() == other; }, seconds(20)));

    c.restore();
    EXPECT_TRUE(WaitUntil(
        [&] {
          return facts.WmState(xid) == XFacts::kNormalState && facts.Viewable(xid) &&
                 facts.ActiveWindow() == xid;
        },
        seconds(20)))
        << "WM_STATE " << facts.WmState(xid) << ", active " << facts.ActiveWindow();
    EXPECT_TRUE(host.WaitForScript("document.visibilityState === 'visible'"));
  }
  EXPECT_EQ(host.Eval("window.called"), Json::Value(true));
  EXPECT_TRUE(host.Close());
}

}  // namespace
}  // namespace deskhelp::runtime
