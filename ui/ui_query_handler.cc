#include "ui/ui_query_handler.h"

#include <array>
#include <utility>

#include "runtime/browser.h"
#include "ui/ui_origin.h"

namespace deskhelp {
namespace {

using runtime::RefPtr;

enum class Command {
  GrantAccess,
  DenyAccess,
  ShareMouse,
  WithdrawMouse,
  RefreshId,
  DisconnectPeer,
  Close,
  Minimize
};

struct CommandName {
  std::string_view name;
  Command command;
};

// Tested in this order; no name begins with another, so the order decides
// nothing.
constexpr std::array<CommandName, 8> kCommands = {{
    {"GrantAccess", Command::GrantAccess},
    {"DenyAccess", Command::DenyAccess},
    {"ShareMouse", Command::ShareMouse},
    {"WithdrawMouse", Command::WithdrawMouse},
    {"RefreshId", Command::RefreshId},
    {"DisconnectPeer", Command::DisconnectPeer},
    {"Close", Command::Close},
    {"Minimize", Command::Minimize},
}};

// A name need only be a prefix: "CloseNow" finds Close, while "close", "Clo" and an empty request
// give null. substr clamps its count, so short requests are compared without reading past their
// end.
const CommandName* FindCommand(std::string_view request) {
  for (const CommandName& entry : kCommands)
    if (request.substr(0, entry.name.size()) == entry.name) return &entry;
  return nullptr;
}

RefPtr<runtime::Window> WindowOf(const RefPtr<runtime::Browser>& browser) {
  RefPtr<runtime::BrowserView> view = runtime::BrowserView::GetForBrowser(browser);
  return view ? view->GetWindow() : nullptr;
}

}  // namespace

UiQueryHandler::UiQueryHandler(std::shared_ptr<Conductor> conductor)
    : conductor_(std::move(conductor)) {}

std::string_view UiQueryHandler::MatchCommand(std::string_view request) {
  const CommandName* entry = FindCommand(request);
  // The result views a string literal in the table, so it stays valid after the request is gone.
  return entry ? entry->name : std::string_view();
}

bool UiQueryHandler::OnQuery(RefPtr<runtime::Browser> browser, RefPtr<runtime::Frame> frame,
                             int64_t /*query_id*/, const std::string& request, bool /*persistent*/,
                             RefPtr<runtime::MessageRouterBrowserSide::Callback> /*callback*/) {
  const std::string url = frame ? frame->GetURL() : std::string();
  if (url.rfind(kUiOrigin, 0) != 0) return false;
  const CommandName* entry = FindCommand(request);
  if (!entry) return false;
  switch (entry->command) {
    case Command::GrantAccess:
      conductor_->GrantAccess();
      return true;
    case Command::DenyAccess:
      conductor_->DenyAccess();
      return true;
    case Command::ShareMouse:
      conductor_->ShareMouse();
      return true;
    case Command::WithdrawMouse:
      conductor_->WithdrawMouse();
      return true;
    case Command::RefreshId:
      conductor_->RefreshId();
      return true;
    case Command::DisconnectPeer:
      conductor_->DisconnectPeer();
      return true;
    case Command::Close:
    case Command::Minimize: {
      RefPtr<runtime::Window> window = WindowOf(browser);
      if (!window) return false;
      if (entry->command == Command::Close)
        window->Close();
      else
        window->Minimize();
      return true;
    }
  }
  return false;
}

}  // namespace deskhelp
