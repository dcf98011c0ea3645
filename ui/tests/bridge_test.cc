// The page's commands and the access flow, through the product's own page
// (ui.qz as built) in the real shell: real Chromium under a window manager,
// the bundled signaling server over TLS, a Chromium supporter. The page is
// driven as a user drives it, with clicks on the real window, and checked
// on screen shots of that window, kept as artefacts.
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "session/tests/session_threads.h"
#include "testing/signaling_server.h"
#include "testing/supporter.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "testing/x_facts.h"
#include "testing/x_server.h"
#include "ui/tests/host_fixture.h"
#include "ui/tests/screen_shot.h"
#include "ui/tests/session_support.h"
#include "ui/ui_origin.h"
#include "ui/ui_query_handler.h"

namespace deskhelp::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCanceled[] = "The query has been canceled";
// The product page has loaded its script: calls to it are no longer lost.
constexpr char kPageReady[] =
    "document.readyState === 'complete' && typeof onSignedIn === 'function' &&"
    " typeof cefQuery === 'function'";

// --- The command table itself ------------------------------------------------

TEST(UiQueryHandlerTest, ARequestNamesTheCommandItBeginsWith) {
  struct Case {
    const char* request;
    const char* command;  // empty: declined
  };
  const Case cases[] = {
      {"GrantAccess", "GrantAccess"},
      {"DenyAccess", "DenyAccess"},
      {"ShareMouse", "ShareMouse"},
      {"WithdrawMouse", "WithdrawMouse"},
      {"RefreshId", "RefreshId"},
      {"DisconnectPeer", "DisconnectPeer"},
      {"Close", "Close"},
      {"Minimize", "Minimize"},
      {"RefreshIdXYZ", "RefreshId"},
      {"Close the window", "Close"},
      {"refreshid", ""},
      {" GrantAccess", ""},
      {"", ""},
      {"Grant", ""},
      {"GRANTACCESS", ""},
      {"Minimise", ""},
      {"\xEF\xBB\xBFGrantAccess", ""},  // a byte-order mark is no blank, and no match
  };
  for (const Case& c : cases)
    EXPECT_EQ(UiQueryHandler::MatchCommand(c.request), c.command) << '"' << c.request << '"';
}

// --- The product page in the shell -------------------------------------------

// The page's clock, replaced after load so that a test can let 100 s pass at
// once. The page looks its timer functions up on `window` at each call.
constexpr char kInstallClock[] = R"JS((() => {
  const clock = {now: Date.now(), timers: new Map(), next: 1};
  const base = clock.now;
  window.__clock = clock;
  const add = (fn, ms, args, every) => {
    const id = clock.next++;
    clock.timers.set(id, {at: clock.now + Math.max(0, Number(ms) || 0), fn, args, every});
    return id;
  };
  window.setTimeout = (fn, ms, ...args) => add(fn, ms, args, 0);
  window.setInterval = (fn, ms, ...args) => add(fn, ms, args, Math.max(1, Number(ms) || 0));
  window.clearTimeout = window.clearInterval = (id) => { clock.timers.delete(id); };
  Date.now = () => clock.now;
  performance.now = () => clock.now - base;
  clock.advance = (ms) => {
    const end = clock.now + ms;
    for (;;) {
      let id = 0, timer = null;
      for (const [k, t] of clock.timers)
        if (t.at <= end && (!timer || t.at < timer.at)) { id = k; timer = t; }
      if (!timer) break;
      clock.now = timer.at;
      if (timer.every) timer.at += timer.every; else clock.timers.delete(id);
      timer.fn(...timer.args);
    }
    clock.now = end;
  };
  return true;
})())JS";

// A page of the UI origin that holds a frame of another origin (the
// product page's policy allows no frames at all, so the test adds its own).
// The frame asks plainly, with forged members, and through a replaced
// cefQuery; its answers end up in the page's `replies`.
constexpr char kFramesPage[] = R"HTML(<!DOCTYPE html><title>frames</title><script>
window.replies = null;
window.addEventListener('message', (e) => { window.replies = e.data; });
const child = `<script>
  const ask = (request, extra) => new Promise((done) => {
    try {
      cefQuery(Object.assign({request, onSuccess: (x) => done(['success', x]),
                              onFailure: (c, m) => done(['failure', c, m])}, extra));
    } catch (e) { done(['threw', e.message]); }
  });
  (async () => {
    const out = [];
    out.push(await ask('GrantAccess'));
    out.push(await ask('Minimize', {frame: 'main', url: 'https://deskhelp/index.html',
                                     origin: 'https://deskhelp'}));
    const real = cefQuery;
    window.cefQuery = (q) => real(Object.assign({}, q, {url: 'https://deskhelp/index.html'}));
    out.push(await ask('GrantAccess'));
    parent.postMessage(out, '*');
  })();
<\/script>`;
document.addEventListener('DOMContentLoaded', () => {
  const frame = document.createElement('iframe');
  frame.src = 'data:text/html,' + encodeURIComponent(child);
  document.body.appendChild(frame);
});
</script><body></body>)HTML";

void LoadMainFrame(Host* host, const std::string& url) {
  host->OnUi([&] { host->app()->handler->GetBrowserList().front()->GetMainFrame()->LoadURL(url); });
}

class BridgeTest : public ::testing::Test {
 protected:
  // A world of its own for each case (a shell, its window and a server
  // whose trace counts only this case's events): no case depends on what
  // another did or on running after it.
  void SetUp() override {
    world_ = new ShellWorld(
        [] {
          fs::copy_file(DESKHELP_UI_ARCHIVE, "ui.qz");
          std::ofstream("frames.html") << kFramesPage;
          std::system("zip -q ui.qz frames.html");
        },
        kUiStartPage, /*trace_server=*/true);
    server_ = world_->server.get();
    host_ = world_->host.get();
    ca_ = world_->ca;
    // The product page with the room id in it.
    host_->WaitForScript(
        "typeof cefQuery === 'function' && /[0-9]/.test("
        "document.getElementById('room-id').textContent)",
        60s);
    shots_ = ArtefactDir("ui_bridge");
    ASSERT_TRUE(world_->ok()) << "X, the signaling server or the shell";
  }
  void TearDown() override {
    delete world_;
    world_ = nullptr;
  }

  // The room id as the page shows it, blanks removed.
  std::string ShownRoom() {
    std::string text = host_->Eval("document.getElementById('room-id').textContent").asString();
    std::string digits;
    for (char c : text)
      if (c >= '0' && c <= '9') digits += c;
    return digits;
  }
  Conductor::State State() {
    std::shared_ptr<Conductor> conductor;
    host_->OnUi([&] { conductor = host_->app()->handler->GetConductor(); });
    conductor->Flush();
    return conductor->GetState();
  }
  std::shared_ptr<Conductor> GetConductor() {
    std::shared_ptr<Conductor> conductor;
    host_->OnUi([&] { conductor = host_->app()->handler->GetConductor(); });
    return conductor;
  }

  // Sends `request` as the page does, and a declined query after it: the
  // replies come back in order, so once the second is answered the first
  // would have been. ["none"], ["success", text] or ["failure", code, text].
  static Json::Value Query(const std::string& request) {
    Json::Value literal(request);
    const std::string r = Json::FastWriter().write(literal);
    return host_->Eval(
        "new Promise((resolve) => {"
        "  const out = [];"
        "  cefQuery({request: " +
        r +
        ","
        "            onSuccess: (x) => out.push(['success', x]),"
        "            onFailure: (c, m) => out.push(['failure', c, m])});"
        "  cefQuery({request: 'sentinel',"
        "            onFailure: () => resolve(out.length ? out[0] : ['none'])});"
        "})");
  }

  // The box in the window of the element with `id` (or the first that
  // matches a selector), from the page's layout.
  static Box ElementBox(const std::string& id, const std::string& selector = "") {
    const std::string find = selector.empty() ? "document.getElementById('" + id + "')"
                                              : "document.querySelector('" + selector + "')";
    Json::Value r = host_->Eval("(() => { const e = " + find +
                                "; if (!e) return null; const b = e.getBoundingClientRect();"
                                " return [b.left, b.top, b.width, b.height]; })()");
    if (!r.isArray() || r.size() != 4) return {};
    return {static_cast<int>(r[0].asDouble()), static_cast<int>(r[1].asDouble()),
            static_cast<int>(r[2].asDouble() + 0.5), static_cast<int>(r[3].asDouble() + 0.5)};
  }
  static bool Xdotool(const std::string& args) {
    return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
  }
  // A left click in the middle of the element, through the X server.
  static void Click(const std::string& id) {
    Box box = ElementBox(id);
    ASSERT_GT(box.width, 0) << id << " is not shown";
    WindowFacts window = ReadWindow(host_->WindowHandle());
    const int x = window.x + box.x + box.width / 2, y = window.y + box.y + box.height / 2;
    ASSERT_TRUE(
        Xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " sleep 0.1 click 1"));
  }
  // The window as painted once the page's latest changes are on the screen.
  static Image Shot(const std::string& name) {
    // Finite animations (a dialog rising) end first; endless ones (a pulse)
    // are left running.
    host_->Eval(
        "Promise.all(document.getAnimations()"
        "    .filter((a) => a.effect && a.effect.getTiming().iterations !== Infinity)"
        "    .map((a) => a.finished.catch(() => null)))"
        "  .then(() => new Promise((r) => requestAnimationFrame(() =>"
        "      requestAnimationFrame(() => r(true)))))");
    std::this_thread::sleep_for(300ms);
    Image image = GrabWindow(host_->WindowHandle());
    EXPECT_FALSE(image.empty()) << name;
    WritePng(image, shots_ + "/" + name + ".png");
    return image;
  }
  // Events the server received from the host, as its trace shows them.
  static int ServerSaw(const std::string& event) {
    const std::string log = server_->Log();
    std::regex line("trace \\S+ \"" + event + "\"");
    return static_cast<int>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
  }
  static bool Visible(const std::string& id) {
    return host_
        ->Eval("(() => { const e = document.getElementById('" + id +
               "'); return !!e && e.getClientRects().length > 0 &&"
               " getComputedStyle(e).visibility !== 'hidden'; })()")
        .asBool();
  }
  Json::Value Join(SessionSupporter& supporter, const std::string& name) {
    Json::Value arg;
    arg["room"] = ShownRoom();
    arg["name"] = name;
    return supporter.Call("join", arg);
  }

  static ShellWorld* world_;
  static SignalingServer* server_;
  static Host* host_;
  static std::string ca_;
  static std::string shots_;
};

ShellWorld* BridgeTest::world_;
SignalingServer* BridgeTest::server_;
Host* BridgeTest::host_;
std::string BridgeTest::ca_;
std::string BridgeTest::shots_;

TEST_F(BridgeTest, FramesFromOtherOriginsAreRefused) {
  const unsigned long window = host_->WindowHandle();
  LoadMainFrame(host_, std::string(kUiOrigin) + "frames.html");
  ASSERT_TRUE(host_->WaitForScript("document.title === 'frames' && window.replies !== null", 20s));
  Json::Value replies = host_->Eval("replies");
  ASSERT_EQ(replies.size(), 3u) << replies;
  for (const auto& reply : replies) {
    ASSERT_EQ(reply.size(), 3u) << reply;
    EXPECT_EQ(reply[0].asString(), "failure") << reply;
    EXPECT_EQ(reply[1].asInt(), -1);
    EXPECT_EQ(reply[2].asString(), kCanceled);
  }
  EXPECT_FALSE(State().access_granted);
  EXPECT_EQ(XFacts().WmState(window), XFacts::kNormalState);
  EXPECT_EQ(ServerSaw("grantAccess"), 0);
  // The page itself, of the UI origin, may.
  EXPECT_EQ(Query("WithdrawMouse")[0].asString(), "none");
  EXPECT_FALSE(State().remote_input_allowed);
  EXPECT_EQ(Query("ShareMouse")[0].asString(), "none");

  LoadMainFrame(host_, kUiStartPage);
  ASSERT_TRUE(host_->WaitForScript(kPageReady, 20s));
  Query("RefreshId");
  ASSERT_TRUE(WaitUntil([&] { return !ShownRoom().empty(); }, 20s));
}

TEST_F(BridgeTest, CommandTextsMatchFromTheStartOnly) {
  // Declined texts get the canceled reply and change nothing.
  for (const char* text : {"refreshid", " GrantAccess", "", "Grant", "grantAccess"}) {
    Json::Value reply = Query(text);
    ASSERT_EQ(reply.size(), 3u) << '"' << text << "\": " << reply;
    EXPECT_EQ(reply[0].asString(), "failure");
    EXPECT_EQ(reply[1].asInt(), -1);
    EXPECT_EQ(reply[2].asString(), kCanceled);
  }
  EXPECT_FALSE(State().access_granted);
  EXPECT_EQ(ServerSaw("grantAccess"), 0);

  // "RefreshId" with more letters is "RefreshId": a new room reaches the page.
  const std::string before = ShownRoom();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(Query("RefreshIdXYZ")[0].asString(), "none");
  EXPECT_TRUE(WaitUntil([&] { return !ShownRoom().empty() && ShownRoom() != before; }, 20s))
      << before << " -> " << ShownRoom();

  // Share and withdraw switch injection; neither is answered.
  EXPECT_EQ(Query("WithdrawMouse")[0].asString(), "none");
  EXPECT_FALSE(State().remote_input_allowed);
  EXPECT_EQ(Query("ShareMouse")[0].asString(), "none");
  EXPECT_TRUE(State().remote_input_allowed);
}

TEST_F(BridgeTest, TwoRequestsKeepOneTimerAndTheTimeOutDenies) {
  ASSERT_TRUE(host_->Eval(kInstallClock).asBool());
  auto conductor = GetConductor();
  const int denials = ServerSaw("denyAccess");
  conductor->OnAccessRequested("First");
  conductor->Flush();
  ASSERT_TRUE(host_->WaitForScript(
      "document.getElementById('requester').textContent.includes('First')", 10s));
  host_->Eval("__clock.advance(60000), true");
  EXPECT_TRUE(
      std::regex_search(host_->Eval("document.getElementById('countdown').textContent").asString(),
                        std::regex("\\b40\\b")))
      << host_->Eval("document.getElementById('countdown').textContent");

  // The second request replaces the first and starts the 100 s again.
  conductor->OnAccessRequested("Second");
  conductor->Flush();
  ASSERT_TRUE(host_->WaitForScript(
      "document.getElementById('requester').textContent.includes('Second')", 10s));
  host_->Eval("__clock.advance(60000), true");
  EXPECT_EQ(Query("sentinel")[0].asString(), "failure");  // anything sent has arrived
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ServerSaw("denyAccess"), denials) << "denied before its time";
  EXPECT_TRUE(Visible("grant"));

  host_->Eval("__clock.advance(40000), true");
  EXPECT_TRUE(WaitUntil([&] { return ServerSaw("denyAccess") == denials + 1; }, 10s));
  host_->Eval("__clock.advance(200000), true");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ServerSaw("denyAccess"), denials + 1) << "one timer, one answer";
  EXPECT_FALSE(Visible("grant"));
  EXPECT_FALSE(State().access_granted);
}

TEST_F(BridgeTest, AGrantClickedInThePageRunsASession) {
  const unsigned long window = host_->WindowHandle();
  Image signed_in = Shot("1-signed-in");
  const Box room = ElementBox("room-id");
  const Box status = ElementBox("status");
  EXPECT_GT(Dark(signed_in, room), 0.02) << "the room id is not on the screen";

  // The page's own minimise button; a request brings the window back.
  Click("minimize");
  ASSERT_TRUE(WaitUntil([&] { return XFacts().WmState(window) == XFacts::kIconicState; }, 10s));

  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_TRUE(supporter.Start());
  const std::string name = "<b>Sam</b> & \"co\" <img src=x onerror=alert(1)>";
  ASSERT_TRUE(Join(supporter, name)["ok"].asBool());
  EXPECT_TRUE(WaitUntil([&] { return XFacts().WmState(window) == XFacts::kNormalState; }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return XFacts().ActiveWindow() == window; }, 10s));
  ASSERT_TRUE(host_->WaitForScript(
      "document.getElementById('requester').textContent.includes('<b>Sam</b>')", 10s));
  // Markup stays text: no element was made from it.
  EXPECT_TRUE(
      host_->Eval("document.querySelector('#requester b, #requester img') === null").asBool());
  Image request = Shot("2-request");
  const Box grant = ElementBox("grant");
  const Box requester = ElementBox("requester");
  EXPECT_GT(Changed(signed_in, request, grant), 0.3) << "the grant button did not appear";
  EXPECT_GT(Dark(request, requester), 0.02) << "the requester is not on the screen";

  Click("grant");
  ASSERT_FALSE(supporter.WaitFor("granted").isNull());
  EXPECT_TRUE(State().access_granted);
  Json::Value options;
  options["loopbackOnly"] = false;
  ASSERT_EQ(supporter.Call("start", options), Json::Value(true));
  ASSERT_TRUE(
      WaitUntil([&] { return supporter.Call("stats")["framesDecoded"].asInt() >= 5; }, 60s));
  ASSERT_TRUE(
      host_->WaitForScript("document.getElementById('end-session') &&"
                           " document.getElementById('end-session').getClientRects()"
                           ".length > 0",
                           20s));
  Image session = Shot("3-session");
  EXPECT_GT(Changed(request, session, grant), 0.3) << "the question was not hidden";
  EXPECT_GT(Changed(signed_in, session, status), 0.05) << "the status did not change";

  // The switch takes control back and gives it again.
  ASSERT_TRUE(State().remote_input_allowed);
  Click("share-mouse");
  EXPECT_TRUE(WaitUntil([&] { return !State().remote_input_allowed; }, 10s));
  EXPECT_EQ(
      host_->Eval("document.getElementById('share-mouse').getAttribute('aria-checked')").asString(),
      "false");
  Click("share-mouse");
  EXPECT_TRUE(WaitUntil([&] { return State().remote_input_allowed; }, 10s));

  // "End session": the supporter is told, the page goes back to waiting.
  Click("end-session");
  EXPECT_FALSE(supporter.WaitFor("host-bye").isNull());
  EXPECT_TRUE(WaitUntil([] { return SessionThreads() == 0; }, 10s));
  EXPECT_FALSE(State().access_granted);
}

TEST_F(BridgeTest, AGrantWithNoRequestPendingStillEmitsAndGrants) {
  const int grants = ServerSaw("grantAccess");
  EXPECT_EQ(Query("GrantAccess")[0].asString(), "none");
  EXPECT_TRUE(WaitUntil([&] { return ServerSaw("grantAccess") == grants + 1; }, 10s));
  EXPECT_TRUE(State().access_granted);
  const int denials = ServerSaw("denyAccess");
  EXPECT_EQ(Query("DenyAccess")[0].asString(), "none");
  EXPECT_TRUE(WaitUntil([&] { return ServerSaw("denyAccess") == denials + 1; }, 10s));
  EXPECT_TRUE(State().access_granted) << "a denial leaves the grant alone";
  // Nothing runs, so ending it changes nothing and is not answered.
  EXPECT_EQ(Query("DisconnectPeer")[0].asString(), "none");
}

TEST_F(BridgeTest, DraggingTheTitleAreaMovesTheWindow) {
  const unsigned long window = host_->WindowHandle();
  const WindowFacts before = ReadWindow(window);
  // A point of the title area that is no button: left of the product name.
  const Box title = ElementBox("", "#titlebar, .titlebar, header");
  ASSERT_GT(title.width, 0);
  const int x = before.x + title.x + 8, y = before.y + title.y + title.height / 2;
  ASSERT_TRUE(Xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) +
                      " sleep 0.2 mousedown 1 sleep 0.2 mousemove " + std::to_string(x + 40) + " " +
                      std::to_string(y + 30) + " sleep 0.2 mousemove " + std::to_string(x + 80) +
                      " " + std::to_string(y + 60) + " sleep 0.3 mouseup 1"));
  WindowFacts after;
  EXPECT_TRUE(WaitUntil(
      [&] {
        after = ReadWindow(window);
        return std::abs(after.x - before.x - 80) <= 3 && std::abs(after.y - before.y - 60) <= 3;
      },
      5s))
      << "from " << before.x << "," << before.y << " to " << after.x << "," << after.y;
}

TEST_F(BridgeTest, APageNavigatedAwayIsRefusedAndTheUiPageWorksAgain) {
  const unsigned long window = host_->WindowHandle();
  LoadMainFrame(host_, "data:text/html,<title>away</title><p>away</p>");
  ASSERT_TRUE(
      host_->WaitForScript("document.title === 'away' && typeof cefQuery === 'function'", 20s));
  Json::Value reply = Query("Minimize");
  ASSERT_EQ(reply.size(), 3u) << reply;
  EXPECT_EQ(reply[1].asInt(), -1);
  EXPECT_EQ(reply[2].asString(), kCanceled);
  EXPECT_EQ(XFacts().WmState(window), XFacts::kNormalState);

  LoadMainFrame(host_, kUiStartPage);
  ASSERT_TRUE(host_->WaitForScript(kPageReady, 20s));
  EXPECT_EQ(Query("RefreshId")[0].asString(), "none");
  EXPECT_TRUE(WaitUntil([&] { return !ShownRoom().empty(); }, 20s));
}

TEST_F(BridgeTest, ALostServerShowsAsDisconnected) {
  ASSERT_TRUE(WaitUntil([&] { return !ShownRoom().empty(); }, 20s));
  Image signed_in = Shot("4-signed-in-again");
  const Box room = ElementBox("room-id");
  const Box status = ElementBox("status");
  server_->Kill();
  ASSERT_TRUE(WaitUntil([&] { return ShownRoom().empty(); }, 20s));
  Image disconnected = Shot("5-disconnected");
  EXPECT_GT(Changed(signed_in, disconnected, room), 0.02) << "the old room id is still shown";
  EXPECT_GT(Dark(signed_in, room), 0.02) << "the room id was not on the screen";
  EXPECT_LT(Dark(disconnected, room), 0.002) << "the old room id is still shown";
  EXPECT_GT(Changed(signed_in, disconnected, status), 0.05) << "the status did not change";
  ASSERT_TRUE(server_->Start(server_->port()));
  EXPECT_TRUE(WaitUntil([&] { return !ShownRoom().empty(); }, 30s));
}

TEST_F(BridgeTest, ClosingFromThePageTellsTheSupporterAndEnds) {
  SessionSupporter supporter(server_->port(), ca_);
  ASSERT_TRUE(supporter.Start());
  ASSERT_TRUE(WaitUntil([&] { return !ShownRoom().empty(); }, 20s));
  ASSERT_TRUE(Join(supporter, "Max")["ok"].asBool());
  ASSERT_TRUE(
      host_->WaitForScript("document.getElementById('grant').getClientRects().length > 0", 20s));
  Click("grant");
  ASSERT_FALSE(supporter.WaitFor("granted").isNull());
  Json::Value options;
  options["loopbackOnly"] = false;
  ASSERT_EQ(supporter.Call("start", options), Json::Value(true));
  ASSERT_TRUE(
      WaitUntil([&] { return supporter.Call("stats")["framesDecoded"].asInt() >= 1; }, 60s));
  Click("close");
  EXPECT_TRUE(host_->WaitForEnd(30s)) << "the shell did not end cleanly";
  EXPECT_FALSE(supporter.WaitFor("host-bye", 10s).isNull());
  EXPECT_EQ(SessionThreads(), 0);
}

// --- A page from elsewhere, through the url switch --------------------------

TEST(UrlSwitchPageTest, ItsCommandsAreRefused) {
  XServer x(/*window_manager=*/true);
  ASSERT_TRUE(x.ok());
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  fs::copy_file(DESKHELP_UI_ARCHIVE, "ui.qz");
  {
    std::ofstream page(dir.path() + "/elsewhere.html");
    page << "<!DOCTYPE html><title>elsewhere</title><p>elsewhere</p>";
  }
  // No signaling server: this is about the page alone. The port is the
  // process's (no server on it now), so a world of a later case still works.
  setenv("DESKHELP_SIGNALING_URL", "wss://localhost", 1);
  setenv("DESKHELP_SIGNALING_PORT", std::to_string(ProcessSignalingPort()).c_str(), 1);
  {
    Host host("file://" + dir.path() + "/elsewhere.html");
    ASSERT_TRUE(host.WaitForScript(
        "document.title === 'elsewhere' && typeof cefQuery === 'function'", 60s));
    for (const char* command : {"GrantAccess", "Minimize", "Close", "RefreshId"}) {
      Json::Value literal(command);
      Json::Value reply = host.Eval(
          "new Promise((resolve) => cefQuery({request: " + Json::FastWriter().write(literal) +
          ", onSuccess: (x) => resolve(['success', x]),"
          "  onFailure: (c, m) => resolve(['failure', c, m])}))");
      ASSERT_EQ(reply.size(), 3u) << command << ": " << reply;
      EXPECT_EQ(reply[1].asInt(), -1) << command;
      EXPECT_EQ(reply[2].asString(), kCanceled) << command;
    }
    std::shared_ptr<Conductor> conductor;
    host.OnUi([&] { conductor = host.app()->handler->GetConductor(); });
    EXPECT_FALSE(conductor->GetState().access_granted);
    EXPECT_EQ(XFacts().WmState(host.WindowHandle()), XFacts::kNormalState);
    EXPECT_EQ(host.Eval("document.title").asString(), "elsewhere");
  }
  fs::current_path(previous);
}

}  // namespace
}  // namespace deskhelp::test
