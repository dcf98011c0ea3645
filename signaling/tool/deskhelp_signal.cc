// deskhelp-signal: checks from this machine that the signaling server can be
// reached and trusted, with the host's own client and settings. Every
// observer call is printed as one JSON line on stdout; line commands on stdin
// drive the client.
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "base/logging.h"
#include "base/settings.h"
#include "signaling/peer_connection_client.h"

namespace {

// Connects to the configured signaling server and lets a person or a script follow and steer the
// session through text. The main thread reads commands from stdin and passes them to the client;
// the client reports back through an observer that writes the JSON lines. Connection errors go to
// stderr, so stdout can be parsed line by line. When the input ends, the client is closed and
// destroyed before the observer it calls.
constexpr char kUsage[] =
    R"(usage: deskhelp-signal [--help]

Connects to the signaling server the way the deskhelp host does and prints
each event as one JSON line on stdout, for example
  {"event":"connecting"}
  {"event":"iceServer","urls":["stun:..."],"username":"..."}
  {"event":"signedIn","room":"123456789"}
  {"event":"accessRequested","requester":"..."}
  {"event":"signalingMessage","text":"..."}
  {"event":"peerDisconnected"}
  {"event":"disconnected"}   (the client retries every 5 s)
  {"event":"connectFailed"}
The TURN password of "iceServer" is never printed. Connection and TLS
failures are explained on stderr.

Commands, one per line on stdin:
  grant         answer an access request with "grantAccess"
  deny          answer it with "denyAccess"
  refresh       ask for a new room identifier
  send TEXT     relay TEXT to the granted supporter (only when signed in)
  bye           relay "BYE"
  disconnect    say goodbye and close the connection
  quit          close and exit (also at the end of stdin)

Settings (environment):
  DESKHELP_SIGNALING_URL   server, default wss://localhost
  DESKHELP_SIGNALING_PORT  port, default 443
  SSL_CERT_FILE            trust this CA file instead of the system store
)";

// Prints the client's calls. They may come from the client's own thread or, for a Connect refused
// at once, from the caller's, so output goes through mutex_. The client is held as a plain pointer
// and asked for its last error, so it must exist during every callback.
class JsonLinePrinter : public deskhelp::SignalingObserver {
 public:
  explicit JsonLinePrinter(const deskhelp::PeerConnectionClient* client, std::string where)
      : client_(client), where_(std::move(where)) {}

  void OnSignedIn(std::string room_id) override {
    Json::Value event = Event("signedIn");
    event["room"] = room_id;
    Print(event);
  }
  void OnConnecting() override { Print(Event("connecting")); }
  // The JSON line comes first and the reason after it. Whoever reads "disconnected" cannot assume
  // that stderr has been written yet.
  void OnDisconnected() override {
    Print(Event("disconnected"));
    ExplainFailure();
  }
  void OnPeerConnected() override { Print(Event("peerConnected")); }
  void OnPeerDisconnected() override { Print(Event("peerDisconnected")); }
  void OnSignalingMessage(const std::string& message) override {
    Json::Value event = Event("signalingMessage");
    event["text"] = message;
    Print(event);
  }
  void OnConnectFailed() override {
    Print(Event("connectFailed"));
    ExplainFailure();
  }
  void OnAccessRequested(const std::string& requester) override {
    Json::Value event = Event("accessRequested");
    event["requester"] = requester;
    Print(event);
  }
  void OnRequestWithdrawn(const std::string& reason) override {
    Json::Value event = Event("requestWithdrawn");
    event["reason"] = reason;
    Print(event);
  }
  void OnIceServer(deskhelp::rtcengine::IceServer server) override {
    Json::Value event = Event("iceServer");
    Json::Value urls(Json::arrayValue);
    for (const std::string& url : server.urls) urls.append(url);
    event["urls"] = urls;
    event["username"] = server.username;
    // The password stays out of the output.
    Print(event);
  }

 private:
  static Json::Value Event(const char* name) {
    Json::Value event(Json::objectValue);
    event["event"] = name;
    return event;
  }

  void Print(const Json::Value& event) {
    Json::StreamWriterBuilder builder;
    // An empty indentation keeps the whole event on one line. Line breaks inside a value are
    // escaped, so a message of several lines still gives one line of output.
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string line = Json::writeString(builder, event) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Into a pipe stdout is buffered in blocks; without the flush a waiting reader would not see
    // the event until much later.
    std::fflush(stdout);
  }

  void ExplainFailure() {
    std::string error = client_->LastConnectionError();
    // With no error text there is nothing to explain, and the JSON line stands alone.
    if (error.empty()) return;
    // Print has released the mutex by now. Calling this function with it held would lock the same
    // std::mutex twice.
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "deskhelp-signal: cannot use the signaling server %s: %s\n",
                 where_.c_str(), error.c_str());
  }

  const deskhelp::PeerConnectionClient* client_;
  std::string where_;
  std::mutex mutex_;
};

}  // namespace

int main(int argc, char** argv) {
  // Both paths return, so the first argument alone decides: "--bogus --help" ends with 2. Nothing
  // has been connected at this point.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fprintf(stderr, "deskhelp-signal: unknown argument %s\n\n%s", argv[i], kUsage);
    return 2;
  }
  deskhelp::log::InitFromEnvironment();
  // stdout carries only the JSON lines; the client's own log lines would
  // repeat what they say.
  deskhelp::log::SetStderrThreshold(deskhelp::log::Severity::ERROR);

  const deskhelp::Settings& settings = deskhelp::GetSettings();
  std::string where = settings.signaling_url + ":" + std::to_string(settings.signaling_port);
  auto client = std::make_unique<deskhelp::PeerConnectionClient>();
  // The client and the printer point at each other. The printer is declared later and would be
  // destroyed first at the end of main, hence the explicit reset of the client below.
  JsonLinePrinter printer(client.get(), where);
  // Registered before Connect, so that the first "connecting" is printed too.
  client->RegisterObserver(&printer);
  client->Connect(settings.signaling_url, settings.signaling_port, deskhelp::LocalPeerName());

  std::string line;
  // The end of stdin leaves the loop just as "quit" does, so both close the connection properly.
  while (std::getline(std::cin, line)) {
    // Input with CRLF line ends would otherwise give "grant\r", which matches no command.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") break;
    if (line == "grant") {
      client->SendGrantAccess();
    } else if (line == "deny") {
      client->SendDenyAccess();
    } else if (line == "refresh") {
      client->CreateRoom();
    } else if (line.rfind("send ", 0) == 0) {
      // Drops the five characters of "send ", so "send hello there" relays "hello there". A bare
      // "send" without the space is an unknown command.
      client->SendSignalingMessage(line.substr(5));
    } else if (line == "bye") {
      client->SendBye();
    } else if (line == "disconnect") {
      client->Disconnect();
    } else if (!line.empty()) {
      // A mistyped command is reported and the session goes on; empty lines are passed over
      // silently.
      std::fprintf(stderr, "deskhelp-signal: unknown command \"%s\" (see --help)\n", line.c_str());
    }
  }
  // Also reached after a "disconnect" command; a repeated call does nothing more.
  client->Disconnect();
  client.reset();  // closes and joins before the printer goes
  return 0;
}
