// The page-to-program query bridge.
//
// Every frame of every browser, iframes included, gets two page functions:
//   cefQuery({request, onSuccess, onFailure, persistent}) -> query number
//   cefQueryCancel(number)
// A query reaches the handlers registered here, on the UI thread, with the
// frame the browser itself knows made the call: its URL is the address that
// frame has committed, never anything the page sent. A handler that takes
// a query (OnQuery returns true) owns it until it answers through the
// callback, the page cancels it, the page goes away, or the handler is
// removed. A query no handler takes is answered with
// onFailure(-1, "The query has been canceled"); so is a query the program
// itself cancels (CancelPending, RemoveHandler, OnBeforeBrowse, ...) while
// its page may still be there, so that the page never waits forever.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/browser.h"
#include "runtime/process_message.h"
#include "runtime/ref_counted.h"

namespace deskhelp::runtime {

struct MessageRouterConfig {
  std::string js_query_function = "cefQuery";
  std::string js_cancel_function = "cefQueryCancel";
};

class MessageRouterBrowserSide : public RefCounted {
 public:
  // Answers one query. Any thread; only the first answer of a
  // non-persistent query counts.
  class Callback : public RefCounted {
   public:
    virtual void Success(const std::string& response) = 0;
    virtual void Failure(int error_code, const std::string& error_message) = 0;
  };

  // Called on the UI thread.
  class Handler {
   public:
    virtual ~Handler() = default;
    // True takes the query; false passes it on to the next handler.
    virtual bool OnQuery(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/, int64_t /*query_id*/,
                         const std::string& /*request*/, bool /*persistent*/,
                         RefPtr<Callback> /*callback*/) {
      return false;
    }
    // A query this handler took was cancelled (page, navigation, close, or
    // the handler's removal).
    virtual void OnQueryCanceled(RefPtr<Browser> /*browser*/, RefPtr<Frame> /*frame*/,
                                 int64_t /*query_id*/) {}
  };

  static RefPtr<MessageRouterBrowserSide> Create(const MessageRouterConfig& config);

  // UI thread. `first` puts the handler before the others. False when the
  // handler is already registered (Add) or not registered (Remove).
  // Removing a handler cancels the queries it holds.
  virtual bool AddHandler(Handler* handler, bool first) = 0;
  virtual bool RemoveHandler(Handler* handler) = 0;
  // Cancels the pending queries of `browser` (all browsers when null) held
  // by `handler` (all handlers when null).
  virtual void CancelPending(RefPtr<Browser> browser, Handler* handler) = 0;
  virtual int GetPendingCount(RefPtr<Browser> browser, Handler* handler) = 0;

  // To be called from the client's operations of the same names. True when
  // the message was the router's (see runtime/process_message.h); the
  // runtime declines a query that no client took.
  virtual void OnBeforeClose(RefPtr<Browser> browser) = 0;
  virtual void OnRenderProcessTerminated(RefPtr<Browser> browser) = 0;
  virtual void OnBeforeBrowse(RefPtr<Browser> browser, RefPtr<Frame> frame) = 0;
  virtual bool OnProcessMessageReceived(RefPtr<Browser> browser, RefPtr<Frame> frame,
                                        RefPtr<ProcessMessage> message) = 0;
};

}  // namespace deskhelp::runtime
