// The page side of the query bridge (see runtime/message_router.h).
//
// A script in the main world of every document defines the page functions
// and hands each call to a binding; the binding's calls arrive here with
// the execution context Chromium saw them come from, and that context alone
// tells which frame made the call. Internal to the runtime.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "runtime/browser.h"
#include "runtime/message_router.h"
#include "runtime/process_message.h"

namespace deskhelp::runtime {

// The script: defines `config`'s two functions, calls `binding` with
// {"q": id, "r": request, "p": persistent} or {"c": id}, and takes answers
// through window[reply_function](id, success, response | code, message),
// a property the page can neither replace nor remove.
std::string BuildBridgeScript(const MessageRouterConfig& config, const std::string& binding,
                              const std::string& reply_function);

class QueryBridge {
 public:
  // Sends a DevTools command to a session; any thread. False once the
  // runtime is shutting down.
  using Send = std::function<bool(const std::string& method, const Json::Value& params,
                                  const std::string& session)>;
  // Hands a message to the browser's client (UI thread); false when the
  // client did not take it.
  using Deliver = std::function<bool(const RefPtr<Browser>& browser, const RefPtr<Frame>& frame,
                                     const RefPtr<ProcessMessage>& message)>;

  QueryBridge(const MessageRouterConfig& config, Send send, Deliver deliver);

  const std::string& binding() const { return binding_; }

  // UI thread. Sends the commands that put the bridge into every document
  // of a target, those loaded already included. Runtime.enable and
  // Page.enable are the caller's.
  void Install(const std::string& session);

  // UI thread: Runtime events of `session`, a target of `browser`.
  void OnContextCreated(const RefPtr<Browser>& browser, const std::string& session,
                        const Json::Value& context);
  void OnContextDestroyed(const std::string& session, int context_id);
  void OnContextsCleared(const std::string& session);
  // The session's target is gone (detached, crashed).
  void OnSessionGone(const std::string& session) { OnContextsCleared(session); }
  // Forgets the contexts of a closed browser without telling its client.
  void OnBrowserClosed(const RefPtr<Browser>& browser);
  // A call of the bridge's binding.
  void OnBindingCalled(const RefPtr<Browser>& browser, const std::string& session,
                       const Json::Value& params);

  // Any thread: an answer from Frame::SendProcessMessage. False when the
  // message is not a reply, or its context is gone or not the frame's.
  bool SendReply(const std::string& frame_id, const ProcessMessage& message);

 private:
  struct Record {
    RefPtr<Browser> browser;
    std::string frame_id;
    int64_t serial = 0;  // the context's number in messages
    // Query numbers seen: 1 to `seen_up_to`, and those in `seen_above`.
    int64_t seen_up_to = 0;
    std::set<int64_t> seen_above;
  };
  using Key = std::pair<std::string, int>;  // session, context id

  void Released(std::vector<Record> gone);
  // False when the context has used the number already.
  static bool FirstUse(Record& record, int64_t query_id);
  void Reply(const std::string& session, int context_id, int64_t query_id, bool success, int code,
             const std::string& text);

  const MessageRouterConfig config_;
  const QueryMessageNames names_;
  const std::string binding_;
  const std::string reply_function_;
  Send send_;
  Deliver deliver_;

  std::mutex mutex_;  // replies come from any thread
  std::map<Key, Record> contexts_;
  std::map<int64_t, Key> serials_;
  int64_t next_serial_ = 1;
};

}  // namespace deskhelp::runtime
