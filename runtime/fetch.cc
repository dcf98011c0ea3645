// Interception: requests that Chromium paused (Fetch.requestPaused) go to
// the client's request handler on the IO thread, which lets them through,
// fails them, or answers them itself.
#include <json/value.h>

#include <string_view>

#include "runtime/context.h"

namespace deskhelp::runtime::internal {
namespace {

// Encodes bytes as padded Base64, the form in which Fetch.fulfillRequest takes a body. Three bytes
// become four characters: "Hi" (0x48 0x69) gives v = 0x486900, whose six-bit groups 18, 6 and 36
// are "SGk", and one '=' fills the group.
std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for data shorter than two bytes.
  // The uint8_t casts keep bytes from 0x80 up from being sign-extended over their neighbours.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (i + 1 < data.size()) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Holds one paused request until its fate is known. It keeps references to the browser, frame and
// request, so the answer can come long after LoadPausedRequest has returned.
class RequestCallbackImpl : public RequestCallback {
 public:
  RequestCallbackImpl(std::string fetch_id, std::string session, RefPtr<BrowserImpl> browser,
                      RefPtr<Frame> frame, RefPtr<Request> request, std::string launch_origin)
      : fetch_id_(std::move(fetch_id)),
        session_(std::move(session)),
        launch_origin_(std::move(launch_origin)),
        browser_(std::move(browser)),
        frame_(std::move(frame)),
        request_(std::move(request)) {}

  void Continue(bool allow) override {
    // Only the first call counts, from whichever thread, so one callback never answers its request
    // twice. The reference in self keeps this object alive until the task has run.
    if (done_.exchange(true)) return;
    RefPtr<RequestCallbackImpl> self(this);
    PostTask(TID_IO, [self, allow] { self->Proceed(allow); });
  }

  void Proceed(bool allow) {
    Json::Value params;
    params["requestId"] = fetch_id_;
    auto* handler = browser_->client() ? browser_->client()->GetRequestHandler() : nullptr;
    if (!allow) {
      params["errorReason"] = "Aborted";
      SendFromAnyThread("Fetch.failRequest", params, session_);
      return;
    }
    // An allowed request raises a second question: whether the client has the content itself.
    // Without a handler or a resource it goes on to ContinueToNetwork.
    RefPtr<ResourceHandler> resource =
        handler ? handler->GetResourceHandler(browser_, frame_, request_) : nullptr;
    if (!resource) {
      ContinueToNetwork(params["requestId"], request_->GetURL(), launch_origin_, session_);
      return;
    }
    params["responseCode"] = resource->GetStatus();
    Json::Value header;
    header["name"] = "Content-Type";
    header["value"] = resource->GetMimeType();
    params["responseHeaders"].append(header);
    params["body"] = Base64(resource->GetData());
    SendFromAnyThread("Fetch.fulfillRequest", params, session_);
  }

 private:
  std::string fetch_id_;
  std::string session_;  // the page's, or an out-of-process iframe's
  std::string launch_origin_;
  RefPtr<BrowserImpl> browser_;
  RefPtr<Frame> frame_;
  RefPtr<Request> request_;
  std::atomic<bool> done_{false};
};

}  // namespace

// The DevTools URL patterns: '*' any run of characters, '?' any one,
// a backslash takes the next character as it is.
bool MatchesUrlPattern(std::string_view pattern, std::string_view url) {
  if (pattern.empty()) return url.empty();
  if (pattern[0] == '*') {
    // Tries the rest of the pattern after each run the star could take, from nothing to the whole
    // URL. For "*.js" and "a.js", skip 0 fails on '.' against 'a'; skip 1 compares ".js" with
    // ".js" and matches.
    for (size_t skip = 0; skip <= url.size(); ++skip)
      if (MatchesUrlPattern(pattern.substr(1), url.substr(skip))) return true;
    return false;
  }
  if (url.empty()) return false;
  if (pattern[0] == '?') return MatchesUrlPattern(pattern.substr(1), url.substr(1));
  // With the backslash gone, the comparison below takes even '*' or '?' literally. A backslash
  // that ends the pattern stands for itself.
  if (pattern[0] == '\\' && pattern.size() > 1) pattern.remove_prefix(1);
  return pattern[0] == url[0] && MatchesUrlPattern(pattern.substr(1), url.substr(1));
}

void ContinueToNetwork(const Json::Value& request_id, const std::string& url,
                       const std::string& launch_origin, const std::string& session) {
  Json::Value params;
  params["requestId"] = request_id;
  // An address under the launch origin is failed as an unknown host instead of being continued.
  // The check for empty matters: every URL starts with an empty prefix, so all of them would fail.
  if (!launch_origin.empty() && url.rfind(launch_origin, 0) == 0) {
    params["errorReason"] = "NameNotResolved";
    SendFromAnyThread("Fetch.failRequest", params, session);
    return;
  }
  SendFromAnyThread("Fetch.continueRequest", params, session);
}

// Must agree with the navigations that reach OnRequestPaused: OnFrameStartedNavigating leaves
// OnBeforeBrowse to that path when this is true, and LoadString relies on it to have its text
// served. "about:blank", for example, gives false.
bool NavigationIsPaused(const std::string& url) {
  for (const char* scheme : {"http:", "https:", "file:"})
    if (url.rfind(scheme, 0) == 0) return true;
  return false;
}

// A document is first answered with text left by LoadString, if there is any; otherwise
// OnBeforeBrowse is asked on the UI thread before LoadPausedRequest runs. Other requests, and
// documents without a handler, go to LoadPausedRequest directly.
void Context::OnRequestPaused(const Json::Value& message) {
  const Json::Value& params = message["params"];
  std::string session = message["sessionId"].asString();
  RefPtr<BrowserImpl> browser = BrowserForSession(session);
  RequestHandler* handler =
      browser && browser->client() ? browser->client()->GetRequestHandler() : nullptr;
  if (browser && params["resourceType"].asString() == "Document") {
    RefPtr<FrameImpl> frame = browser->FindFrame(params["frameId"].asString());
    if (std::optional<std::string> html = frame ? frame->TakePendingHtml() : std::nullopt) {
      // The navigation of LoadString: its text is the document, as the
      // program asked (no OnBeforeBrowse).
      Json::Value fulfill;
      fulfill["requestId"] = params["requestId"];
      fulfill["responseCode"] = 200;
      Json::Value header;
      header["name"] = "Content-Type";
      header["value"] = "text/html; charset=utf-8";
      fulfill["responseHeaders"].append(header);
      fulfill["body"] = Base64(*html);
      SendFromAnyThread("Fetch.fulfillRequest", fulfill, session);
      return;
    }
  }
  if (handler && params["resourceType"].asString() == "Document") {
    // A navigation: the handler may cancel it before anything is loaded.
    PostTask(TID_UI, [this, message, browser, handler] {
      const Json::Value& params = message["params"];
      bool cancel = false;
      // A browser that has not started or is already closed is not asked: cancel stays false and
      // the request goes on.
      if (browser->started_ && !browser->closed()) {
        RefPtr<Frame> frame(browser->FindFrame(params["frameId"].asString()));
        cancel = handler->OnBeforeBrowse(browser, frame, params["request"]["url"].asString(), false,
                                         params.isMember("redirectedRequestId"));
      }
      if (cancel) {
        Json::Value fail;
        fail["requestId"] = params["requestId"];
        fail["errorReason"] = "Aborted";
        SendFromAnyThread("Fetch.failRequest", fail, message["sessionId"].asString());
        return;
      }
      PostTask(TID_IO, [this, message] { LoadPausedRequest(message); });
    });
    return;
  }
  LoadPausedRequest(message);
}

void Context::LoadPausedRequest(const Json::Value& message) {
  const Json::Value& params = message["params"];
  std::string session = message["sessionId"].asString();
  // Looked up afresh, because the session may have ended during the detour over the UI thread. A
  // handler is found only through a browser, so the code past the check below can use browser
  // without testing it.
  RefPtr<BrowserImpl> browser = BrowserForSession(session);
  RequestHandler* handler =
      browser && browser->client() ? browser->client()->GetRequestHandler() : nullptr;
  const std::string url = params["request"]["url"].asString();
  bool intercepted = false;
  for (const auto& pattern : settings.intercept_url_patterns)
    intercepted = intercepted || MatchesUrlPattern(pattern, url);
  if (!handler || !intercepted) {
    ContinueToNetwork(params["requestId"], url, launch_origin, session);
    return;
  }
  auto request = MakeRef<Request>(next_request_id++, url, params["request"]["method"].asString(),
                                  params["resourceType"].asString());
  RefPtr<Frame> frame(browser->FindFrame(params["frameId"].asString()));
  auto callback = MakeRef<RequestCallbackImpl>(params["requestId"].asString(), session, browser,
                                               frame, request, launch_origin);
  switch (handler->OnBeforeResourceLoad(browser, frame, request, callback)) {
    case RV_CANCEL:
      callback->Continue(false);
      break;
    case RV_CONTINUE:
      callback->Continue(true);
      break;
    // The client answers later by calling Continue on the callback; until then the request stays
    // paused in Chromium.
    case RV_CONTINUE_ASYNC:
      break;
  }
}

}  // namespace deskhelp::runtime::internal
