// Frames: scripts run in them, documents loaded into them.
#include <json/value.h>

#include <optional>

#include "base/logging.h"
#include "runtime/browser_impl.h"
#include "runtime/context.h"

namespace deskhelp::runtime::internal {

bool FrameImpl::IsValid() { return valid_ && !browser_->closed(); }

RefPtr<Browser> FrameImpl::GetBrowser() { return RefPtr<Browser>(browser_); }

std::optional<FrameImpl::Evaluation> FrameImpl::EvaluateParams(const std::string& code) {
  Evaluation evaluation;
  evaluation.params["expression"] = code;
  evaluation.session = browser_->session();
  if (!main_) {
    // Without the frame's own context the script would run in the main
    // frame (Runtime.evaluate's default), a document it was not meant for.
    // An out-of-process iframe's context lives in its renderer's session.
    std::optional<BrowserImpl::ScriptContext> context = browser_->ContextFor(id_);
    if (!context) return std::nullopt;
    evaluation.params["contextId"] = context->id;
    evaluation.session = context->session;
  }
  return evaluation;
}

void FrameImpl::ExecuteJavaScript(const std::string& code, const std::string& script_url,
                                  int /*start_line*/) {
  if (!IsValid()) return;
  std::string text = code;
  if (!script_url.empty() && script_url.find_first_of("\r\n") == std::string::npos)
    text += "\n//# sourceURL=" + script_url;
  std::optional<Evaluation> evaluation = EvaluateParams(text);
  if (!evaluation) {
    DH_LOG(WARNING) << "script for frame " << id_ << " dropped: the frame has no script context";
    return;
  }
  SendFromAnyThread("Runtime.evaluate", evaluation->params, evaluation->session);
}

void FrameImpl::EvaluateJavaScript(const std::string& code,
                                   std::function<void(bool, const Json::Value&)> callback) {
  auto fail = [callback] { PostTask(TID_UI, [callback] { callback(false, Json::Value()); }); };
  if (!IsValid()) {
    fail();
    return;
  }
  std::optional<Evaluation> evaluation = EvaluateParams(code);
  if (!evaluation) {
    fail();
    return;
  }
  evaluation->params["returnByValue"] = true;
  evaluation->params["awaitPromise"] = true;
  bool sent = SendFromAnyThread("Runtime.evaluate", evaluation->params, evaluation->session, TID_UI,
                                [callback](bool ok, const Json::Value& result) {
                                  if (!ok || result.isMember("exceptionDetails")) {
                                    callback(false, result["exceptionDetails"]);
                                    return;
                                  }
                                  callback(true, result["result"]["value"]);
                                });
  if (!sent) fail();
}

void FrameImpl::LoadString(const std::string& html, const std::string& url) {
  if (!IsValid()) return;
  {
    std::lock_guard lock(mutex_);
    if (error_page_coming_) {
      // Chromium has yet to commit its own error page; ours replaces it then
      // (at the failed address already).
      error_html_ = html;
      return;
    }
  }
  // The document gets its address by a navigation there whose document
  // request the runtime answers with `html` (fetch.cc). That needs the
  // request held, as it is for http, https and file when the client has a
  // request handler; otherwise the text replaces the document in place,
  // which keeps the old address.
  const RefPtr<Client>& client = browser_->client();
  if (NavigationIsPaused(url) && client && client->GetRequestHandler()) {
    {
      std::lock_guard lock(mutex_);
      pending_html_ = html;
    }
    Json::Value params;
    params["url"] = url;
    params["frameId"] = id_;
    SendFromAnyThread("Page.navigate", params, browser_->session());
    return;
  }
  Json::Value params;
  params["frameId"] = id_;
  params["html"] = html;
  SendFromAnyThread("Page.setDocumentContent", params, browser_->session());
}

bool FrameImpl::SendProcessMessage(RefPtr<ProcessMessage> message) {
  if (!message || !IsValid()) return false;
  // Held while sending, so that Shutdown waits for the reply to be out.
  std::shared_lock lock(g_context_mutex);
  return g_context && g_context->chromium && g_context->bridge->SendReply(id_, *message);
}

void FrameImpl::LoadURL(const std::string& url) {
  if (!IsValid()) return;
  Json::Value params;
  params["url"] = url;
  params["frameId"] = id_;
  SendFromAnyThread("Page.navigate", params, browser_->session());
}

}  // namespace deskhelp::runtime::internal
