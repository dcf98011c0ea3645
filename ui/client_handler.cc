#include "ui/client_handler.h"

#include <chrono>
#include <cstdlib>

#include "base/logging.h"
#include "base/settings.h"
#include "rtc/peer_connection_interface.h"
#include "runtime/browser.h"
#include "runtime/task.h"
#include "session/session_history.h"
#include "ui/browser_page.h"
#include "ui/ui_origin.h"
#include "ui/ui_resources.h"

namespace deskhelp {

using runtime::RefPtr;

ClientHandler::ClientHandler() {
  resource_manager_ = runtime::MakeRef<runtime::ResourceManager>();
  SetupUiResources(resource_manager_);
}

ClientHandler::~ClientHandler() = default;

namespace {

// The failed address comes from whoever started the navigation, and the error
// page is shown under that address's origin: it must stay text.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, with replacements going only to the output, so an ampersand that
  // begins a replacement is not escaped a second time. Input that already contains an entity is
  // shown literally, because its ampersand is escaped too.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Both strings are escaped because they are placed inside markup; the code is a number and needs
// no escaping.
std::string ClientHandler::ErrorPage(const std::string& failed_url, const std::string& error_text,
                                     int error_code) {
  return "<html><body bgcolor=\"white\"><h2>Failed to load URL " + EscapeHtml(failed_url) +
         " with error " + EscapeHtml(error_text) + " (" + std::to_string(error_code) +
         ").</h2></body></html>";
}

void ClientHandler::OnBeforeContextMenu(RefPtr<runtime::Browser>, RefPtr<runtime::Frame>,
                                        RefPtr<runtime::ContextMenuParams>,
                                        RefPtr<runtime::MenuModel> model) {
  model->Clear();
}

void ClientHandler::OnTitleChange(RefPtr<runtime::Browser> browser, const std::string& title) {
  // A browser may have no view, and a view no window; the title is then dropped.
  RefPtr<runtime::BrowserView> view = runtime::BrowserView::GetForBrowser(browser);
  if (!view) return;
  if (RefPtr<runtime::Window> window = view->GetWindow()) window->SetTitle(title);
}

void ClientHandler::OnDraggableRegionsChanged(
    RefPtr<runtime::Browser> browser, const std::vector<runtime::DraggableRegion>& regions) {
  RefPtr<runtime::BrowserView> view = runtime::BrowserView::GetForBrowser(browser);
  if (!view) return;
  if (RefPtr<runtime::Window> window = view->GetWindow()) window->SetDraggableRegions(regions);
}

void ClientHandler::OnAfterCreated(RefPtr<runtime::Browser> browser) {
  if (!conductor_) {
    rtcengine::InitializeSSL();
    // From the first browser on, only errors reach the debug output.
    log::SetStderrThreshold(log::Severity::ERROR);
    page_ = std::make_shared<BrowserPage>(browser);
    conductor_ = Conductor::Create(&client_, page_);
    conductor_->SetGrantLapse(std::chrono::milliseconds(GetSettings().grant_lapse_ms));
    conductor_->KeepSessionHistory(SessionHistory::DefaultPath());
    // The bar's End session ends it as the window's End does.
    indicator_ =
        std::make_shared<SessionBarIndicator>([weak = std::weak_ptr<Conductor>(conductor_)] {
          if (std::shared_ptr<Conductor> conductor = weak.lock()) conductor->DisconnectPeer();
        });
    conductor_->SetSessionIndicator(indicator_);
    // Signing in goes on while the page loads; what the Conductor shows
    // waits in the page for its load end.
    if (!GetSettings().signaling_url.empty())
      conductor_->StartSignaling(GetSettings().signaling_url, GetSettings().signaling_port);
  }
  if (!message_router_) {
    message_router_ = runtime::MessageRouterBrowserSide::Create(runtime::MessageRouterConfig());
    query_handler_ = std::make_unique<UiQueryHandler>(conductor_);
    message_router_->AddHandler(query_handler_.get(), false);
  }
  browser_list_.push_back(browser);
}

bool ClientHandler::DoClose(RefPtr<runtime::Browser>) { return false; }

void ClientHandler::OnBeforeClose(RefPtr<runtime::Browser> browser) {
  for (auto it = browser_list_.begin(); it != browser_list_.end(); ++it) {
    if ((*it)->IsSame(browser)) {
      browser_list_.erase(it);
      break;
    }
  }
  if (message_router_) message_router_->OnBeforeClose(browser);
  if (browser_list_.empty()) {
    if (message_router_) {
      message_router_->RemoveHandler(query_handler_.get());
      query_handler_.reset();
      message_router_ = nullptr;
    }
    // Ends a running session and tells the supporter before the loop ends,
    // then leaves the server: a link that kept trying again would go on
    // working on the Conductor's thread while the process exits.
    if (conductor_) {
      conductor_->DisconnectPeer();
      conductor_.reset();
    }
    client_.Disconnect();
    rtcengine::CleanupSSL();
    runtime::QuitMessageLoop();
  }
}

void ClientHandler::OnLoadEnd(RefPtr<runtime::Browser>, RefPtr<runtime::Frame> frame,
                              int http_status_code) {
  DH_LOG(INFO) << "ClientHandler::OnLoadEnd " << (frame ? frame->GetURL() : std::string())
               << " status " << http_status_code;
  if (page_ && frame && frame->IsMain()) page_->OnLoaded();
  // Every load end, whatever the page: a connected client ignores it.
  if (!conductor_) return;
  // Every load of the window's page lists the past sessions.
  if (frame && frame->IsMain() && frame->GetURL().rfind(kUiOrigin, 0) == 0)
    conductor_->ShowSessionHistory();
  const Settings& settings = GetSettings();
  if (settings.signaling_url.empty()) {
    conductor_->ShowNoServer(NoServerHint(settings, getenv("HOME") ? getenv("HOME") : ""));
    return;
  }
  conductor_->StartSignaling(settings.signaling_url, settings.signaling_port);
  // The window's page loaded again (F5, say): it starts from nothing and
  // is told what it missed.
  if (frame && frame->IsMain() && frame->GetURL().rfind(kUiOrigin, 0) == 0)
    conductor_->ShowStateOnPage();
}

void ClientHandler::OnLoadError(RefPtr<runtime::Browser>, RefPtr<runtime::Frame> frame,
                                int error_code, const std::string& error_text,
                                const std::string& failed_url) {
  if (error_code == runtime::ERR_ABORTED) return;  // an aborted load shows no error page
  // The page is loaded under the failed address itself, which is why ErrorPage must escape what it
  // inserts. Without a frame there is nowhere to show it.
  if (frame) frame->LoadString(ErrorPage(failed_url, error_text, error_code), failed_url);
}

bool ClientHandler::OnBeforeBrowse(RefPtr<runtime::Browser> browser, RefPtr<runtime::Frame> frame,
                                   const std::string&, bool, bool) {
  // Queries of the document that goes away are cancelled; every navigation
  // is allowed.
  if (message_router_) message_router_->OnBeforeBrowse(browser, frame);
  return false;
}

bool ClientHandler::OnProcessMessageReceived(RefPtr<runtime::Browser> browser,
                                             RefPtr<runtime::Frame> frame,
                                             RefPtr<runtime::ProcessMessage> message) {
  return message_router_ && message_router_->OnProcessMessageReceived(browser, frame, message);
}

runtime::ReturnValue ClientHandler::OnBeforeResourceLoad(
    RefPtr<runtime::Browser> browser, RefPtr<runtime::Frame> frame,
    RefPtr<runtime::Request> request, RefPtr<runtime::RequestCallback> callback) {
  return resource_manager_->OnBeforeResourceLoad(browser, frame, request, callback);
}

RefPtr<runtime::ResourceHandler> ClientHandler::GetResourceHandler(
    RefPtr<runtime::Browser> browser, RefPtr<runtime::Frame> frame,
    RefPtr<runtime::Request> request) {
  return resource_manager_->GetResourceHandler(browser, frame, request);
}

void ClientHandler::OnRenderProcessTerminated(RefPtr<runtime::Browser> browser,
                                              const std::string& status) {
  DH_LOG(WARNING) << "ClientHandler: the page's renderer ended (" << status << ")";
  if (message_router_) message_router_->OnRenderProcessTerminated(browser);
}

}  // namespace deskhelp
