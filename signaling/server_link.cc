// The host's link to the server beyond single events: what it says when the
// server cannot be reached, and getting its room back after a drop.
#include <json/value.h>

#include <cctype>

#include "base/logging.h"
#include "signaling/peer_connection_client.h"
#include "sio/connection_failure.h"

namespace deskhelp {
namespace {

// A server that gave a key but does not answer for the room is not waited
// for longer than this: the host makes a new room.
constexpr unsigned kResumeAnswerMs = 5000;

// The server's resume key: an opaque base64url text.
bool UsableKey(const Json::Value& value) {
  if (!value.isString()) return false;
  const std::string key = value.asString();
  if (key.empty() || key.size() > 512) return false;
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '=')
      return false;
  return true;
}

}  // namespace

void PeerConnectionClient::SetUpServerLink() {
  client_.SetOpenListener([this] {
    DH_LOG(INFO) << "SocketIO connected";
    if (!logged_problem_.empty()) {
      DH_LOG(WARNING) << "Connected to the signaling server again";
      logged_problem_.clear();
    }
    std::string room, key;
    {
      std::lock_guard lock(room_mutex_);
      room = room_;
      key = room_key_;
    }
    if (!room.empty() && !key.empty())
      ResumeRoom(room, key);
    else
      CreateRoom();
  });
  client_.On("roomKey", [this](const Json::Value& args) {
    if (args.empty() || !UsableKey(args[0])) return;
    std::lock_guard lock(room_mutex_);
    if (!room_.empty()) room_key_ = args[0].asString();
  });
}

void PeerConnectionClient::KeepRoom(const std::string& room) {
  std::lock_guard lock(room_mutex_);
  room_ = room;
  room_key_.clear();  // the server sends the new room's key after this answer
}

void PeerConnectionClient::ResumeRoom(const std::string& room, const std::string& key) {
  DH_LOG(INFO) << "Asking the server for the room held before the drop";
  Json::Value args(Json::arrayValue);
  args.append(room);
  args.append(key);
  client_.Emit(
      "resumeRoom", args,
      [this, room](const Json::Value& ack) {
        const Json::Value answer = ack.isArray() && !ack.empty() ? ack[0] : Json::Value();
        if (answer.isObject() && answer["ok"].isBool() && answer["ok"].asBool()) {
          DH_LOG(INFO) << "The server gave the room back";
          state_ = ClientState::Ready;
          Report([&](SignalingObserver* o) { o->OnSignedIn(room); });
          return;
        }
        DH_LOG(INFO) << (answer.isNull()
                             ? "No answer for the room held before; asking for a new one"
                             : "The server no longer has the room; asking for a new one");
        {
          std::lock_guard lock(room_mutex_);
          room_.clear();
          room_key_.clear();
        }
        CreateRoom();
      },
      kResumeAnswerMs);
}

void PeerConnectionClient::ReportProblem(bool retrying, unsigned delay_ms) {
  const socketio::ConnectionFailure failure = client_.LastFailure();
  if (failure.kind == socketio::FailureKind::kNone) return;
  const std::string kind(socketio::FailureName(failure.kind));
  std::string server;
  {
    std::lock_guard lock(room_mutex_);
    server = server_address_;
  }
  std::string line = "Signaling server " + server + ": " +
                     std::string(socketio::FailureDescription(failure.kind)) + " (" +
                     failure.detail + "). ";
  if (retrying) {
    line += "Trying again in " + std::to_string((delay_ms + 500) / 1000) + " s.";
  } else {
    line += "Not trying again.";
  }
  // The terminal hears of each new kind of failure once; the log of each.
  if (kind != logged_problem_ || !retrying) {
    DH_LOG(ERROR) << line;
    logged_problem_ = kind;
  } else {
    DH_LOG(WARNING) << line;
  }
  Report([&](SignalingObserver* o) { o->OnServerProblem(kind, server, retrying); });
}

}  // namespace deskhelp
