/*
 * Connects query calls made in web pages with the client's message router. Install puts a script
 * into each document of a session; its binding calls come back through OnBindingCalled, which
 * finds the calling context and delivers a query or cancel message, and SendReply turns the
 * client's answer into an expression evaluated in that same context. Messages name a context by a
 * serial number, and `contexts_` and `serials_` must change together so that each serial leads to
 * one live context. Both maps are guarded by `mutex_`, which is released before the send and
 * deliver callbacks run, since a client may answer from inside a delivery.
 */
#include "runtime/bridge_script.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "base/logging.h"
#include "runtime/script_text.h"
#include "runtime/utf8.h"

namespace deskhelp::runtime {
namespace {

// Runs at the start of each document, before the page's own scripts, so
// the built-ins it keeps are the real ones. Queries live in an object
// without a prototype, out of reach of anything the page changes later.
constexpr char kScript[] = R"JS((() => {
  const binding = globalThis[BINDING];
  if (typeof binding !== 'function' || Object.prototype.hasOwnProperty.call(window, REPLY))
    return;
  const stringify = JSON.stringify;
  const isArray = Array.isArray;
  const isSafeInteger = Number.isSafeInteger;
  const report = typeof reportError === 'function' ? reportError : () => {};
  const pending = Object.create(null);
  let next = 1;
  const invalid = (what) => new Error('Invalid arguments; expecting a single ' + what);
  const query = function(...args) {
    if (args.length !== 1) throw invalid('object');
    const o = args[0];
    if (typeof o !== 'object' || o === null || isArray(o)) throw invalid('object');
    const request = o.request, onSuccess = o.onSuccess, onFailure = o.onFailure,
          persistent = o.persistent;
    if (typeof request !== 'string' ||
        (onSuccess !== undefined && typeof onSuccess !== 'function') ||
        (onFailure !== undefined && typeof onFailure !== 'function') ||
        (persistent !== undefined && typeof persistent !== 'boolean'))
      throw invalid('object');
    const id = next++;
    pending[id] = {onSuccess, onFailure, persistent: persistent === true};
    binding(stringify({q: id, r: request, p: persistent === true}));
    return id;
  };
  const cancel = function(...args) {
    if (args.length !== 1 || !isSafeInteger(args[0])) throw invalid('integer');
    const id = args[0];
    if (!pending[id]) return;
    delete pending[id];
    binding(stringify({c: id}));
  };
  const reply = (id, success, a, b) => {
    const entry = pending[id];
    if (!entry) return;
    if (!success || !entry.persistent) delete pending[id];
    try {
      if (success) { if (entry.onSuccess) entry.onSuccess(a); }
      else if (entry.onFailure) entry.onFailure(a, b);
    } catch (e) {
      report(e);
    }
  };
  Object.defineProperty(window, REPLY,
                        {value: reply, writable: false, configurable: false, enumerable: false});
  window[QUERY] = query;
  window[CANCEL] = cancel;
})();
)JS";

// A JSON string is also a JavaScript string literal, so quotes, backslashes and line breaks in the
// text come out escaped and cannot end the literal. Invalid UTF-8 is converted first.
std::string Quote(const std::string& text) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, Json::Value(IsValidUtf8(text) ? text : ToValidUtf8(text)));
}

// Malformed text gives a null value, which callers tell apart with isObject().
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) return {};
  return value;
}

// A query number as the bridge script makes them: 1, 2, ...
bool IsQueryId(const Json::Value& value) {
  // A missing member reads as null and fails here. The upper bound, 2^53, is the limit up to which
  // a JavaScript number holds every integer exactly.
  return value.isInt64() && value.asInt64() > 0 && value.asInt64() <= (int64_t(1) << 53);
}

}  // namespace

std::string BuildBridgeScript(const MessageRouterConfig& config, const std::string& binding,
                              const std::string& reply_function) {
  std::string script = kScript;
  // Each placeholder becomes a quoted literal, so globalThis[BINDING] turns into
  // globalThis["__deskhelpQuery"]. The placeholder words must therefore not be used for anything
  // else in the script.
  ReplaceAll(script, "BINDING", Quote(binding));
  ReplaceAll(script, "REPLY", Quote(reply_function));
  ReplaceAll(script, "QUERY", Quote(config.js_query_function));
  ReplaceAll(script, "CANCEL", Quote(config.js_cancel_function));
  return script;
}

// The reply function's name is fixed for the life of the bridge, because scripts already installed
// define it under that name and Reply calls it by the same one.
QueryBridge::QueryBridge(const MessageRouterConfig& config, Send send, Deliver deliver)
    : config_(config),
      names_(config.js_query_function, config.js_cancel_function),
      binding_("__deskhelpQuery"),
      reply_function_("__deskhelpReply" + RandomToken()),
      send_(std::move(send)),
      deliver_(std::move(deliver)) {}

void QueryBridge::Install(const std::string& session) {
  // In every context of the target, the page's main world included: that
  // is where the page's functions are defined.
  Json::Value binding;
  binding["name"] = binding_;
  // The binding has to be there before the script runs: the script returns without defining
  // anything when it finds no such function.
  send_("Runtime.addBinding", binding, session);
  Json::Value script;
  script["source"] = BuildBridgeScript(config_, binding_, reply_function_);
  // Covers documents that are already loaded. Should the script run twice in one of them, the
  // second run sees the reply property and stops.
  script["runImmediately"] = true;
  send_("Page.addScriptToEvaluateOnNewDocument", script, session);
}

void QueryBridge::OnContextCreated(const RefPtr<Browser>& browser, const std::string& session,
                                   const Json::Value& context) {
  const Json::Value& aux = context["auxData"];
  // Only a frame's main world speaks for the frame; isolated worlds (ours,
  // extensions') have the binding too, but their calls are dropped.
  if (!aux["isDefault"].asBool() || !aux["frameId"].isString() || !context["id"].isInt()) return;
  std::lock_guard lock(mutex_);
  Key key{session, context["id"].asInt()};
  auto old = contexts_.find(key);
  // If the context id is reported again, its old serial is dropped before the record is
  // overwritten; otherwise `serials_` would keep an entry that leads late replies to the new
  // context.
  if (old != contexts_.end()) serials_.erase(old->second.serial);
  Record& record = contexts_[key];
  // Serials are not reused, unlike context ids, so an answer meant for a vanished context cannot
  // reach its successor. Query numbering starts over too, as the new document's script counts from
  // 1.
  record = {browser, aux["frameId"].asString(), next_serial_++, 0, {}};
  serials_[record.serial] = key;
}

void QueryBridge::OnContextDestroyed(const std::string& session, int context_id) {
  std::vector<Record> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = contexts_.find({session, context_id});
    if (it == contexts_.end()) return;
    serials_.erase(it->second.serial);
    gone.push_back(std::move(it->second));
    contexts_.erase(it);
  }
  // Called after unlocking: if the client replied from within the delivery, SendReply would lock
  // the same non-recursive mutex.
  Released(std::move(gone));
}

void QueryBridge::OnContextsCleared(const std::string& session) {
  std::vector<Record> gone;
  {
    std::lock_guard lock(mutex_);
    // Keys sort by session and then by context id, so one session's contexts are adjacent and the
    // smallest int finds the first of them.
    for (auto it = contexts_.lower_bound({session, INT32_MIN});
         it != contexts_.end() && it->first.first == session;) {
      serials_.erase(it->second.serial);
      gone.push_back(std::move(it->second));
      it = contexts_.erase(it);
    }
  }
  Released(std::move(gone));
}

void QueryBridge::OnBrowserClosed(const RefPtr<Browser>& browser) {
  // Being declared before the lock, the list is destroyed after it, and so the browser references
  // are dropped without the mutex.
  std::vector<Record> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  for (auto it = contexts_.begin(); it != contexts_.end();) {
    if (it->second.browser == browser) {
      serials_.erase(it->second.serial);
      gone.push_back(std::move(it->second));
      it = contexts_.erase(it);
    } else {
      ++it;
    }
  }
}

// Accepts each query number once per context; the caller holds the mutex. With 1 and 2 seen, 5
// goes into `seen_above`; 3 then moves `seen_up_to` to 3, and 4 moves it to 4 and takes in the
// waiting 5, leaving the set empty. Another 4 is refused.
bool QueryBridge::FirstUse(Record& record, int64_t query_id) {
  // The script numbers its queries 1, 2, 3, ...: the set stays empty but
  // for numbers a page made up, and those are capped.
  constexpr size_t kMaxOutOfOrder = 1000;
  if (query_id <= record.seen_up_to || record.seen_above.count(query_id)) return false;
  if (query_id != record.seen_up_to + 1) {
    // Only numbers out of turn are refused when the set is full; the next number in sequence is
    // still accepted and may shrink the set.
    if (record.seen_above.size() >= kMaxOutOfOrder) return false;
    record.seen_above.insert(query_id);
    return true;
  }
  record.seen_up_to = query_id;
  auto& above = record.seen_above;
  while (!above.empty() && *above.begin() == record.seen_up_to + 1) {
    record.seen_up_to = *above.begin();
    above.erase(above.begin());
  }
  return true;
}

// Tells the client that every query of these contexts is over, by serial alone. The delivery
// result is ignored, since no page is left to answer.
void QueryBridge::Released(std::vector<Record> gone) {
  for (Record& record : gone) {
    auto message = ProcessMessage::Create(names_.released);
    message->GetArgumentList().append(Json::Int64(record.serial));
    deliver_(record.browser, record.browser->GetFrame(record.frame_id), message);
  }
}

void QueryBridge::OnBindingCalled(const RefPtr<Browser>& browser, const std::string& session,
                                  const Json::Value& params) {
  if (!params["executionContextId"].isInt()) return;
  const int context_id = params["executionContextId"].asInt();
  // The payload is whatever the page passed to the binding, so anything that is not an object of
  // the expected shape is dropped without an answer.
  Json::Value call = ParseJson(params["payload"].asString());
  if (!call.isObject()) return;
  // The caller is the frame whose main world the call came from: nothing
  // in the payload says who is calling.
  RefPtr<Frame> frame;
  int64_t serial = 0;
  bool declined = false;
  bool is_query = IsQueryId(call["q"]) && call["r"].isString() && call["p"].isBool();
  bool is_cancel = IsQueryId(call["c"]);
  if (!is_query && !is_cancel) return;
  {
    std::lock_guard lock(mutex_);
    auto it = contexts_.find({session, context_id});
    // The context may be gone by the time its call is handled, and then there is nowhere to send a
    // reply.
    if (it == contexts_.end() || it->second.browser != browser) return;
    Record& record = it->second;
    frame = browser->GetFrame(record.frame_id);
    if (!frame) return;
    serial = record.serial;
    // A number seen before can only come from a page calling the binding
    // by hand.
    if (is_query) declined = !FirstUse(record, call["q"].asInt64());
  }
  // A cancel gets no reply: the script forgot the query before sending it. The number is passed on
  // without checking that such a query was ever made.
  if (is_cancel) {
    auto message = ProcessMessage::Create(names_.cancel);
    message->GetArgumentList().append(Json::Int64(serial));
    message->GetArgumentList().append(call["c"]);
    deliver_(browser, frame, message);
    return;
  }
  int64_t query_id = call["q"].asInt64();
  if (!declined) {
    auto message = ProcessMessage::Create(names_.query);
    Json::Value& args = message->GetArgumentList();
    args.append(Json::Int64(serial));
    args.append(Json::Int64(query_id));
    args.append(call["r"]);
    args.append(call["p"]);
    // A refused number and a client that declines both end in the failure reply below, with code
    // -1, so the page's onFailure runs.
    if (deliver_(browser, frame, message)) return;
  }
  // Nobody takes it: the page hears so instead of waiting forever.
  Reply(session, context_id, query_id, false, -1, "The query has been canceled");
}

// The arguments are serial, query number, success, code and text. For [7, 3, false, 404, "gone"],
// serial 7 selects the context and the page gets reply(3, false, 404, "gone"); on success the code
// is left out.
bool QueryBridge::SendReply(const std::string& frame_id, const ProcessMessage& message) {
  const Json::Value& args = message.GetArgumentList();
  if (message.GetName() != names_.reply || args.size() != 5 || !args[0].isInt64() ||
      !IsQueryId(args[1]) || !args[2].isBool() || !args[3].isInt() || !args[4].isString())
    return false;
  std::string session;
  int context_id = 0;
  {
    std::lock_guard lock(mutex_);
    auto serial = serials_.find(args[0].asInt64());
    if (serial == serials_.end()) return false;
    auto it = contexts_.find(serial->second);
    // A frame can answer only queries from its own context, even if the message carries another
    // context's serial.
    if (it == contexts_.end() || it->second.frame_id != frame_id) return false;
    // Copied while locked, as the entry may be erased once the mutex is released. The true
    // returned below means the context was found, not that the page received the answer.
    std::tie(session, context_id) = it->first;
  }
  Reply(session, context_id, args[1].asInt64(), args[2].asBool(), args[3].asInt(),
        args[4].asString());
  return true;
}

void QueryBridge::Reply(const std::string& session, int context_id, int64_t query_id, bool success,
                        int code, const std::string& text) {
  // The comma expression calls the function as a plain function, without `window` as its `this`.
  std::string expression = "(0, window[" + Quote(reply_function_) + "])(" +
                           std::to_string(query_id) + ", " + (success ? "true" : "false") + ", ";
  if (success)
    expression += Quote(text) + ")";
  else
    expression += std::to_string(code) + ", " + Quote(text) + ")";
  Json::Value params;
  params["expression"] = expression;
  params["contextId"] = context_id;
  // Keeps an exception in the evaluated call from being reported or pausing the page, for instance
  // when the document has no reply function.
  params["silent"] = true;
  // A context that went away meanwhile makes Chromium answer with an error,
  // which is all there is to it.
  send_("Runtime.evaluate", params, session);
}

}  // namespace deskhelp::runtime
