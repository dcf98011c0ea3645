/*
 * Turns the events of one Socket.IO connection into observer calls and tracks how far the host's
 * sign-in has come. Connect installs the link listeners, starts the socket and then subscribes to
 * the server's events; when the link opens, a room is resumed or created, and the server's answer
 * moves the state to Ready. Observer calls go through Report and so share one lock. The state
 * drops back to Idle between attempts while started_ stays true, and Disconnect relies on that
 * difference to end a pending retry.
 */
#include "signaling/peer_connection_client.h"

#include <unistd.h>

#include <cstdlib>

#include "base/logging.h"

namespace deskhelp {
namespace {

constexpr unsigned kReconnectDelayMs = 1000;
constexpr unsigned kReconnectDelayMaxMs = 15000;

// Lenient readers: a value of another type reads as empty.
std::string ReadString(const Json::Value& value) {
  // The type check has to come first: asString() throws on an array or object and would turn a
  // number into text.
  return value.isString() ? value.asString() : std::string();
}

// A value that is not an object gives a server without urls. A non-string entry inside urls stays
// in the list as an empty string, so positions are kept.
rtcengine::IceServer ReadIceServer(const Json::Value& object) {
  rtcengine::IceServer server;
  if (!object.isObject()) return server;
  const Json::Value& urls = object["urls"];
  if (urls.isArray()) {
    server.urls.reserve(urls.size());
    for (const Json::Value& url : urls) server.urls.push_back(ReadString(url));
  }
  server.username = ReadString(object["username"]);
  server.password = ReadString(object["password"]);
  return server;
}

}  // namespace

std::string LocalPeerName() {
  const char* user = std::getenv("USERNAME");
  std::string name = user ? user : "";
  if (name.empty()) name = "user";
  name += "@";
  char host[256];
  if (gethostname(host, sizeof(host)) == 0) {
    // gethostname need not terminate a name it had to cut, so the last byte is set before the
    // buffer is read as a string.
    host[sizeof(host) - 1] = '\0';
    name += host;
  } else {
    name += "host";
  }
  return name;
}

PeerConnectionClient::PeerConnectionClient() = default;
PeerConnectionClient::~PeerConnectionClient() = default;

void PeerConnectionClient::RegisterObserver(SignalingObserver* observer) {
  std::lock_guard lock(report_mutex_);
  observer_ = observer;
}

void PeerConnectionClient::Connect(const std::string& server, int port,
                                   const std::string& client_name) {
  if (state_ != ClientState::Idle) {
    DH_LOG(WARNING) << "The client must not be connected before you can call Connect()";
    // The refusal leaves state_ and the running connection untouched.
    Report([&](SignalingObserver* o) { o->OnConnectFailed(); });
    return;
  }
  if (server.empty() || client_name.empty()) {
    Report([&](SignalingObserver* o) {
      o->OnConnectFailed();
      if (server.empty()) o->OnServerProblem("bad-address", "", false);
    });
    return;
  }
  state_ = ClientState::Connecting;
  started_ = true;
  {
    std::lock_guard lock(room_mutex_);
    server_address_ =
        server.substr(server.find("://") == std::string::npos ? 0 : server.find("://") + 3) + ":" +
        std::to_string(port);
  }
  Report([&](SignalingObserver* o) { o->OnConnecting(); });

  // Set before the socket starts, because the first open is what asks for a room.
  SetUpServerLink();
  client_.SetReconnectingListener([this] {
    DH_LOG(INFO) << "SocketIO reconnecting";
    state_ = ClientState::Connecting;
    Report([&](SignalingObserver* o) { o->OnConnecting(); });
  });
  // Gets the wait before the next attempt. The state is Idle during that wait, but started_ is
  // left true so that Disconnect can still end it.
  client_.SetReconnectListener([this](unsigned, unsigned delay_ms) {
    DH_LOG(INFO) << "SocketIO reconnecting";
    state_ = ClientState::Idle;
    Report([&](SignalingObserver* o) { o->OnDisconnected(); });
    ReportProblem(true, delay_ms);
  });
  client_.SetCloseListener([this](const socketio::CloseReason&) {
    DH_LOG(INFO) << "SocketIO closed";
    state_ = ClientState::Idle;
    Report([&](SignalingObserver* o) { o->OnDisconnected(); });
  });
  client_.SetFailListener([this] {
    DH_LOG(ERROR) << "SocketIO connect failed!";
    state_ = ClientState::Idle;
    // No further attempt follows, so a later Disconnect has nothing to close and returns at once.
    started_ = false;
    Report([&](SignalingObserver* o) { o->OnConnectFailed(); });
    ReportProblem(false, 0);
  });

  client_.SetReconnectDelay(kReconnectDelayMs);
  client_.SetReconnectDelayMax(kReconnectDelayMaxMs);
  client_.Connect(server + ":" + std::to_string(port));

  client_.On("servers", [this](const Json::Value& args) {
    if (args.empty()) return;
    Report([&](SignalingObserver* o) { o->OnIceServer(ReadIceServer(args[0])); });
  });
  client_.On("message", [this](const Json::Value& args) {
    if (args.empty()) return;
    std::string text = ReadString(args[0]);
    Report([&](SignalingObserver* o) {
      // The comparison is exact: "bye" or "BYE " goes on as an ordinary message.
      if (text == "BYE")
        o->OnPeerDisconnected();
      else
        o->OnSignalingMessage(text);
    });
  });
  client_.On("requestAccess", [this](const Json::Value& args) {
    if (args.empty()) return;
    Report([&](SignalingObserver* o) { o->OnAccessRequested(ReadString(args[0])); });
  });
  // Without a reason it still ends the request.
  client_.On("requestWithdrawn", [this](const Json::Value& args) {
    std::string reason = args.empty() ? std::string() : ReadString(args[0]);
    Report([&](SignalingObserver* o) { o->OnRequestWithdrawn(reason); });
  });
}

bool PeerConnectionClient::IsConnected() const { return client_.Opened(); }

void PeerConnectionClient::CreateRoom() {
  Json::Value args(Json::arrayValue);
  args.append("");
  {
    // A new room is asked for: the old one is not to be resumed.
    std::lock_guard lock(room_mutex_);
    // The open listener resumes only with both room and key, so a drop before the acknowledgement
    // leads to a new room even though room_ still holds the old id.
    room_key_.clear();
  }
  client_.Emit("createRoom", args, [this](const Json::Value& ack) {
    state_ = ClientState::Ready;
    // A missing or non-string identifier reads as "".
    std::string room = ack.isArray() && !ack.empty() ? ReadString(ack[0]) : std::string();
    KeepRoom(room);
    Report([&](SignalingObserver* o) { o->OnSignedIn(room); });
  });
}

void PeerConnectionClient::SendSignalingMessage(const std::string& message) {
  // A message that cannot go out now is dropped without notice, unlike a grant or denial, which is
  // handed to the socket client in any state.
  if (state_ != ClientState::Ready || !client_.Opened()) return;
  Json::Value args(Json::arrayValue);
  args.append(message);
  client_.Emit("message", args);
}

void PeerConnectionClient::SendBye() { SendSignalingMessage("BYE"); }

void PeerConnectionClient::SendGrantAccess() {
  Json::Value args(Json::arrayValue);
  args.append("");
  client_.Emit("grantAccess", args);
}

void PeerConnectionClient::SendDenyAccess() {
  Json::Value args(Json::arrayValue);
  args.append("");
  client_.Emit("denyAccess", args);
}

void PeerConnectionClient::SendControlState(bool allowed) {
  Json::Value args(Json::arrayValue);
  args.append(allowed);
  client_.Emit("controlState", args);
}

bool PeerConnectionClient::Disconnect() {
  ClientState state = state_;
  // Idle while waiting to try again is still started: that wait ends too.
  if (!started_ || state == ClientState::Disconnecting) return true;
  // Must come before the state changes, since SendSignalingMessage sends only while Ready.
  SendSignalingMessage("BYE");
  state_ = ClientState::Disconnecting;
  started_ = false;
  {
    // Forgetting the room makes a later Connect create a new one instead of resuming this one.
    std::lock_guard lock(room_mutex_);
    room_.clear();
    room_key_.clear();
  }
  client_.Close(1000, "End by user");
  return true;
}

std::string PeerConnectionClient::LastConnectionError() const { return client_.LastError(); }

}  // namespace deskhelp
