// Carries out the page's commands. Only frames that show the UI origin may
// send them; the frame's address is the one the browser knows it committed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/message_router.h"
#include "session/conductor.h"

namespace deskhelp {

class UiQueryHandler : public runtime::MessageRouterBrowserSide::Handler {
 public:
  explicit UiQueryHandler(std::shared_ptr<Conductor> conductor);

  // The command a request names: the first command the request begins
  // with (byte-wise, case-sensitive), or empty when none.
  static std::string_view MatchCommand(std::string_view request);

  // UI thread. True when the command was carried out; it is never answered.
  bool OnQuery(runtime::RefPtr<runtime::Browser> browser, runtime::RefPtr<runtime::Frame> frame,
               int64_t query_id, const std::string& request, bool persistent,
               runtime::RefPtr<runtime::MessageRouterBrowserSide::Callback> callback) override;

 private:
  std::shared_ptr<Conductor> conductor_;
};

}  // namespace deskhelp
