// Interception: requests that Chromium paused (Fetch.requestPaused) go to
// the client's request handler on the IO thread, which lets them through,
// fails them, or answers them itself.
#include <json/value.h>

#include "runtime/context.h"

namespace deskhelp::runtime::internal {
namespace {

std::string Base64(const std::string& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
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

class RequestCallbackImpl : public RequestCallback {
 public:
  RequestCallbackImpl(std::string fetch_id, RefPtr<BrowserImpl> browser, RefPtr<Frame> frame,
                      RefPtr<Request> request)
      : fetch_id_(std::move(fetch_id)),
        browser_(std::move(browser)),
        frame_(std::move(frame)),
        request_(std::move(request)) {}

  void Continue(bool allow) override {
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
      SendFromAnyThread("Fetch.failRequest", params, browser_->session());
      return;
    }
    RefPtr<ResourceHandler> resource =
        handler ? handler->GetResourceHandler(browser_, frame_, request_) : nullptr;
    if (!resource) {
      SendFromAnyThread("Fetch.continueRequest", params, browser_->session());
      return;
    }
    params["responseCode"] = resource->GetStatus();
    Json::Value header;
    header["name"] = "Content-Type";
    header["value"] = resource->GetMimeType();
    params["responseHeaders"].append(header);
    params["body"] = Base64(resource->GetData());
    SendFromAnyThread("Fetch.fulfillRequest", params, browser_->session());
  }

 private:
  std::string fetch_id_;
  RefPtr<BrowserImpl> browser_;
  RefPtr<Frame> frame_;
  RefPtr<Request> request_;
  std::atomic<bool> done_{false};
};

}  // namespace

void Context::OnRequestPaused(const Json::Value& message) {
  const Json::Value& params = message["params"];
  std::string session = message["sessionId"].asString();
  RefPtr<BrowserImpl> browser = BrowserForSession(session);
  Json::Value reply;
  reply["requestId"] = params["requestId"];
  RequestHandler* handler =
      browser && browser->client() ? browser->client()->GetRequestHandler() : nullptr;
  if (!handler) {
    SendFromAnyThread("Fetch.continueRequest", reply, session);
    return;
  }
  auto request =
      MakeRef<Request>(next_request_id++, params["request"]["url"].asString(),
                       params["request"]["method"].asString(), params["resourceType"].asString());
  RefPtr<Frame> frame(browser->FindFrame(params["frameId"].asString()));
  auto callback =
      MakeRef<RequestCallbackImpl>(params["requestId"].asString(), browser, frame, request);
  switch (handler->OnBeforeResourceLoad(browser, frame, request, callback)) {
    case RV_CANCEL:
      callback->Continue(false);
      break;
    case RV_CONTINUE:
      callback->Continue(true);
      break;
    case RV_CONTINUE_ASYNC:
      break;
  }
}

}  // namespace deskhelp::runtime::internal
