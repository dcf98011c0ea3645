// DevTools events, on the UI thread: each method has its own small handler,
// looked up in a table. Target events concern the browser as a whole; page
// events come from one page's session and go to its browser.
#include <json/value.h>

#include <string_view>
#include <unordered_map>

#include "runtime/context.h"
#include "runtime/page_script.h"

namespace deskhelp::runtime::internal {
namespace {

using TargetEvent = void (*)(Context& ctx, const Json::Value& params);
using PageEvent = void (*)(Context& ctx, const RefPtr<BrowserImpl>& browser,
                           const Json::Value& params);

// --- Target events ---------------------------------------------------------------

void OnTargetDestroyed(Context& ctx, const Json::Value& params) {
  auto it = ctx.browsers.find(params["targetId"].asString());
  // BrowserClosed takes its RefPtr by value, so the browser outlives the removal of its map entry
  // during the call.
  if (it != ctx.browsers.end()) ctx.BrowserClosed(it->second);
}

void OnDetachedFromTarget(Context& ctx, const Json::Value& params) {
  std::string session = params["sessionId"].asString();
  RefPtr<BrowserImpl> browser = ctx.BrowserForSession(session);
  if (!browser) return;
  if (session != browser->session()) {
    // An out-of-process iframe's renderer is done with; the page stays.
    {
      std::lock_guard lock(ctx.mutex);
      ctx.sessions.erase(session);
    }
    ctx.bridge->OnSessionGone(session);
    browser->ClearContexts(session);
    return;
  }
  // The page went away (closed, or its session ended with it).
  ctx.BrowserClosed(browser);
}

void OnTargetInfoChanged(Context& ctx, const Json::Value& params) {
  // The main frame's committed address, told by the browser itself: the
  // page's own frame events may miss the first document, whose renderer
  // starts while the browser is being set up.
  const Json::Value& info = params["targetInfo"];
  auto it = ctx.browsers.find(info["targetId"].asString());
  // A target without a browser, or an info without a textual address, changes nothing.
  if (it != ctx.browsers.end() && info["url"].isString())
    ctx.MainFrameCommitted(it->second, info["url"].asString());
}

void OnTargetCrashed(Context& ctx, const Json::Value& params) {
  auto it = ctx.browsers.find(params["targetId"].asString());
  if (it == ctx.browsers.end()) return;
  if (auto* request = it->second->client() ? it->second->client()->GetRequestHandler() : nullptr)
    request->OnRenderProcessTerminated(it->second, params["status"].asString());
}

// --- Page events -----------------------------------------------------------------

LoadHandler* LoadHandlerOf(const RefPtr<BrowserImpl>& browser) {
  return browser->client() ? browser->client()->GetLoadHandler() : nullptr;
}

void OnBindingCalled(Context& ctx, const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  // Two bindings report through the same event: the page query bridge's and the runtime's own. The
  // bridge also needs the session, because one browser can stand for several.
  if (params["name"].asString() == ctx.bridge->binding())
    ctx.bridge->OnBindingCalled(browser, ctx.event_session, params);
  else
    ctx.OnBinding(browser, params);
}

// Context ids are per session: the browser's table and the bridge's hold
// those of every session of the page (its own, its out-of-process
// iframes'), so that calls to a frame reach the renderer that has it.
void OnContextCreated(Context& ctx, const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  const Json::Value& context = params["context"];
  ctx.bridge->OnContextCreated(browser, ctx.event_session, context);
  const Json::Value& aux = context["auxData"];
  if (aux["isDefault"].asBool() && aux["frameId"].isString() && context["id"].isInt())
    browser->AddContext(ctx.event_session, context["id"].asInt(), aux["frameId"].asString());
}

void OnContextDestroyed(Context& ctx, const RefPtr<BrowserImpl>& browser,
                        const Json::Value& params) {
  ctx.bridge->OnContextDestroyed(ctx.event_session, params["executionContextId"].asInt());
  browser->RemoveContext(ctx.event_session, params["executionContextId"].asInt());
}

void OnContextsCleared(Context& ctx, const RefPtr<BrowserImpl>& browser, const Json::Value&) {
  ctx.bridge->OnContextsCleared(ctx.event_session);
  browser->ClearContexts(ctx.event_session);
}

void OnFrameAttached(Context&, const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  browser->AddFrame(params["frameId"].asString());
}

void OnFrameDetached(Context&, const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  // A "swap" moves the frame to another renderer process; it is still part of the page, so its
  // entry is kept.
  if (params["reason"].asString() != "swap") browser->RemoveFrame(params["frameId"].asString());
}

void OnFrameNavigated(Context& ctx, const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  const Json::Value& f = params["frame"];
  auto frame = browser->AddFrame(f["id"].asString());
  if (frame->IsMain())
    ctx.MainFrameCommitted(browser, f["url"].asString());
  else
    frame->SetURL(f["url"].asString());
  if (browser->started_)
    if (auto* display = browser->client() ? browser->client()->GetDisplayHandler() : nullptr)
      display->OnAddressChange(browser, frame, f["url"].asString());
}

void OnFrameStartedNavigating(Context&, const RefPtr<BrowserImpl>& browser,
                              const Json::Value& params) {
  if (!browser->started_) return;
  // A fragment or history.pushState keeps the document: nothing to browse.
  const std::string type = params["navigationType"].asString();
  if (type == "sameDocument" || type == "historySameDocument") return;
  // Navigations whose document request Chromium pauses are asked about
  // then, while they can still be cancelled (fetch.cc); the others only
  // hear of it here.
  const std::string url = params["url"].asString();
  if (NavigationIsPaused(url)) return;
  auto frame = browser->FindFrame(params["frameId"].asString());
  if (auto* request = browser->client() ? browser->client()->GetRequestHandler() : nullptr)
    request->OnBeforeBrowse(browser, RefPtr<Frame>(frame), url, false, false);
}

void OnRequestWillBeSent(Context& ctx, const RefPtr<BrowserImpl>& browser,
                         const Json::Value& params) {
  if (params["type"].asString() != "Document" || !params.isMember("frameId")) return;
  // The status is reset by the document request itself: a local file's
  // response can come before the frame reports that it started loading.
  if (auto frame = browser->FindFrame(params["frameId"].asString())) frame->http_status_ = 0;
  ctx.documents[params["requestId"].asString()] = {params["frameId"].asString(),
                                                   params["request"]["url"].asString()};
}

void OnResponseReceived(Context& ctx, const RefPtr<BrowserImpl>& browser,
                        const Json::Value& params) {
  auto it = ctx.documents.find(params["requestId"].asString());
  std::string frame_id;
  if (it != ctx.documents.end())
    frame_id = it->second.first;
  else if (params["type"].asString() == "Document" && params["frameId"].isString())
    // The document Chromium opened at launch was asked for before the
    // network events were on.
    frame_id = params["frameId"].asString();
  if (auto frame = browser->FindFrame(frame_id))
    frame->http_status_ = params["response"]["status"].asInt();
}

void OnLoadingFinished(Context& ctx, const RefPtr<BrowserImpl>&, const Json::Value& params) {
  // The status stays on the frame, where OnFrameStoppedLoading reads it later.
  ctx.documents.erase(params["requestId"].asString());
}

void OnLoadingFailed(Context& ctx, const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  auto it = ctx.documents.find(params["requestId"].asString());
  if (it == ctx.documents.end()) return;
  auto [frame_id, url] = it->second;
  ctx.documents.erase(it);
  auto frame = browser->FindFrame(frame_id);
  if (!frame || !browser->started_) return;
  std::string text = params["errorText"].asString();
  if (text.rfind("net::", 0) == 0) text.erase(0, 5);
  int code = ErrorCodeFromName(text);
  frame->ExpectErrorPage(code != ERR_ABORTED);
  if (auto* load = LoadHandlerOf(browser)) load->OnLoadError(browser, frame, code, text, url);
}

void OnFrameStoppedLoading(Context& ctx, const RefPtr<BrowserImpl>& browser,
                           const Json::Value& params) {
  auto frame = browser->FindFrame(params["frameId"].asString());
  if (!frame || !browser->started_ || frame->GetURL() == ctx.boot_url) return;
  if (frame->IsMain()) ctx.ForgetStartUpPage(browser);
  std::optional<std::string> error_html;
  bool error_page = frame->TakeErrorPage(&error_html);
  if (error_page && error_html) {
    Json::Value content;
    content["frameId"] = frame->GetIdentifier();
    content["html"] = *error_html;
    // The load ends for the program once its error page is in place.
    ctx.Send("Page.setDocumentContent", content, browser->session(), TID_UI,
             [browser, frame](bool, const Json::Value&) {
               if (browser->closed()) return;
               if (auto* load = LoadHandlerOf(browser))
                 load->OnLoadEnd(browser, frame, frame->http_status_);
             });
    return;
  }
  if (auto* load = LoadHandlerOf(browser)) load->OnLoadEnd(browser, frame, frame->http_status_);
}

void OnInspectorTargetCrashed(Context& ctx, const RefPtr<BrowserImpl>& browser,
                              const Json::Value&) {
  ctx.bridge->OnSessionGone(ctx.event_session);
  browser->ClearContexts(ctx.event_session);
  if (auto* request = browser->client() ? browser->client()->GetRequestHandler() : nullptr)
    request->OnRenderProcessTerminated(browser, "crashed");
}

// The keys are views of string literals, which last as long as the program, so the table owns no
// text.
const std::unordered_map<std::string_view, TargetEvent>& TargetEvents() {
  static const std::unordered_map<std::string_view, TargetEvent> events = {
      {"Target.attachedToTarget",
       [](Context& ctx, const Json::Value& params) { ctx.OnAttached(params); }},
      {"Target.targetDestroyed", OnTargetDestroyed},
      {"Target.detachedFromTarget", OnDetachedFromTarget},
      {"Target.targetInfoChanged", OnTargetInfoChanged},
      {"Target.targetCrashed", OnTargetCrashed},
  };
  return events;
}

// An event missing from both tables is ignored by Context::OnEvent, so handling a new one starts
// with an entry here.
const std::unordered_map<std::string_view, PageEvent>& PageEvents() {
  static const std::unordered_map<std::string_view, PageEvent> events = {
      {"Runtime.bindingCalled", OnBindingCalled},
      {"Runtime.executionContextCreated", OnContextCreated},
      {"Runtime.executionContextDestroyed", OnContextDestroyed},
      {"Runtime.executionContextsCleared", OnContextsCleared},
      {"Page.frameAttached", OnFrameAttached},
      {"Page.frameDetached", OnFrameDetached},
      {"Page.frameNavigated", OnFrameNavigated},
      {"Page.frameStartedNavigating", OnFrameStartedNavigating},
      {"Network.requestWillBeSent", OnRequestWillBeSent},
      {"Network.responseReceived", OnResponseReceived},
      {"Network.loadingFinished", OnLoadingFinished},
      {"Network.loadingFailed", OnLoadingFailed},
      {"Page.frameStoppedLoading", OnFrameStoppedLoading},
      {"Inspector.targetCrashed", OnInspectorTargetCrashed},
  };
  return events;
}

}  // namespace

void Context::OnEvent(const Json::Value& message) {
  const std::string method = message["method"].asString();
  const Json::Value& params = message["params"];
  // Handlers read this to learn which of a browser's sessions spoke. It holds only while the event
  // is being handled: the next event overwrites it, so work done later must keep its own copy.
  event_session = message["sessionId"].asString();
  // Target events are tried first because they need no browser: an attach event is what leads to
  // one being created.
  if (auto it = TargetEvents().find(method); it != TargetEvents().end()) {
    it->second(*this, params);
    return;
  }
  auto it = PageEvents().find(method);
  if (it == PageEvents().end()) return;
  RefPtr<BrowserImpl> browser = BrowserForSession(message["sessionId"].asString());
  // Events still queued when a browser closes end here, so the page handlers need no check of
  // their own.
  if (!browser || browser->closed()) return;
  it->second(*this, browser, params);
}

void Context::OnAttached(const Json::Value& params) {
  std::string session = params["sessionId"].asString();
  const Json::Value& info = params["targetInfo"];
  std::string target = info["targetId"].asString();
  bool waiting = params["waitingForDebugger"].asBool();
  auto resume = [this, session] {
    Send("Runtime.runIfWaitingForDebugger", Json::Value(), session);
  };
  if (info["type"].asString() == "iframe") {
    // An out-of-process iframe, attached from its page's session (or a
    // parent iframe's): its frames belong to that page's browser.
    RefPtr<BrowserImpl> owner = BrowserForSession(event_session);
    if (owner && !owner->closed()) {
      AttachFrameTarget(owner, session, waiting);
      return;
    }
  }
  if (info["type"].asString() != "page") {
    if (waiting) resume();
    return;
  }
  if (initial_target.empty()) {
    initial_target = target;
    initial_session = session;
    if (waiting) resume();
    if (window) StartMainBrowser();
    return;
  }
  // A pop-up: it gets the client of the window that opened it.
  if (!main_client) {
    if (waiting) resume();
    return;
  }
  CreateBrowser(target, session, main_client, true, [resume, waiting] {
    if (waiting) resume();
  })->started_ = true;
}

// The runtime's page script reports through its binding: title changes,
// draggable regions, and drags.
void Context::OnBinding(const RefPtr<BrowserImpl>& browser, const Json::Value& params) {
  if (!params["name"].isString() || params["name"].asString() != kBinding || !browser->started_)
    return;
  if (browser->GetMainFrame() && browser->GetMainFrame()->GetURL() == boot_url) return;
  if (!params["payload"].isString()) return;
  PageReport report = ReadPageReport(params["payload"].asString());
  Client* client = browser->client().get();
  switch (report.kind) {
    case PageReport::Kind::kNone:
      return;
    case PageReport::Kind::kTitle:
      if (auto* display = client ? client->GetDisplayHandler() : nullptr)
        display->OnTitleChange(browser, report.title);
      return;
    case PageReport::Kind::kRegions:
      if (auto* drag = client ? client->GetDragHandler() : nullptr)
        drag->OnDraggableRegionsChanged(browser, report.regions);
      return;
    case PageReport::Kind::kDragStart:
    case PageReport::Kind::kDragMove:
    case PageReport::Kind::kDragEnd:
      if (browser->view_ && browser->view_->window_) browser->view_->window_->OnDrag(report);
      return;
  }
}

}  // namespace deskhelp::runtime::internal
