// What the host has told its window so far, kept so that a page that loads
// again (the person pressed F5, say) can be told it all at once: the
// connection, the room id, a pending request, a standing grant and a
// session. A fresh document starts from "Connecting…" and hears only the
// page calls made after it loaded.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace deskhelp {

class WindowState {
 public:
  enum class Link { kConnecting, kDisconnected, kSignedIn };

  // The page calls of the same names were made. A running session outlives
  // the server connection; a request or a grant that came through it not.
  void Connecting();
  void Disconnected();
  // onServerProblem: why the server cannot be reached, until signed in.
  void ServerProblem(const std::string& kind, const std::string& server, bool retrying);
  void SignedIn(const std::string& room);
  void RequestShown(const std::string& requester);
  // The request was answered, withdrawn or replaced by the session's end.
  void RequestEnded();
  void Granted();
  void SessionStarted();
  // A session or a standing grant ended.
  void SessionEnded();
  // onVerificationCode: the running connection's code, "" at its end.
  // True when that changed what the page was told.
  bool VerificationCode(const std::string& code);

  // Called after each change of the grant or the session.
  void OnSessionChange(std::function<void()> changed) { session_changed_ = std::move(changed); }
  // A grant stands or a session runs; with whom (empty if no request came).
  bool granted() const { return granted_; }
  bool session() const { return session_; }
  const std::string& supporter() const { return granted_to_; }

  // True once any page call was recorded: before that a fresh page already
  // shows all there is.
  bool told() const { return told_; }
  // The room id of the last sign-in ("" before it).
  const std::string& room() const { return room_; }

  // The argument of the page's onHostState(): a JSON object text with link
  // ("connecting", "disconnected", "signed-in"), room, problem (null or
  // {kind, server, retrying}), request (null or
  // {name, elapsedMs}), grant (null or {name}), session (bool),
  // remoteInput (bool) and verificationCode ("" when none).
  std::string ToJson(bool remote_input) const;

 private:
  bool told_ = false;
  Link link_ = Link::kConnecting;
  std::string room_;
  std::string problem_;  // "" when none
  std::string problem_server_;
  bool problem_retrying_ = false;
  bool request_ = false;
  std::string requester_;
  std::chrono::steady_clock::time_point request_since_;
  bool granted_ = false;
  std::string granted_to_;
  bool session_ = false;
  std::string verification_code_;
  std::function<void()> session_changed_;
};

}  // namespace deskhelp
