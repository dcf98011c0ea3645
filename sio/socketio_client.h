// A Socket.IO 5 / Engine.IO 4 client over a TLS WebSocket, for the default
// namespace "/". One network thread runs every listener, event handler and
// acknowledgement callback, one at a time; all other operations may be called
// from any thread.
//
// Each attempt requests
//   wss://HOST:PORT/signaling/?EIO=4&transport=websocket&t=<seconds>
// with TLS 1.2 only, the chain checked against the system trust store
// (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and the certificate matched to
// the host name or IP address. Heartbeats run server to client: each server
// ping is answered, and a connection that hears no ping within
// pingInterval + pingTimeout is closed with 1008.
//
// Closes: only Close() with 1000 is final. Any other end of a connection
// (a server's normal close frame too), and every failed attempt, schedules a
// reconnection after the configured delay while attempts remain. Each
// failure is classified (connection_failure.h): LastFailure().
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sio/connection_failure.h"

namespace deskhelp::socketio {

struct CloseReason {
  int code = 0;
  std::string reason;
};

class Client {
 public:
  using OpenListener = std::function<void()>;
  using FailListener = std::function<void()>;
  using ReconnectingListener = std::function<void()>;
  // attempts made so far, delay before the next one in milliseconds
  using ReconnectListener = std::function<void(unsigned attempts, unsigned delay_ms)>;
  using CloseListener = std::function<void(const CloseReason& reason)>;
  // The event's arguments (a JSON array without the name). When the server
  // asks for an acknowledgement, an empty one has already been sent.
  using EventHandler = std::function<void(const Json::Value& args)>;
  using AckCallback = std::function<void(const Json::Value& args)>;

  Client();
  // Closes the connection normally (1000, "End by user"), waits for the close
  // handshake (at most about 2 s) and joins the network thread. The close
  // listener may still run during that wait. Must not run on the network
  // thread itself.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Listeners replace earlier ones of the same kind.
  void SetOpenListener(OpenListener listener);
  void SetFailListener(FailListener listener);
  void SetReconnectingListener(ReconnectingListener listener);
  void SetReconnectListener(ReconnectListener listener);
  void SetCloseListener(CloseListener listener);

  // Reconnection policy: the wait before attempt n+1 is
  // min(delay * 1.5^min(n, 32), delay_max). Defaults 5000, 25000, 0xFFFFFFFF.
  void SetReconnectDelay(unsigned ms);
  void SetReconnectDelayMax(unsigned ms);
  void SetReconnectAttempts(unsigned attempts);
  // From the start of an attempt to the server's Engine.IO open (20000).
  void SetAttemptTimeout(unsigned ms);

  // Starts connecting to a URL such as "wss://example.org:443"; only host and
  // port are used. Cancels a scheduled reconnection and drops a running
  // connection (without listener calls). An unusable URL logs
  // "Get Connection Error: <why>" and calls the fail listener at once.
  void Connect(const std::string& url);

  // Closes the connection: a DISCONNECT packet when the namespace is
  // connected, then the WebSocket close with this code and reason. 1000 is
  // final; held emits are discarded with it.
  void Close(int code = 1000, const std::string& reason = "End by user");

  // True while an Engine.IO session is open.
  bool Opened() const;

  // Binds a handler for an event of the default namespace (replacing an
  // earlier one of that name).
  void On(const std::string& event, EventHandler handler);

  // Emits an event with the given arguments (a JSON array, or null for none).
  // Held until the namespace is connected, then sent in emit order. With an
  // ack callback the packet asks for an acknowledgement.
  void Emit(const std::string& event, const Json::Value& args, AckCallback ack = nullptr);
  // The same; when no answer came within `ack_timeout_ms` of sending, the
  // ack is called with null (and a later answer is ignored).
  void Emit(const std::string& event, const Json::Value& args, AckCallback ack,
            unsigned ack_timeout_ms);

  // Why the last attempt failed or the last connection ended, for diagnostics
  // ("" when the last attempt succeeded and is still open).
  std::string LastError() const;
  // The same, classified: kNone while connected (and before any attempt).
  ConnectionFailure LastFailure() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace deskhelp::socketio
