// The page query bridge against real Chromium: queries from the main frame
// and from iframes (same origin, and cross-origin in their own renderer),
// answers from any thread, argument checks, the caller's true identity, and
// cancellation by the page, by navigation and by the program.
#include "runtime/message_router.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/client.h"
#include "runtime/task.h"
#include "runtime/tests/runtime_host.h"
#include "testing/wait.h"
#include "testing/x_server.h"

namespace deskhelp::runtime {
namespace {

using std::chrono::seconds;
using test::RuntimeHost;
using test::WaitUntil;
using test::XServer;

constexpr char kCanceled[] = "The query has been canceled";

// Every page keeps what its callbacks were given in `results`.
constexpr char kPageHelpers[] = R"(<script>
window.results = [];
window.ask = (request, persistent) => cefQuery({request, persistent: !!persistent,
    onSuccess: (r) => results.push(['ok', request, r]),
    onFailure: (c, m) => results.push(['fail', request, c, m])});
</script>)";

std::map<std::string, std::string> Pages() {
  std::string helpers = kPageHelpers;
  return {
      {"https://app/main.html", "<title>main</title>" + helpers},
      {"https://app/one.html", "<title>one</title>" + helpers},
      {"https://app/two.html", "<title>two</title>" + helpers},
      {"https://app/frames.html", "<title>frames</title>" + helpers +
                                      "<iframe src='https://app/child.html'></iframe>"
                                      "<iframe src='https://other/child.html'></iframe>"},
      {"https://app/child.html", helpers + "<script>ask('child')</script>"},
      // A page with a frame of its own origin and one of another origin,
      // each of which asks once so that the program learns its frame.
      {"https://app/calls.html", "<title>calls</title>" + helpers +
                                     "<script>window.seen = [];</script>"
                                     "<iframe id='same' src='https://app/inner.html'></iframe>"
                                     "<iframe id='cross' src='https://other/inner.html'></iframe>"},
      {"https://app/inner.html", helpers + "<script>window.seen = []; ask('here')</script>"},
      {"https://other/inner.html", helpers + "<script>window.seen = []; ask('here')</script>"},
      // A cross-origin frame that tries to pass for its parent: through a
      // redefined cefQuery, and through the binding itself.
      {"https://other/child.html", helpers + R"(<script>
ask('ok:pong').toString();
cefQuery({request: 'ok:answer', onSuccess: (r) => ask('got:' + r)});
const original = window.cefQuery;
window.cefQuery = (o) => original(Object.assign({}, o,
    {frame: 'main', url: 'https://app/frames.html', frameId: top.length}));
cefQuery({request: 'wrapped', url: 'https://app/frames.html'});
for (const r of ['forged', 'forged again'])
  window.__deskhelpQuery(JSON.stringify({q: 1000, r, p: false,
      url: 'https://app/frames.html', frameId: 'main', context: 1}));
window.__deskhelpQuery(JSON.stringify({q: 1, r: 'repeated', p: false}));
</script>)"},
  };
}

// Takes queries by their request text:
//   "decline"  passes it on (no one else takes it)
//   "take"     keeps it unanswered
//   "ok:X"     answers X from another thread, twice (the second is ignored)
//   "fail"     fails it with 7 "bad"
//   "persist"  answers "1" and "2", fails it with 3 "end", answers "late"
//   other      keeps it unanswered
class RecordingHandler : public MessageRouterBrowserSide::Handler {
 public:
  struct Query {
    std::string request;
    std::string url;
    std::string frame_id;
    bool main = false;
    int64_t id = 0;
    RefPtr<Frame> frame;
  };

  bool OnQuery(RefPtr<Browser>, RefPtr<Frame> frame, int64_t query_id, const std::string& request,
               bool persistent, RefPtr<MessageRouterBrowserSide::Callback> callback) override {
    EXPECT_TRUE(CurrentlyOn(TID_UI));
    {
      std::lock_guard lock(mutex_);
      queries_.push_back({request, frame ? frame->GetURL() : "",
                          frame ? frame->GetIdentifier() : "", frame && frame->IsMain(), query_id,
                          frame});
    }
    if (request == "decline") return false;
    if (request.rfind("ok:", 0) == 0) {
      std::thread([callback, text = request.substr(3)] {
        callback->Success(text);
        callback->Success("again");
      }).detach();
    } else if (request == "fail") {
      callback->Failure(7, "bad");
    } else if (request == "persist" && persistent) {
      std::thread([callback] {
        callback->Success("1");
        callback->Success("2");
        callback->Failure(3, "end");
        callback->Success("late");
      }).detach();
    }
    return true;
  }
  void OnQueryCanceled(RefPtr<Browser>, RefPtr<Frame> frame, int64_t query_id) override {
    std::lock_guard lock(mutex_);
    canceled_.push_back({"", frame ? frame->GetURL() : "", "", false, query_id, frame});
  }

  std::vector<Query> queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<Query> canceled() {
    std::lock_guard lock(mutex_);
    return canceled_;
  }
  // The queries made with `request`, in arrival order.
  std::vector<Query> With(const std::string& request) {
    std::vector<Query> found;
    for (const Query& q : queries())
      if (q.request == request) found.push_back(q);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<Query> queries_;
  std::vector<Query> canceled_;
};

// EvaluateJavaScript in `frame`, waited for: its value, or null when the
// call failed.
std::optional<Json::Value> EvalIn(const RefPtr<Frame>& frame, const std::string& script) {
  auto result = std::make_shared<std::promise<std::optional<Json::Value>>>();
  std::future<std::optional<Json::Value>> future = result->get_future();
  frame->EvaluateJavaScript(script, [result](bool ok, const Json::Value& value) {
    result->set_value(ok ? std::optional<Json::Value>(value) : std::nullopt);
  });
  if (future.wait_for(seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer to " << script;
    return std::nullopt;
  }
  return future.get();
}

std::string Describe(const std::vector<RecordingHandler::Query>& queries) {
  std::string text;
  for (const auto& q : queries) text += q.request + " from " + q.url + "\n";
  return text;
}

class MessageRouterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.ok()); }

  // Opens `url` with a router holding `handler_` (set up on the UI thread).
  void Open(const std::string& url) {
    RuntimeHost::Options options;
    options.intercept_url_patterns = {"https://app/*", "https://other/*"};
    options.resource = [pages = Pages()](const std::string& url) -> RefPtr<ResourceHandler> {
      auto it = pages.find(url);
      if (it == pages.end()) return MakeRef<ResourceHandler>("text/plain", "missing", 404);
      return MakeRef<ResourceHandler>("text/html", it->second);
    };
    options.router = [this] { return use_router_ ? router_ : nullptr; };
    host_ = std::make_unique<RuntimeHost>(url, options);
    ASSERT_TRUE(host_->initialized());
    host_->OnUi([this] { EXPECT_TRUE(router_->AddHandler(&handler_, false)); });
    ASSERT_TRUE(
        host_->WaitForScript("typeof ask === 'function' && typeof cefQuery === 'function'"));
  }

  void TearDown() override {
    if (!host_) return;
    EXPECT_TRUE(host_->Close());
    host_.reset();
  }

  // The page's callback results, as JSON text.
  std::string Results() { return host_->Eval("JSON.stringify(results)").asString(); }
  bool WaitForResult(const std::string& entry) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return host_->WaitForScript("JSON.stringify(results).includes(" +
                                Json::writeString(writer, Json::Value(entry)) + ")");
  }
  int Pending() {
    int count = -1;
    host_->OnUi([&] { count = router_->GetPendingCount(nullptr, &handler_); });
    return count;
  }

  XServer x_;
  RecordingHandler handler_;
  RefPtr<MessageRouterBrowserSide> router_ = MessageRouterBrowserSide::Create({});
  std::atomic<bool> use_router_{true};
  std::unique_ptr<RuntimeHost> host_;
};

// Answers of every kind reach the page's callbacks; a query taken and not
// answered stays open until the page cancels it.
TEST_F(MessageRouterTest, MainFrameQueriesGetTheirAnswers) {
  ASSERT_NO_FATAL_FAILURE(Open("https://app/main.html"));
  EXPECT_EQ(host_->Eval("ask('ok:hello')"), Json::Value(1)) << "query numbers start at 1";
  EXPECT_EQ(host_->Eval("ask('fail')"), Json::Value(2));
  host_->Eval("ask('decline'); ask('persist', true); window.taken = ask('take')");
  ASSERT_TRUE(WaitForResult("[\"fail\",\"persist\",3,\"end\"]")) << Results();
  ASSERT_TRUE(WaitForResult("[\"ok\",\"ok:hello\",\"hello\"]")) << Results();
  // A round trip after the last answers: nothing more comes.
  host_->Eval("ask('decline')");
  ASSERT_TRUE(host_->WaitForScript("results.length === 7")) << Results();
  // Answers from other threads come in any order between queries, but in
  // the order given within one query.
  Json::Value sorted = host_->Eval("results.map((r) => r.join('|')).sort().join('\\n')");
  const std::string declined = std::string("fail|decline|-1|") + kCanceled + "\n";
  EXPECT_EQ(sorted.asString(), declined + declined +
                                   "fail|fail|7|bad\n"
                                   "fail|persist|3|end\n"
                                   "ok|ok:hello|hello\n"
                                   "ok|persist|1\n"
                                   "ok|persist|2");
  EXPECT_EQ(host_
                ->Eval("results.filter((r) => r[1] === 'persist').map((r) => r.join('|'))"
                       ".join(' ')")
                .asString(),
            "ok|persist|1 ok|persist|2 fail|persist|3|end");

  std::vector<RecordingHandler::Query> take = handler_.With("take");
  ASSERT_EQ(take.size(), 1u);
  EXPECT_EQ(take[0].url, "https://app/main.html");
  EXPECT_TRUE(take[0].main);
  EXPECT_EQ(take[0].id, 5);
  EXPECT_EQ(Pending(), 1);
  EXPECT_TRUE(handler_.canceled().empty());

  host_->Eval("cefQueryCancel(taken)");
  ASSERT_TRUE(WaitUntil([&] { return handler_.canceled().size() == 1; }, seconds(10)));
  EXPECT_EQ(handler_.canceled()[0].id, 5);
  EXPECT_EQ(Pending(), 0);
}

// A call that is not one object of the right member types throws in the
// page, and the program hears nothing of it.
TEST_F(MessageRouterTest, InvalidArgumentsThrowAndSendNothing) {
  ASSERT_NO_FATAL_FAILURE(Open("https://app/main.html"));
  const char* calls[] = {
      "cefQuery()",
      "cefQuery({request: 'a'}, {request: 'b'})",
      "cefQuery('a')",
      "cefQuery(null)",
      "cefQuery({})",
      "cefQuery({request: 1})",
      "cefQuery({request: 'x', onSuccess: 3})",
      "cefQuery({request: 'x', onFailure: 'f'})",
      "cefQuery({request: 'x', persistent: 'yes'})",
  };
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    Json::Value message =
        host_->Eval(std::string("(() => { try { ") + call +
                    "; return 'no throw'; } catch (e) { return e.message; } })()");
    EXPECT_EQ(message, Json::Value("Invalid arguments; expecting a single object"));
  }
  host_->Eval("ask('decline')");
  ASSERT_TRUE(WaitForResult("decline")) << Results();
  ASSERT_EQ(handler_.queries().size(), 1u);
  EXPECT_EQ(handler_.queries()[0].request, "decline");
  EXPECT_EQ(handler_.queries()[0].id, 1) << "a refused call uses no number";
}

// The frame a query comes with is the one that made it, by the browser's own
// records: iframes of either origin, whatever the page sends or redefines.
TEST_F(MessageRouterTest, QueriesCarryTheirOwnFrame) {
  ASSERT_NO_FATAL_FAILURE(Open("https://app/frames.html"));
  host_->Eval("ask('parent')");
  ASSERT_TRUE(WaitUntil([&] { return !handler_.With("got:answer").empty(); }, seconds(20)))
      << Describe(handler_.queries());
  ASSERT_TRUE(WaitUntil([&] { return !handler_.With("child").empty(); }, seconds(20)));

  auto parent = handler_.With("parent");
  ASSERT_EQ(parent.size(), 1u);
  EXPECT_EQ(parent[0].url, "https://app/frames.html");
  EXPECT_TRUE(parent[0].main);

  auto child = handler_.With("child");
  ASSERT_EQ(child.size(), 1u);
  EXPECT_EQ(child[0].url, "https://app/child.html");
  EXPECT_FALSE(child[0].main);
  EXPECT_NE(child[0].frame_id, parent[0].frame_id);

  // The cross-origin frame: its own queries, the wrapped one and the
  // answer that came back to it all carry its own address.
  for (const char* request : {"ok:pong", "ok:answer", "wrapped", "got:answer"}) {
    SCOPED_TRACE(request);
    auto other = handler_.With(request);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].url, "https://other/child.html");
    EXPECT_FALSE(other[0].main);
    EXPECT_NE(other[0].frame_id, parent[0].frame_id);
    EXPECT_NE(other[0].frame_id, child[0].frame_id);
  }
  // The binding called by hand: its own frame too; a number used before
  // in the same context is turned down (these came before "got:answer").
  ASSERT_EQ(handler_.With("forged").size(), 1u);
  EXPECT_EQ(handler_.With("forged")[0].url, "https://other/child.html");
  EXPECT_EQ(handler_.With("forged")[0].id, 1000);
  EXPECT_TRUE(handler_.With("forged again").empty());
  EXPECT_TRUE(handler_.With("repeated").empty());
  for (const auto& q : handler_.queries()) {
    if (q.url != "https://app/frames.html" && q.url != "https://app/child.html") {
      EXPECT_EQ(q.url, "https://other/child.html") << q.request;
    }
  }
}

// A new document ends the queries of the old one; the queries of each
// document carry that document's address.
TEST_F(MessageRouterTest, NavigationEndsTheOldDocumentsQueries) {
  ASSERT_NO_FATAL_FAILURE(Open("https://app/one.html"));
  host_->Eval("ask('take')");
  ASSERT_TRUE(WaitUntil([&] { return handler_.With("take").size() == 1; }, seconds(10)));
  EXPECT_EQ(Pending(), 1);

  host_->OnUi([&] { host_->browser()->GetMainFrame()->LoadURL("https://app/two.html"); });
  ASSERT_TRUE(host_->WaitForScript("document.title === 'two' && typeof ask === 'function'"));
  ASSERT_TRUE(WaitUntil([&] { return handler_.canceled().size() == 1; }, seconds(10)));
  EXPECT_EQ(handler_.canceled()[0].url, "https://app/one.html");
  EXPECT_EQ(Pending(), 0);
  host_->Eval("ask('where')");

  host_->Eval("history.back()");
  ASSERT_TRUE(host_->WaitForScript("document.title === 'one' && typeof ask === 'function'"));
  host_->Eval("ask('where')");
  ASSERT_TRUE(WaitUntil([&] { return handler_.With("where").size() == 2; }, seconds(10)));
  EXPECT_EQ(handler_.With("where")[0].url, "https://app/two.html");
  EXPECT_EQ(handler_.With("where")[1].url, "https://app/one.html");
}

// The program ends queries too: removing their handler cancels them (the
// page hears so), and without a router the runtime declines every query.
TEST_F(MessageRouterTest, TheProgramEndsQueries) {
  ASSERT_NO_FATAL_FAILURE(Open("https://app/main.html"));
  host_->Eval("ask('take'); ask('take')");
  ASSERT_TRUE(WaitUntil([&] { return handler_.With("take").size() == 2; }, seconds(10)));
  EXPECT_EQ(Pending(), 2);

  bool removed = false;
  host_->OnUi([&] { removed = router_->RemoveHandler(&handler_); });
  EXPECT_TRUE(removed);
  ASSERT_EQ(handler_.canceled().size(), 2u);
  EXPECT_EQ(handler_.canceled()[0].id + handler_.canceled()[1].id, 1 + 2);
  ASSERT_TRUE(host_->WaitForScript("results.length === 2")) << Results();
  EXPECT_EQ(Results(), "[[\"fail\",\"take\",-1,\"" + std::string(kCanceled) +
                           "\"],[\"fail\",\"take\",-1,\"" + kCanceled + "\"]]");

  // No handler left: declined by the router.
  host_->Eval("ask('take')");
  ASSERT_TRUE(host_->WaitForScript("results.length === 3")) << Results();
  // No router: declined by the runtime.
  use_router_ = false;
  host_->Eval("ask('take')");
  ASSERT_TRUE(host_->WaitForScript("results.length === 4")) << Results();
  EXPECT_EQ(host_->Eval("JSON.stringify(results[3])").asString(),
            "[\"fail\",\"take\",-1,\"" + std::string(kCanceled) + "\"]");
  EXPECT_EQ(handler_.queries().size(), 2u);
}

// Page calls addressed to a frame run in that frame: an iframe of the
// page's origin, one of another origin (in its own renderer), and the main
// frame, each only where it was sent. A call to a frame that went away
// fails and runs nowhere.
TEST_F(MessageRouterTest, PageCallsReachTheFrameTheyAreFor) {
  ASSERT_NO_FATAL_FAILURE(Open("https://app/calls.html"));
  ASSERT_TRUE(WaitUntil([&] { return handler_.With("here").size() == 2; }, seconds(20)))
      << Describe(handler_.queries());
  std::map<std::string, RefPtr<Frame>> frames;  // by address
  for (const auto& q : handler_.With("here")) frames[q.url] = q.frame;
  ASSERT_EQ(frames.size(), 2u) << Describe(handler_.queries());
  frames["https://app/calls.html"] = host_->browser()->GetMainFrame();

  for (auto& [url, frame] : frames) {
    SCOPED_TRACE(url);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetURL(), url);
    frame->ExecuteJavaScript("seen.push('run')", "", 0);
    std::optional<Json::Value> got = EvalIn(frame, "JSON.stringify([location.href, seen])");
    ASSERT_TRUE(got) << "the call was dropped";
    EXPECT_EQ(got->asString(), "[\"" + url + "\",[\"run\"]]");
  }
  // Each call ran once, where it was sent: none of them in the main frame
  // for a frame it could not reach.
  EXPECT_EQ(host_->Eval("JSON.stringify([seen, frames[0].seen])").asString(),
            "[[\"run\"],[\"run\"]]");

  // The frames go away: calls to them fail, and run nowhere else.
  host_->Eval(
      "document.getElementById('same').remove(); document.getElementById('cross').remove()");
  for (const char* url : {"https://app/inner.html", "https://other/inner.html"}) {
    SCOPED_TRACE(url);
    RefPtr<Frame> frame = frames[url];
    ASSERT_TRUE(WaitUntil([&] { return !frame->IsValid(); }, seconds(20)));
    frame->ExecuteJavaScript("seen.push('late')", "", 0);
    EXPECT_FALSE(EvalIn(frame, "seen.push('late')"));
  }
  EXPECT_EQ(host_->Eval("JSON.stringify(seen)").asString(), "[\"run\"]");
  std::optional<Json::Value> main = EvalIn(frames["https://app/calls.html"], "seen.length");
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, Json::Value(1));
}

}  // namespace
}  // namespace deskhelp::runtime
