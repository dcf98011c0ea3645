/*
 * Carries queries from page script to registered handlers and sends the answers back to the frame
 * that asked. A query message is checked, offered to the handlers in list order, and entered in a
 * pending table if one takes it without ending it at once. Answers may come from another thread:
 * an atomic flag in the callback settles who ends the query, and a task posted to the UI thread
 * clears the table entry. Cancellations all run through one template, which takes the matching
 * entries out before it notifies.
 */
#include "runtime/message_router.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "base/logging.h"
#include "base/thread_check.h"
#include "runtime/task.h"

namespace deskhelp::runtime {
namespace {

constexpr int kCanceledCode = -1;
constexpr char kCanceledMessage[] = "The query has been canceled";

using Handler = MessageRouterBrowserSide::Handler;

// Where an answer goes: the page script context and the query in it.
struct Route {
  RefPtr<Frame> frame;
  std::string reply_name;
  int64_t context = 0;
  int64_t query_id = 0;

  // For context 7 and query 3, Success("ok") sends [7, 3, true, 0, "ok"], and a cancellation sends
  // [7, 3, false, -1, "The query has been canceled"].
  void Send(bool success, int code, const std::string& text) const {
    if (!frame) return;
    auto message = ProcessMessage::Create(reply_name);
    Json::Value& args = message->GetArgumentList();
    args.append(Json::Int64(context));
    args.append(Json::Int64(query_id));
    args.append(success);
    args.append(code);
    args.append(text);
    frame->SendProcessMessage(message);
  }
  void SendCanceled() const { Send(false, kCanceledCode, kCanceledMessage); }
};

class CallbackImpl;

// The router's state, only ever touched on the UI thread. Callbacks keep a
// weak reference: an answer from another thread removes its query there.
struct State {
  using Key = std::tuple<int, int64_t, int64_t>;  // browser, context, query
  // `handler` is a bare pointer, so a handler must be removed from the router before it is
  // destroyed, or a later cancellation would call a dead object.
  struct Pending {
    RefPtr<Browser> browser;
    RefPtr<Frame> frame;
    Handler* handler = nullptr;
    RefPtr<CallbackImpl> callback;
  };
  std::list<Handler*> handlers;
  // An answered query stays here until its clean-up task runs, so an entry is live only while its
  // callback is open.
  std::map<Key, Pending> pending;
};

class CallbackImpl : public MessageRouterBrowserSide::Callback {
 public:
  // The state is held weakly because its table holds the callbacks: a strong pointer would close a
  // cycle from state to entry to callback and back.
  CallbackImpl(Route route, bool persistent, std::weak_ptr<State> state, State::Key key)
      : route_(std::move(route)), persistent_(persistent), state_(std::move(state)), key_(key) {}

  void Success(const std::string& response) override {
    // Successes of a persistent query only read the flag, so the query stays open until Failure()
    // or a cancellation.
    if (persistent_) {
      if (open_) route_.Send(true, 0, response);
      return;
    }
    // exchange() reads and clears in one step. When two threads answer together, one gets true and
    // sends, the other gets false and returns; a separate test and store could let both send.
    if (!open_.exchange(false)) return;
    route_.Send(true, 0, response);
    Finished();
  }

  // Ends the query, persistent or not.
  void Failure(int error_code, const std::string& error_message) override {
    if (!open_.exchange(false)) return;
    route_.Send(false, error_code, error_message);
    Finished();
  }

  // UI thread: ends the query without an answer. False when it had already
  // ended (answered meanwhile on another thread).
  bool Close() { return open_.exchange(false); }
  bool open() const { return open_; }
  const Route& route() const { return route_; }

 private:
  void Finished() {
    // `self` keeps the callback alive until the task has run, even if the handler drops its
    // reference right after answering.
    PostTask(TID_UI, [state = state_, key = key_, self = RefPtr<CallbackImpl>(this)] {
      std::shared_ptr<State> s = state.lock();
      if (!s) return;
      auto it = s->pending.find(key);
      // The key alone is not enough: if the entry was cancelled after its answer and the page
      // reused the number, the key now belongs to a newer query, which must stay.
      if (it != s->pending.end() && it->second.callback == self) s->pending.erase(it);
    });
  }

  const Route route_;
  const bool persistent_;
  std::atomic<bool> open_{true};
  std::weak_ptr<State> state_;
  const State::Key key_;
};

class MessageRouterImpl : public MessageRouterBrowserSide {
 public:
  explicit MessageRouterImpl(const MessageRouterConfig& config)
      : names_(config.js_query_function, config.js_cancel_function),
        state_(std::make_shared<State>()) {
    // Bound to the UI thread on first use: the router may be made before
    // the runtime's threads run.
    ui_thread_.Detach();
  }

  bool AddHandler(Handler* handler, bool first) override {
    DH_CHECK_THREAD(ui_thread_);
    auto& handlers = state_->handlers;
    if (!handler || std::find(handlers.begin(), handlers.end(), handler) != handlers.end())
      return false;
    // The latest handler added with `first` leads: adding A and then B this way gives B, A.
    if (first)
      handlers.push_front(handler);
    else
      handlers.push_back(handler);
    return true;
  }

  bool RemoveHandler(Handler* handler) override {
    DH_CHECK_THREAD(ui_thread_);
    auto& handlers = state_->handlers;
    auto it = std::find(handlers.begin(), handlers.end(), handler);
    if (it == handlers.end()) return false;
    // Leaves the list before the cancellations go out, so a query arriving during them is not
    // offered to it. The handler must still be alive here, since OnQueryCanceled is called on it.
    handlers.erase(it);
    Cancel([handler](const State::Key&, const State::Pending& p) { return p.handler == handler; },
           /*tell_page=*/true);
    return true;
  }

  void CancelPending(RefPtr<Browser> browser, Handler* handler) override {
    DH_CHECK_THREAD(ui_thread_);
    // A null browser becomes 0, which the matcher reads as any browser.
    int id = browser ? browser->GetIdentifier() : 0;
    Cancel(
        [id, handler](const State::Key& key, const State::Pending& p) {
          return (!id || std::get<0>(key) == id) && (!handler || p.handler == handler);
        },
        /*tell_page=*/true);
  }

  int GetPendingCount(RefPtr<Browser> browser, Handler* handler) override {
    DH_CHECK_THREAD(ui_thread_);
    int id = browser ? browser->GetIdentifier() : 0;
    int count = 0;
    // Entries with a closed callback are not counted: they are answered and only await clean-up.
    for (const auto& [key, p] : state_->pending)
      if ((!id || std::get<0>(key) == id) && (!handler || p.handler == handler) &&
          p.callback->open())
        ++count;
    return count;
  }

  // The page is not told here, but the handlers still get OnQueryCanceled.
  void OnBeforeClose(RefPtr<Browser> browser) override { CancelBrowser(browser); }
  void OnRenderProcessTerminated(RefPtr<Browser> browser) override { CancelBrowser(browser); }

  void OnBeforeBrowse(RefPtr<Browser> browser, RefPtr<Frame> frame) override {
    DH_CHECK_THREAD(ui_thread_);
    if (!browser) return;
    if (!frame || frame->IsMain()) {
      // The whole page goes, its iframes with it.
      CancelBrowser(browser, /*tell_page=*/true);
      return;
    }
    int id = browser->GetIdentifier();
    std::string frame_id = frame->GetIdentifier();
    // Frames are compared by identifier, so a different Frame object for the same frame matches
    // too. Capturing frame_id by reference works because Cancel() is done with the matcher when it
    // returns.
    Cancel(
        [id, &frame_id](const State::Key& key, const State::Pending& p) {
          return std::get<0>(key) == id && p.frame && p.frame->GetIdentifier() == frame_id;
        },
        /*tell_page=*/true);
  }

  bool OnProcessMessageReceived(RefPtr<Browser> browser, RefPtr<Frame> frame,
                                RefPtr<ProcessMessage> message) override {
    DH_CHECK_THREAD(ui_thread_);
    if (!browser || !message) return false;
    const std::string& name = message->GetName();
    const Json::Value& args = message->GetArgumentList();
    auto is_int = [&args](Json::ArrayIndex i) { return args.size() > i && args[i].isInt64(); };
    int id = browser->GetIdentifier();
    if (name == names_.query) {
      // A malformed message under one of the router's names is still claimed with true, but
      // dropped without a reply.
      if (args.size() != 4 || !is_int(0) || !is_int(1) || !args[2].isString() || !args[3].isBool())
        return true;
      OnQuery(browser, frame, args[0].asInt64(), args[1].asInt64(), args[2].asString(),
              args[3].asBool());
      return true;
    }
    if (name == names_.cancel) {
      if (args.size() != 2 || !is_int(0) || !is_int(1)) return true;
      State::Key key{id, args[0].asInt64(), args[1].asInt64()};
      // The page withdrew the query itself, so only the handler is told. A key that is not pending
      // matches nothing.
      Cancel([&key](const State::Key& k, const State::Pending&) { return k == key; },
             /*tell_page=*/false);
      return true;
    }
    if (name == names_.released) {
      if (args.size() != 1 || !is_int(0)) return true;
      int64_t context = args[0].asInt64();
      Cancel(
          [id, context](const State::Key& k, const State::Pending&) {
            return std::get<0>(k) == id && std::get<1>(k) == context;
          },
          /*tell_page=*/false);
      return true;
    }
    return false;
  }

 private:
  void OnQuery(RefPtr<Browser> browser, RefPtr<Frame> frame, int64_t context, int64_t query_id,
               const std::string& request, bool persistent) {
    Route route{frame, names_.reply, context, query_id};
    State::Key key{browser->GetIdentifier(), context, query_id};
    // Accepting a repeated key would overwrite the running query's entry, and its handler would
    // never hear of a cancellation.
    if (state_->pending.count(key)) {
      // Only a page calling the binding by hand repeats a number.
      DH_LOG(WARNING) << "query " << query_id << " repeated by its page; declined";
      route.SendCanceled();
      return;
    }
    // A copy: a handler may add or remove handlers while it runs.
    std::vector<Handler*> handlers(state_->handlers.begin(), state_->handlers.end());
    for (Handler* handler : handlers) {
      auto& current = state_->handlers;
      // A handler removed by an earlier one in this loop is skipped, as its pointer in the copy
      // may be dead. One added meanwhile sees only later queries.
      if (std::find(current.begin(), current.end(), handler) == current.end()) continue;
      // Each handler gets its own callback, so closing the one that was declined leaves the next
      // handler's open.
      auto callback = MakeRef<CallbackImpl>(route, persistent, state_, key);
      if (!handler->OnQuery(browser, frame, query_id, request, persistent,
                            RefPtr<Callback>(callback))) {
        // Answers through a callback that was turned down go nowhere.
        callback->Close();
        continue;
      }
      // Answered already (inside OnQuery, or on another thread since): the
      // query is over.
      if (callback->open()) state_->pending[key] = {browser, frame, handler, callback};
      // An answer from another thread just after the open() test leaves no stale entry: its
      // clean-up task waits for this thread and so finds the entry already inserted.
      return;
    }
    route.SendCanceled();
  }

  void CancelBrowser(RefPtr<Browser> browser, bool tell_page = false) {
    DH_CHECK_THREAD(ui_thread_);
    if (!browser) return;
    int id = browser->GetIdentifier();
    Cancel([id](const State::Key& k, const State::Pending&) { return std::get<0>(k) == id; },
           tell_page);
  }

  // Ends the matching queries; their handlers hear of it once they are out
  // of the table, so that they may call the router again.
  template <typename Match>
  void Cancel(Match match, bool tell_page) {
    std::vector<State::Pending> ended;
    auto& pending = state_->pending;
    for (auto it = pending.begin(); it != pending.end();) {
      if (match(it->first, it->second)) {
        ended.push_back(std::move(it->second));
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& p : ended) {
      // False means another thread answered before the entry was cleared; the page has its answer,
      // so neither side hears of a cancellation.
      if (!p.callback->Close()) continue;
      if (tell_page) p.callback->route().SendCanceled();
      p.handler->OnQueryCanceled(p.browser, p.frame, p.callback->route().query_id);
    }
  }

  const QueryMessageNames names_;
  std::shared_ptr<State> state_;
  ThreadChecker ui_thread_;
};

}  // namespace

RefPtr<MessageRouterBrowserSide> MessageRouterBrowserSide::Create(
    const MessageRouterConfig& config) {
  return MakeRef<MessageRouterImpl>(config);
}

}  // namespace deskhelp::runtime
