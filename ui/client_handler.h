// The client of the UI browser: keeps the open browsers, serves the UI page
// from its archive, takes the page's commands, shows an error page for
// failed loads, follows the page title, suppresses the context menu, and
// quits the message loop when the last browser has closed.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "runtime/client.h"
#include "runtime/message_router.h"
#include "runtime/process_message.h"
#include "runtime/resource_manager.h"
#include "session/conductor.h"
#include "signaling/peer_connection_client.h"
#include "ui/browser_page.h"
#include "ui/session_bar_indicator.h"
#include "ui/ui_query_handler.h"

namespace deskhelp {

class ClientHandler : public runtime::Client,
                      public runtime::ContextMenuHandler,
                      public runtime::DisplayHandler,
                      public runtime::DragHandler,
                      public runtime::LifeSpanHandler,
                      public runtime::LoadHandler,
                      public runtime::RequestHandler {
 public:
  ClientHandler();

  // The page shown in a frame whose load failed.
  static std::string ErrorPage(const std::string& failed_url, const std::string& error_text,
                               int error_code);

  // UI thread.
  const std::list<runtime::RefPtr<runtime::Browser>>& GetBrowserList() const {
    return browser_list_;
  }
  // Null until the first browser exists. UI thread.
  const std::shared_ptr<Conductor>& GetConductor() const { return conductor_; }

  // runtime::Client
  runtime::ContextMenuHandler* GetContextMenuHandler() override { return this; }
  runtime::DisplayHandler* GetDisplayHandler() override { return this; }
  runtime::DragHandler* GetDragHandler() override { return this; }
  runtime::LifeSpanHandler* GetLifeSpanHandler() override { return this; }
  runtime::LoadHandler* GetLoadHandler() override { return this; }
  runtime::RequestHandler* GetRequestHandler() override { return this; }
  bool OnProcessMessageReceived(runtime::RefPtr<runtime::Browser> browser,
                                runtime::RefPtr<runtime::Frame> frame,
                                runtime::RefPtr<runtime::ProcessMessage> message) override;

  // runtime::ContextMenuHandler
  void OnBeforeContextMenu(runtime::RefPtr<runtime::Browser> browser,
                           runtime::RefPtr<runtime::Frame> frame,
                           runtime::RefPtr<runtime::ContextMenuParams> params,
                           runtime::RefPtr<runtime::MenuModel> model) override;

  // runtime::DisplayHandler
  void OnTitleChange(runtime::RefPtr<runtime::Browser> browser, const std::string& title) override;

  // runtime::DragHandler
  void OnDraggableRegionsChanged(runtime::RefPtr<runtime::Browser> browser,
                                 const std::vector<runtime::DraggableRegion>& regions) override;

  // runtime::LifeSpanHandler
  void OnAfterCreated(runtime::RefPtr<runtime::Browser> browser) override;
  bool DoClose(runtime::RefPtr<runtime::Browser> browser) override;
  void OnBeforeClose(runtime::RefPtr<runtime::Browser> browser) override;

  // runtime::LoadHandler
  void OnLoadEnd(runtime::RefPtr<runtime::Browser> browser, runtime::RefPtr<runtime::Frame> frame,
                 int http_status_code) override;
  void OnLoadError(runtime::RefPtr<runtime::Browser> browser, runtime::RefPtr<runtime::Frame> frame,
                   int error_code, const std::string& error_text,
                   const std::string& failed_url) override;

  // runtime::RequestHandler
  bool OnBeforeBrowse(runtime::RefPtr<runtime::Browser> browser,
                      runtime::RefPtr<runtime::Frame> frame, const std::string& url,
                      bool user_gesture, bool is_redirect) override;
  runtime::ReturnValue OnBeforeResourceLoad(
      runtime::RefPtr<runtime::Browser> browser, runtime::RefPtr<runtime::Frame> frame,
      runtime::RefPtr<runtime::Request> request,
      runtime::RefPtr<runtime::RequestCallback> callback) override;
  runtime::RefPtr<runtime::ResourceHandler> GetResourceHandler(
      runtime::RefPtr<runtime::Browser> browser, runtime::RefPtr<runtime::Frame> frame,
      runtime::RefPtr<runtime::Request> request) override;
  void OnRenderProcessTerminated(runtime::RefPtr<runtime::Browser> browser,
                                 const std::string& status) override;

 private:
  ~ClientHandler() override;

  // Touched on the UI thread only.
  std::list<runtime::RefPtr<runtime::Browser>> browser_list_;
  // Used on the IO thread only (set before the first request).
  runtime::RefPtr<runtime::ResourceManager> resource_manager_;
  // The page's command bridge: from the first browser until the last has
  // closed. UI thread.
  runtime::RefPtr<runtime::MessageRouterBrowserSide> message_router_;
  std::unique_ptr<UiQueryHandler> query_handler_;
  // The signaling client lives exactly as long as the handler; the
  // Conductor, released first, unregisters from it.
  PeerConnectionClient client_;
  std::shared_ptr<BrowserPage> page_;     // UI thread; the Conductor's page
  std::shared_ptr<Conductor> conductor_;  // UI thread; from the first browser on
  // The bar outside the window while a session runs; the Conductor's too.
  std::shared_ptr<SessionBarIndicator> indicator_;
};

}  // namespace deskhelp
