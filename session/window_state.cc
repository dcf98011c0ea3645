#include "session/window_state.h"

#include <json/json.h>

namespace deskhelp {

void WindowState::Connecting() {
  told_ = true;
  link_ = Link::kConnecting;
  room_.clear();
  // The server connection went, and with it whatever came through it; the
  // Conductor reports a running session's end itself.
  RequestEnded();
  if (!session_) SessionEnded();
}

void WindowState::Disconnected() {
  Connecting();
  link_ = Link::kDisconnected;
}

void WindowState::SignedIn(const std::string& room) {
  told_ = true;
  link_ = Link::kSignedIn;
  room_ = room;
  problem_.clear();
}

void WindowState::ServerProblem(const std::string& kind, const std::string& server, bool retrying) {
  told_ = true;
  problem_ = kind;
  problem_server_ = server;
  problem_retrying_ = retrying;
}

void WindowState::RequestShown(const std::string& requester) {
  told_ = true;
  request_ = true;
  requester_ = requester;
  request_since_ = std::chrono::steady_clock::now();
}

void WindowState::RequestEnded() {
  request_ = false;
  requester_.clear();
}

void WindowState::Granted() {
  told_ = true;
  granted_ = true;
  granted_to_ = requester_;
  RequestEnded();
  if (session_changed_) session_changed_();
}

void WindowState::SessionStarted() {
  told_ = true;
  session_ = true;
  granted_ = false;
  if (session_changed_) session_changed_();
}

void WindowState::SessionEnded() {
  session_ = false;
  granted_ = false;
  granted_to_.clear();
  if (session_changed_) session_changed_();
}

bool WindowState::VerificationCode(const std::string& code) {
  if (code == verification_code_) return false;
  told_ = true;
  verification_code_ = code;
  return true;
}

std::string WindowState::ToJson(bool remote_input) const {
  Json::Value state;
  switch (link_) {
    case Link::kConnecting:
      state["link"] = "connecting";
      break;
    case Link::kDisconnected:
      state["link"] = "disconnected";
      break;
    case Link::kSignedIn:
      state["link"] = "signed-in";
      break;
  }
  state["room"] = room_;
  if (!problem_.empty()) {
    state["problem"]["kind"] = problem_;
    state["problem"]["server"] = problem_server_;
    state["problem"]["retrying"] = problem_retrying_;
  } else {
    state["problem"] = Json::Value::null;
  }
  if (request_) {
    state["request"]["name"] = requester_;
    state["request"]["elapsedMs"] =
        static_cast<Json::Int64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - request_since_)
                                     .count());
  } else {
    state["request"] = Json::Value::null;
  }
  if (granted_)
    state["grant"]["name"] = granted_to_;
  else
    state["grant"] = Json::Value::null;
  state["session"] = session_;
  state["remoteInput"] = remote_input;
  state["verificationCode"] = verification_code_;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, state);
}

}  // namespace deskhelp
