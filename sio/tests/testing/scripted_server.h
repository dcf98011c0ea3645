// A WebSocket-over-TLS server whose every frame a test writes by hand, for
// checking exact packets and for playing a hostile Socket.IO server.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace deskhelp::test {

class ScriptedServer {
 public:
  struct Frame {
    enum Kind { kText, kBinary, kClosed } kind = kText;
    std::string data;    // message, or the close reason
    int close_code = 0;  // kClosed: code of the client's close frame (0: none, -1: dropped)
  };

  class Session {
   public:
    virtual ~Session() = default;
    virtual std::string target() const = 0;  // request target of the handshake
    virtual std::string host_header() const = 0;
    virtual bool has_header(const std::string& name) const = 0;
    virtual void Send(const std::string& text) = 0;
    virtual void SendBinary(const std::string& data) = 0;
    virtual void Close(int code, const std::string& reason) = 0;  // close frame
    virtual void Drop() = 0;                                      // TCP close, no frame
    // Next frame from the client, nullopt on timeout.
    virtual std::optional<Frame> Next(std::chrono::milliseconds timeout) = 0;
    // Next text message, skipping nothing; nullopt on timeout or close.
    std::optional<std::string> NextText(std::chrono::milliseconds timeout);
    // Engine.IO open + waits for "40" + namespace CONNECT. False if the client
    // did not send "40" first.
    bool Handshake(int ping_interval_ms = 25000, int ping_timeout_ms = 20000,
                   long max_payload = 1000000);
  };

  // tls_version: 0 any (1.2..1.3), 12 or 13 only.
  ScriptedServer(const std::string& cert_file, const std::string& key_file, int tls_version = 0);
  ~ScriptedServer();
  int port() const;
  // The next client that completed the WebSocket handshake.
  std::shared_ptr<Session> Accept(std::chrono::milliseconds timeout);
  int tls_failures() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace deskhelp::test
