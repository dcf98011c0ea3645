// The UI shell against real Chromium under Xvfb. One host is shared by the
// checks of a suite where they do not disturb each other; each suite starts
// its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/settings.h"
#include "runtime/chromium_process.h"
#include "runtime/tests/test_support.h"
#include "runtime/x11_window.h"
#include "ui/client_handler.h"
#include "ui/tests/host_fixture.h"
#include "ui/ui_origin.h"

namespace deskhelp::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The page the host shows for `url` when nothing in the archive answers it
// and Chromium's own lookup of the name fails. Which of Chromium's errors
// that is depends on the machine's network, not on the host: the name is not
// found, or the machine's interfaces changed during the lookup (another
// program adding one, as the network fault test does with its veth pair;
// the runtime knows no code for that name and gives ERR_FAILED).
bool IsErrorPageFor(const std::string& page, const std::string& url) {
  for (const char* error : {"ERR_NAME_NOT_RESOLVED (-105)", "ERR_NETWORK_CHANGED (-2)"}) {
    if (page == "<html><head></head><body bgcolor=\"white\"><h2>Failed to load URL " + url +
                    " with error " + error + ".</h2></body></html>") {
      return true;
    }
  }
  return false;
}

// Calls ErrorPage directly, with no browser. The second case puts &, both kinds of quote and angle
// brackets in the address and a tag in the error text, so either one left unescaped changes the
// result.
TEST(ErrorPageTest, AddressAndErrorTextStayText) {
  struct Case {
    std::string url, error, expected;
  };
  const Case cases[] = {
      {"https://deskhelp/missing.html", "ERR_FILE_NOT_FOUND",
       "<html><body bgcolor=\"white\"><h2>Failed to load URL https://deskhelp/missing.html with "
       "error ERR_FILE_NOT_FOUND (-6).</h2></body></html>"},
      {"https://deskhelp/x?a=1&b='<script>alert(1)</script>'\"", "ERR_<b>",
       "<html><body bgcolor=\"white\"><h2>Failed to load URL "
       "https://deskhelp/x?a=1&amp;b=&#39;&lt;script&gt;alert(1)&lt;/script&gt;&#39;&quot; with "
       "error ERR_&lt;b&gt; (-6).</h2></body></html>"},
  };
  for (const Case& c : cases) EXPECT_EQ(ClientHandler::ErrorPage(c.url, c.error, -6), c.expected);
}

// The !! turns a missing body into false instead of null, so the result can be compared with a
// JSON false. Callers may append further conditions with &&.
constexpr char kShowsErrorPage[] =
    "!!document.body && document.body.innerHTML.startsWith('<h2>Failed to load URL')";

// Accepts connections and never answers: a load from it only ends when
// something else stops it.
class HangingServer {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free port. getsockname then
  // writes the chosen one into addr, in network byte order.
  HangingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Nothing calls accept. The kernel completes the handshake for queued connections by itself,
    // so the browser connects, sends its request and goes on waiting.
    listen(fd_, 16);
  }
  ~HangingServer() { close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hang"; }

 private:
  int fd_;
  int port_;
};

// --- One host on the UI archive, under a window manager ---------------------

class SharedHostTest : public ::testing::Test {
 protected:
  // The order matters: the display must be there before the browser, and the working directory
  // must change before ui.qz is written under its relative name. The host comes last, when both
  // are ready.
  static void SetUpTestSuite() {
    x_ = new XServer(/*window_manager=*/true);
    dir_ = new TempDir;
    previous_ = fs::current_path();
    fs::current_path(dir_->path());
    // Each part serves a check: the absent script must not spoil the page, the bar and its button
    // have opposite drag regions, the pop button sits at a fixed place for a real click, and the
    // listener records whether a contextmenu event arrived already cancelled.
    const std::string index =
        "<!DOCTYPE html><html><head><title>Archive start</title>"
        "<script src='missing-script.js'></script></head><body style='margin:0'>"
        "<div id=bar style='height:40px;-webkit-app-region:drag'>"
        "<button style='-webkit-app-region:no-drag'>x</button></div>"
        "<p id=text>served from ui.qz</p>"
        "<button id=pop style='position:absolute;left:100px;top:100px;width:80px;height:30px'"
        " onclick=\"window.open('/sub/page.html', 'pop', 'width=300,height=200')\">pop</button>"
        "<script>window.menus = []; addEventListener('contextmenu',"
        " e => menus.push(e.defaultPrevented));</script></body></html>";
    // The letter case of these names differs on purpose from the addresses used later:
    // /sub/page.html and /style.CSS must still find them.
    WriteZip("ui.qz", {{"index.html", index},
                       {"sub/Page.HTML", "<title>Sub page</title><p>sub</p>"},
                       {"Style.css", "p { color: red }"}});
    host_ = new Host(kUiStartPage);
    // Chromium's start takes seconds on a busy machine; the checks begin
    // once the start page is there.
    host_->WaitForScript("document.title === 'Archive start'", std::chrono::seconds(60));
  }
  static void TearDownTestSuite() {
    // The reverse of the setup: the host goes while its display and directory still exist, and the
    // process leaves the directory before TempDir is deleted.
    delete host_;
    fs::current_path(previous_);
    delete dir_;
    delete x_;
  }
  // A fatal failure here keeps the test's body from running, so the bodies can use host_ without
  // checking it again.
  void SetUp() override {
    ASSERT_TRUE(x_->ok());
    ASSERT_TRUE(host_->initialized());
  }
  // Back to the start page, loaded.
  void Home() {
    // The marker tells the old document from the new one.
    host_->Eval("window.leaving = true; location.href = 'https://deskhelp/index.html'");
    // On the start page itself the title and readyState match before the reload has begun, and the
    // marker alone holds the wait back. The new document also starts with an empty menus list and
    // its own title again.
    ASSERT_TRUE(
        host_->WaitForScript("!window.leaving && document.readyState === 'complete' &&"
                             " document.title === 'Archive start'"));
  }

  // Static because gtest makes a new fixture object for each test. State therefore carries over
  // from one test to the next, and tests that need a known page call Home first.
  static XServer* x_;
  static TempDir* dir_;
  static fs::path previous_;
  static Host* host_;
};

XServer* SharedHostTest::x_;
TempDir* SharedHostTest::dir_;
fs::path SharedHostTest::previous_;
Host* SharedHostTest::host_;

TEST_F(SharedHostTest, StartPageComesFromTheArchive) {
  ASSERT_TRUE(host_->WaitForPage(kUiStartPage));
  EXPECT_EQ(host_->Eval("location.href").asString(), kUiStartPage);
  EXPECT_EQ(host_->Eval("document.title").asString(), "Archive start");
  EXPECT_EQ(host_->Eval("document.contentType").asString(), "text/html");
  // The missing script simply failed; the page is still there.
  EXPECT_EQ(host_->Eval("document.getElementById('text').textContent").asString(),
            "served from ui.qz");
  // Browsers withhold many features from pages outside a secure context, so the archive's origin
  // has to count as one.
  EXPECT_EQ(host_->Eval("isSecureContext"), Json::Value(true));
}

TEST_F(SharedHostTest, WindowIsFixedAtItsSizeAndHasNoFrame) {
  unsigned long window = host_->WindowHandle();
  ASSERT_NE(window, 0u);
  // The frame is the window manager's business and may settle after the page has loaded, so this
  // polls before the single reading that the checks below share.
  ASSERT_TRUE(
      WaitUntil([&] { return ReadWindow(window).frame_extents[0] == 0; }, std::chrono::seconds(5)));
  WindowFacts facts = ReadWindow(window);
  EXPECT_EQ(facts.width, 560);
  EXPECT_EQ(facts.height, 700);
  EXPECT_EQ(facts.motif_decorations, 0);
  for (long extent : facts.frame_extents) EXPECT_EQ(extent, 0);
  // Equal minimum and maximum sizes are how an X11 client tells the window manager that its window
  // cannot be resized.
  EXPECT_TRUE(facts.has_min_max);
  EXPECT_EQ(facts.min_width, 560);
  EXPECT_EQ(facts.max_width, 560);
  EXPECT_EQ(facts.min_height, 700);
  EXPECT_EQ(facts.max_height, 700);
  // The page's viewport equals the whole window, so no title bar or toolbar takes any of the
  // 560x700.
  EXPECT_EQ(host_->Eval("[innerWidth, innerHeight].join('x')").asString(), "560x700");

  // The window manager refuses to resize it.
  std::system(("xdotool windowsize " + std::to_string(window) + " 900 400").c_str());
  // A fixed wait, because a poll for an unchanged size would succeed at once, before a late resize
  // could show.
  std::this_thread::sleep_for(milliseconds(500));
  facts = ReadWindow(window);
  EXPECT_EQ(facts.width, 560);
  EXPECT_EQ(facts.height, 700);
}

TEST_F(SharedHostTest, WindowTitleFollowsThePageTitle) {
  Home();
  ASSERT_TRUE(
      WaitUntil([&] { return host_->WindowTitle() == "Archive start"; }, std::chrono::seconds(5)));
  host_->Eval("document.title = 'Room 123 \\u2013 \"quoted\"'");
  EXPECT_TRUE(WaitUntil([&] { return host_->WindowTitle() == "Room 123 \u2013 \"quoted\""; },
                        std::chrono::seconds(5)));
  unsigned long window = host_->WindowHandle();
  EXPECT_TRUE(
      WaitUntil([&] { return ReadWindow(window).net_wm_name == "Room 123 \u2013 \"quoted\""; },
                std::chrono::seconds(5)));
  // A title element added later counts as well.
  host_->Eval("document.querySelector('title').textContent = 'Second'");
  EXPECT_TRUE(WaitUntil([&] { return host_->WindowTitle() == "Second"; }, std::chrono::seconds(5)));
}

// Takes the window's position afresh, since an earlier test may have moved it. For the 560x700
// host window the click lands 280 right and 350 down from its corner. system() returns once
// xdotool has ended, so the click has been sent by then.
void RightClickCenter(unsigned long window) {
  WindowFacts facts = ReadWindow(window);
  std::string cmd = "xdotool mousemove " + std::to_string(facts.x + facts.width / 2) + " " +
                    std::to_string(facts.y + facts.height / 2) + " click 3";
  std::system(cmd.c_str());
}

TEST_F(SharedHostTest, RightClickShowsNoContextMenu) {
  Home();
  unsigned long window = host_->WindowHandle();
  // Counted before the click, so that pop-up windows already on the display do not matter.
  int before = CountPopupWindows();
  RightClickCenter(window);
  // Proves that the click reached the page. Without this, a click that missed would also leave the
  // window count unchanged.
  ASSERT_TRUE(host_->WaitForScript("menus.length === 1"));
  EXPECT_EQ(host_->Eval("menus[0]"), Json::Value(true));  // cancelled before the page saw it
  std::this_thread::sleep_for(milliseconds(700));
  EXPECT_EQ(CountPopupWindows(), before);
  // Closes a menu if one did open, so that it cannot take the input of the next test.
  std::system("xdotool key Escape");
}

// The check above can only fail if a menu would show up as a window: plain
// Chromium on the same display does show one.
TEST_F(SharedHostTest, PlainChromiumShowsAMenuThatTheCheckSees) {
  runtime::ChromiumProcess::Options options;
  options.binary = GetSettings().browser;
  options.switches = {"--no-first-run", "--test-type",
                      "--no-sandbox",   "--window-size=400,300",
                      "--log-level=3",  "--app=data:text/html,<title>menu-control</title>hello"};
  std::string error;
  auto chromium = runtime::ChromiumProcess::Launch(options, &error);
  ASSERT_TRUE(chromium) << error;
  auto x11 = runtime::X11Connection::Open();
  unsigned long window = 0;
  // The assignment inside the condition keeps the handle for use below. The process id together
  // with the title tells this window from the shared host's, which is on the same display.
  ASSERT_TRUE(
      WaitUntil([&] { return (window = x11->FindWindow(chromium->pid(), "menu-control")) != 0; },
                std::chrono::seconds(15)));
  // Lets the new window settle, so that a pop-up from its start is in the first count and is not
  // taken for the menu.
  std::this_thread::sleep_for(milliseconds(800));
  int before = CountPopupWindows();
  RightClickCenter(window);
  EXPECT_TRUE(WaitUntil([&] { return CountPopupWindows() > before; }, std::chrono::seconds(5)));
  std::system("xdotool key Escape");
  chromium->Stop(milliseconds(0));
}

TEST_F(SharedHostTest, LookupIgnoresLetterCaseQueryAndFragment) {
  // The entry is stored as sub/Page.HTML. The path differs from it in letter case, and neither the
  // query nor the fragment may take part in the lookup.
  host_->Eval("location.href = 'https://deskhelp/SUB/page.html?x=1&y=2#part'");
  ASSERT_TRUE(
      host_->WaitForScript("document.readyState === 'complete' && document.title === 'Sub page'"));
  // The lookup ignores the fragment, but the page must still see it in its address.
  EXPECT_EQ(host_->Eval("location.hash").asString(), "#part");
  EXPECT_EQ(host_->Eval("document.contentType").asString(), "text/html");
  // A style sheet by another spelling, with a query: served, with its type.
  Json::Value css = host_->Eval(
      "fetch('/style.CSS?v=3').then(r => r.status + ' ' + r.headers.get('content-type'))");
  // The content type has to be found for .CSS in capitals too.
  EXPECT_EQ(css.asString(), "200 text/css");
}

TEST_F(SharedHostTest, EntryMissingFromTheArchiveShowsTheErrorPage) {
  Home();
  host_->Eval("location.href = 'https://deskhelp/not-there.html?q=1'");
  ASSERT_TRUE(host_->WaitForScript(kShowsErrorPage));
  EXPECT_PRED2(IsErrorPageFor, host_->Eval("document.documentElement.outerHTML").asString(),
               "https://deskhelp/not-there.html?q=1");
  // It stays (no automatic reload replaces it).
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_PRED2(IsErrorPageFor, host_->Eval("document.documentElement.outerHTML").asString(),
               "https://deskhelp/not-there.html?q=1");
}

TEST_F(SharedHostTest, AbortedLoadShowsNoErrorPage) {
  // Outlives both cases, so the hanging load can end only through the page's own script and not
  // through a closed connection.
  HangingServer server;
  struct Case {
    const char* name;
    std::string abort;  // what ends the hanging load
    std::string title;  // page shown afterwards
  } cases[] = {
      {"stopped", "window.stop()", "Archive start"},
      {"replaced by a new navigation", "location.href = 'https://deskhelp/sub/page.html'",
       "Sub page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home();
    // The page aborts its own load: while a navigation to another site is
    // pending, Chromium holds back protocol commands to the page.
    host_->Eval("location.href = '" + server.url() + "'; setTimeout(() => { " + c.abort +
                " }, 400)");
    // In the first case the start page already satisfies this, perhaps before the 400 ms timer has
    // fired, so it does not prove that the abort has happened. The pause below does that.
    ASSERT_TRUE(host_->WaitForScript("document.readyState === 'complete' && document.title === '" +
                                     c.title + "'"));
    // Longer than the 400 ms timer, which leaves about 400 ms after the abort for a wrong error
    // page to appear.
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(host_->Eval(kShowsErrorPage), Json::Value(false));
    EXPECT_EQ(host_->Eval("document.title").asString(), c.title);
  }
}

TEST_F(SharedHostTest, DragAreaMovesTheWindowAndButtonsInItDoNot) {
  Home();
  unsigned long window = host_->WindowHandle();
  ASSERT_TRUE(host_->WaitForScript("document.getElementById('bar').offsetHeight === 40"));
  std::this_thread::sleep_for(milliseconds(300));  // regions reported
  WindowFacts start = ReadWindow(window);
  // Coordinates are relative to the window's position at the start of the test. The pointer moves
  // by 60,0 and then 60,40, so a window that follows ends 120 right and 40 down. The pauses give
  // the window manager time to take up the move.
  auto drag = [&](int x, int y) {
    std::string cmd = "xdotool mousemove " + std::to_string(start.x + x) + " " +
                      std::to_string(start.y + y) +
                      " mousedown 1 sleep 0.1 mousemove_relative 60 0 sleep 0.1"
                      " mousemove_relative 60 40 sleep 0.3 mouseup 1";
    std::system(cmd.c_str());
  };
  // The two drags that must do nothing come first: start stays valid for the third only while the
  // window has not moved.
  drag(5, 300);  // below the bar: no drag area
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ReadWindow(window).x, start.x);
  // With no body margin the button begins at the left edge of the bar, so x = 5 is on it, and x =
  // 200 below is well clear of it.
  drag(5, 20);  // on the button in the bar: no-drag
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ReadWindow(window).x, start.x);
  drag(200, 20);  // on the bar
  EXPECT_TRUE(WaitUntil(
      [&] {
        WindowFacts now = ReadWindow(window);
        return now.x == start.x + 120 && now.y == start.y + 40;
      },
      std::chrono::seconds(3)))
      << ReadWindow(window).x << "," << ReadWindow(window).y << " from " << start.x << ","
      << start.y;
}

TEST_F(SharedHostTest, PopupIsASecondBrowserAndClosingItKeepsTheMainOne) {
  Home();
  // The browser list is read on the UI thread. OnUi has to finish the lambda before it returns,
  // since count is a local captured by reference.
  auto browsers = [&] {
    size_t count = 0;
    host_->OnUi([&] { count = host_->app()->handler->GetBrowserList().size(); });
    return count;
  };
  ASSERT_EQ(browsers(), 1u);
  // The window has no frame, so page coordinates are window coordinates. The button is 80x30 at
  // 100,100, which puts its centre at 100 + 40 = 140 and 100 + 15 = 115. A real click matters
  // because Chromium blocks window.open without a user gesture.
  WindowFacts main = ReadWindow(host_->WindowHandle());
  std::system(("xdotool mousemove " + std::to_string(main.x + 140) + " " +
               std::to_string(main.y + 115) + " click 1")
                  .c_str());
  ASSERT_TRUE(WaitUntil([&] { return browsers() == 2; }, std::chrono::seconds(15)));
  // The pop-up is served from the archive too, through the same client.
  std::string url;
  // The browser can be in the list before its frame exists or has its address, so both are polled,
  // and a null frame counts as an empty address.
  EXPECT_TRUE(WaitUntil(
      [&] {
        host_->OnUi([&] {
          auto frame = host_->app()->handler->GetBrowserList().back()->GetMainFrame();
          url = frame ? frame->GetURL() : "";
        });
        return url == "https://deskhelp/sub/page.html";
      },
      std::chrono::seconds(15)))
      << url;
  host_->OnUi([&] {
    auto list = host_->app()->handler->GetBrowserList();
    // Makes sure that the last entry is the pop-up before it is closed; the test expects the main
    // browser to stay.
    EXPECT_TRUE(list.back()->IsPopup());
    list.back()->GetHost()->CloseBrowser(false);
  });
  EXPECT_TRUE(WaitUntil([&] { return browsers() == 1; }, std::chrono::seconds(15)));
  // The main browser and its page are still there.
  std::this_thread::sleep_for(milliseconds(300));
  // The pause gives the main browser time to go down with the pop-up, if it were going to.
  EXPECT_EQ(host_->Eval("document.title").asString(), "Archive start");
}

// Last: closing the window ends the runtime cleanly and leaves no Chromium.
TEST_F(SharedHostTest, ClosingTheWindowEndsTheRuntimeAndChromium) {
  // Read before Close, while the host is still running. Chromium's processes carry the profile
  // path among their arguments, which tells this host's processes from others on the machine.
  std::string profile = host_->ProfileDir();
  ASSERT_FALSE(profile.empty());
  // Shows that the search finds the running processes; otherwise the empty result after Close
  // would prove nothing.
  ASSERT_FALSE(ProcessesWithArgument(profile).empty());
  EXPECT_TRUE(host_->Close());
  EXPECT_TRUE(ProcessesWithArgument(profile).empty());
  EXPECT_FALSE(fs::exists(profile));
}

// --- Start without a usable archive ----------------------------------------

class BrokenArchiveTest : public ::testing::TestWithParam<const char*> {};

TEST_P(BrokenArchiveTest, StartPageIsTheErrorPage) {
  XServer x;
  ASSERT_TRUE(x.ok());
  TempDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  std::string kind = GetParam();
  if (kind == "truncated") {
    WriteZip("whole.zip", {{"index.html", std::string(4000, 'a')}});
    std::string bytes = ReadFile("whole.zip");
    WriteFile("ui.qz", bytes.substr(0, bytes.size() - 30));
    fs::remove("whole.zip");
  } else if (kind == "not a zip") {
    WriteFile("ui.qz", "PK\x03\x04 definitely not a zip archive");
  }  // "missing": no ui.qz
  {
    Host host(kUiStartPage);
    ASSERT_TRUE(host.initialized());
    EXPECT_TRUE(host.WaitForScript(kShowsErrorPage));
    EXPECT_PRED2(IsErrorPageFor, host.Eval("document.documentElement.outerHTML").asString(),
                 kUiStartPage);
    EXPECT_TRUE(host.Close());
  }
  fs::current_path(previous);
}

INSTANTIATE_TEST_SUITE_P(Archives, BrokenArchiveTest,
                         ::testing::Values("missing", "truncated", "not a zip"));

// --- A hostile archive -------------------------------------------------------

TEST(HostileArchiveTest, IsServedFromMemoryOnlyAndNeverCrashesTheHost) {
  XServer x;
  ASSERT_TRUE(x.ok());
  TempDir outer;
  // The host runs one level down, so that an entry unpacked to ../escape.html would land in outer,
  // where the listing would show it.
  fs::create_directory(outer / "cwd");
  fs::path previous = fs::current_path();
  fs::current_path(outer / "cwd");
  // 100 MB of zeros compress to about 100 KB: over the per-entry limit.
  ASSERT_TRUE(WriteZip("ui.qz", {{"index.html", "<title>hostile</title>ok"},
                                 {"../escape.html", "<title>escaped</title>"},
                                 {"a/../../../../tmp/evil.html", "<title>evil</title>"},
                                 {"/etc/abs.html", "<title>abs</title>"},
                                 {"huge.html", std::string(100u << 20, '\0')}}));
  // Taken after ui.qz is written and before the host starts, so that a difference at the end comes
  // from the host's run.
  auto before = ListFiles(outer.path());
  {
    Host host(kUiStartPage);
    ASSERT_TRUE(host.initialized());
    ASSERT_TRUE(host.WaitForScript("document.title === 'hostile'"));
    // URL parsing resolves both ../ and %2e%2e, so the last two addresses reach the host as
    // /escape.html. /tmp/evil.html is what the entry with the long climb comes down to once its
    // dots are resolved.
    for (const char* url : {"https://deskhelp/escape.html", "https://deskhelp/huge.html",
                            "https://deskhelp/tmp/evil.html", "https://deskhelp/../escape.html",
                            "https://deskhelp/%2e%2e/escape.html"}) {
      SCOPED_TRACE(url);
      host.Eval(std::string("location.href = '") + url + "'");
      EXPECT_TRUE(host.WaitForScript(kShowsErrorPage +
                                     std::string(" && !location.href.endsWith('index.html')")));
      // Going back after each address shows that the host still serves pages, and it clears the
      // error page, which would otherwise satisfy the next check at once.
      host.Eval("location.href = 'https://deskhelp/index.html'");
      ASSERT_TRUE(host.WaitForScript("document.title === 'hostile'"));
    }
    EXPECT_TRUE(host.Close());
  }
  fs::current_path(previous);
  // Compared once the host is gone, so files that it wrote while closing would count too. The two
  // absolute paths lie outside this directory and are checked by name.
  EXPECT_EQ(ListFiles(outer.path()), before);
  EXPECT_FALSE(fs::exists("/tmp/evil.html"));
  EXPECT_FALSE(fs::exists("/etc/abs.html"));
}

}  // namespace
}  // namespace deskhelp::testing
