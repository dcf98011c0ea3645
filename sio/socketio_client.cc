/*
 * Runs a Socket.IO client over a TLS WebSocket on one network thread, which owns the connection
 * state; public calls are posted to that thread or touch settings guarded by a mutex. An attempt
 * passes through name resolution, TCP, TLS, the WebSocket upgrade and the Engine.IO open packet,
 * and events leave only once the server has confirmed the namespace. Unless a new Connect drops
 * it, a connection ends in Finish, which tears it down and then chooses between a retry and a
 * listener call. Listeners and event handlers run on the network thread, so a slow one holds up
 * reads, writes and heartbeat answers.
 */
#include "sio/socketio_client.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/logging.h"
#include "sio/packet.h"
#include "sio/server_address.h"

namespace deskhelp::socketio {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using WebSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// From the start of an attempt to the Engine.IO open packet, by default.
constexpr unsigned kAttemptTimeoutMs = 20000;
// WebSocket close handshake, and our own bound on the whole close.
constexpr auto kCloseHandshakeTimeout = std::chrono::seconds(2);
// Longer than the handshake timeout above, so the WebSocket layer normally gives up first and this
// timer is the backstop.
constexpr auto kCloseDeadline = std::chrono::seconds(3);
// Largest message accepted from the server; the Socket.IO server's own
// default limit is 1e6 bytes.
constexpr size_t kMaxIncomingMessage = 1 << 20;

// A close frame; the reason is cut to what a control frame can carry.
websocket::close_reason Wire(int code, std::string_view reason) {
  // A control frame holds 125 bytes and the close code takes two of them, which leaves 123 for the
  // reason.
  return websocket::close_reason(
      static_cast<websocket::close_code>(code),
      beast::string_view(reason.data(), std::min<size_t>(reason.size(), 123)));
}

}  // namespace

// One connection attempt and, when it succeeds, the connection.
// TLS 1.2 only, peer verified against the default trust store. The SSL
// object copies these settings when it is created, so they are made before
// the stream exists.
ssl::context MakeTlsContext() {
  ssl::context tls(ssl::context::tls_client);
  // Minimum and maximum are the same, which pins the version; raising only the minimum would leave
  // no usable version.
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);  // honours SSL_CERT_FILE / SSL_CERT_DIR
  return tls;
}

// State of one attempt and of the connection it may become. Each attempt gets a new object, and
// pending handlers share ownership of it, so it outlives its place in conn_. The flags ws_open,
// eio_open, closing and ended are not reset once set; a handler that finds `ended` set must do
// nothing more.
struct Connection {
  explicit Connection(net::io_context& io)
      : tls(MakeTlsContext()), resolver(io), ws(io, tls), deadline(io), watchdog(io) {}

  ssl::context tls;  // outlives the stream below
  tcp::resolver resolver;
  WebSocket ws;
  beast::flat_buffer buffer;
  net::steady_timer deadline;  // attempt timeout, then close deadline
  net::steady_timer watchdog;  // server heartbeat

  // The front entry is the one being sent and must stay in place until its write completes,
  // because the write reads from it directly.
  std::deque<std::string> writes;
  bool writing = false;
  bool close_pending = false;  // close once the queued writes are out
  bool ws_open = false;
  bool eio_open = false;
  bool closing = false;
  bool ended = false;
  // What the listeners are told, while wire_close is what the server is told; the two may differ.
  CloseReason local_close;
  websocket::close_reason wire_close;
  OpenInfo info;
  // The server's answer to the upgrade request, kept for its status.
  websocket::response_type upgrade_response;
  // Set where the cause of an end is known better than "lost"/"not Socket.IO".
  FailureKind failure = FailureKind::kNone;
};

// Holds all client state. Members guarded by mutex_ may be used from any thread; the
// network-thread members need no lock because only handlers running on io_ touch them while the
// thread runs.
class Client::Impl {
 public:
  Impl() : work_(net::make_work_guard(io_)), reconnect_timer_(io_) {}

  // --- called from any thread ---------------------------------------------
  void StartThread() {
    std::lock_guard lock(thread_mutex_);
    // A repeated Connect finds the thread joinable and reuses it. The work guard keeps run() from
    // returning while nothing is pending.
    if (!thread_.joinable()) {
      thread_ = std::thread([this] {
        thread_id_ = std::this_thread::get_id();
        io_.run();
      });
    }
  }

  // Closes the connection with code 1000, waits for that to finish for a bounded time, then stops
  // and joins the thread. Nothing needs doing if Connect was never called.
  void Shutdown() {
    std::unique_lock lock(thread_mutex_);
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_id_) {
      DH_LOG(ERROR) << "Socket.IO client destroyed on its own thread";
      thread_.detach();
      return;
    }
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // The handler refers to a promise on this stack frame. That holds because the thread is joined
    // before the function returns, even when the wait below runs out.
    net::post(io_, [this, &finished] {
      shutting_down_ = true;
      finished_ = &finished;
      UserClose(1000, "End by user");
      // Without a connection nothing will reach Finish to release the wait. If UserClose already
      // finished the connection on the spot, the promise has been signalled and this call does
      // nothing.
      if (!conn_) SignalFinished();
    });
    // 3 s for the close plus 1 s of slack gives 4 s, so the close deadline can fire before this
    // wait ends.
    done.wait_for(kCloseDeadline + std::chrono::seconds(1));
    work_.reset();
    io_.stop();
    thread_.join();
    // Done only after the join, when no handler can be using the connection any more.
    conn_.reset();
  }

  template <typename F>
  void Post(F&& f) {
    net::post(io_, std::forward<F>(f));
  }

  std::mutex mutex_;  // guards the members up to the next comment
  OpenListener open_listener_;
  FailListener fail_listener_;
  ReconnectingListener reconnecting_listener_;
  ReconnectListener reconnect_listener_;
  CloseListener close_listener_;
  std::map<std::string, EventHandler> handlers_;
  unsigned delay_ms_ = 5000;
  unsigned delay_max_ms_ = 25000;
  unsigned attempts_limit_ = 0xFFFFFFFFu;
  unsigned attempt_timeout_ms_ = kAttemptTimeoutMs;
  std::string last_error_;
  ConnectionFailure last_failure_;
  // end of members guarded by mutex_

  std::atomic<bool> opened_{false};

  // --- network thread ------------------------------------------------------
  void StartConnect(const std::string& url) {
    // Cancelling the timer does not stop a handler that is already queued; the new id makes such a
    // handler recognise that it is out of date.
    ++schedule_id_;
    reconnect_timer_.cancel();
    if (conn_) Abandon(conn_);
    user_closed_ = false;
    attempts_ = 0;
    std::string why;
    std::optional<Target> target = ParseUrl(url, &why);
    if (!target) {
      DH_LOG(ERROR) << "Get Connection Error: " << why;
      // An unusable URL goes straight to the fail listener without a retry, since trying the same
      // text again cannot help.
      SetLastError(why, FailureKind::kBadAddress);
      Call(&Impl::fail_listener_);
      return;
    }
    // Handlers read target_ for their messages. The old connection was abandoned above, so its
    // handlers return before they could mix in the new address.
    target_ = *target;
    StartAttempt();
  }

  void UserClose(int code, const std::string& reason) {
    ++schedule_id_;
    reconnect_timer_.cancel();
    // Code 1000 is the final close: it rules out reconnecting and discards events still waiting
    // for a connection.
    if (code == 1000) {
      user_closed_ = true;
      held_.clear();
    }
    if (conn_) LocalClose(conn_, {code, reason}, true, Wire(code, reason));
  }

  // Sends at once only when the namespace is confirmed; otherwise the event waits in held_, across
  // failed attempts too, and leaves in order later. The acknowledgement timeout starts in Send, so
  // time spent waiting here does not count.
  void DoEmit(const std::string& event, const Json::Value& args, AckCallback ack,
              unsigned ack_timeout_ms) {
    Outgoing out{event, args, std::move(ack), ack_timeout_ms};
    if (conn_ && conn_->eio_open && !conn_->closing && ns_connected_)
      Send(conn_, std::move(out));
    else
      held_.push_back(std::move(out));
  }

 private:
  struct Outgoing {
    std::string event;
    Json::Value args;
    AckCallback ack;
    unsigned ack_timeout_ms = 0;  // 0: wait as long as the connection lasts
  };

  // Copies the listener under the lock and calls it after release. A listener that calls a setter
  // or LastError would otherwise deadlock, as mutex_ is not recursive.
  template <typename Listener, typename... Args>
  void Call(Listener Impl::*member, Args&&... args) {
    Listener listener;
    {
      std::lock_guard lock(mutex_);
      listener = this->*member;
    }
    if (listener) listener(std::forward<Args>(args)...);
  }

  void SetLastError(const std::string& error, FailureKind kind) {
    std::lock_guard lock(mutex_);
    last_error_ = error;
    last_failure_ = {kind, error};
  }

  void SignalFinished() {
    if (finished_) {
      // A promise can be fulfilled only once, so the pointer is cleared right after.
      finished_->set_value();
      finished_ = nullptr;
    }
  }

  // Builds a new Connection and starts the chain of asynchronous steps. Each step checks `ended`
  // first, then either reports through Fail or starts the next one.
  void StartAttempt() {
    auto c = std::make_shared<Connection>(io_);
    conn_ = c;
    ns_connected_ = false;

    SSL* ssl_handle = c->ws.next_layer().native_handle();
    SSL_set_verify(ssl_handle, SSL_VERIFY_PEER, nullptr);
    if (target_.is_ip) {
      // No SNI for address literals (RFC 6066); the address must be an IP SAN.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target_.host.c_str());
    } else {
      // SNI lets the server choose its certificate; SSL_set1_host makes verification compare the
      // name. Without the second call a trusted certificate for some other host would be accepted.
      SSL_set_tlsext_host_name(ssl_handle, target_.host.c_str());
      SSL_set1_host(ssl_handle, target_.host.c_str());
    }

    unsigned timeout_ms;
    {
      std::lock_guard lock(mutex_);
      timeout_ms = attempt_timeout_ms_;
    }
    // One timer spans every step up to the open packet, so a server that accepts TCP and then
    // stays silent is also cut off.
    c->deadline.expires_after(std::chrono::milliseconds(timeout_ms));
    c->deadline.async_wait([this, c, timeout_ms](boost::system::error_code ec) {
      if (ec || c->ended || c->eio_open) return;
      Fail(c, FailureKind::kTimedOut,
           "no answer from " + HostPort(target_) + " within " + std::to_string(timeout_ms) + " ms");
    });

    c->resolver.async_resolve(
        target_.host, target_.port,
        [this, c](boost::system::error_code ec, tcp::resolver::results_type results) {
          if (c->ended) return;
          if (ec)
            return Fail(c, FailureKind::kNameNotResolved,
                        "cannot resolve " + target_.host + ": " + ec.message());
          beast::get_lowest_layer(c->ws).async_connect(
              results, [this, c](boost::system::error_code ec, const tcp::endpoint&) {
                if (c->ended) return;
                if (ec)
                  return Fail(c, ConnectFailureKind(ec),
                              "cannot connect to " + HostPort(target_) + ": " + ec.message());
                OnTcpConnected(c);
              });
        });
  }

  void OnTcpConnected(const std::shared_ptr<Connection>& c) {
    // Signaling packets are small and latency-bound: no Nagle delay.
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);
    c->ws.next_layer().async_handshake(ssl::stream_base::client, [this,
                                                                  c](boost::system::error_code ec) {
      if (c->ended) return;
      if (ec) {
        std::string why = "TLS handshake with " + HostPort(target_) + " failed: " + ec.message();
        // The handshake error alone does not say what was wrong with the certificate. With an
        // expired one, the verify result yields kCertificateExpired and a readable reason in the
        // text.
        long verify = SSL_get_verify_result(c->ws.next_layer().native_handle());
        if (verify != X509_V_OK)
          why += std::string(" (certificate: ") + X509_verify_cert_error_string(verify) + ")";
        return Fail(c, TlsFailureKind(verify), why);
      }
      c->ws.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& request) { request.erase(http::field::user_agent); }));
      // A larger message makes the read fail with message_too_big, which OnReadError reports as
      // 1009.
      c->ws.read_message_max(kMaxIncomingMessage);
      // The path is fixed here; any path in the configured URL was dropped by ParseUrl. The t
      // value is the current Unix time in seconds.
      std::string path = "/signaling/?EIO=4&transport=websocket&t=" +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
      c->ws.async_handshake(
          c->upgrade_response, HostPort(target_), path, [this, c](boost::system::error_code ec) {
            if (c->ended) return;
            if (ec == websocket::error::upgrade_declined) {
              const auto& answer = c->upgrade_response;
              return Fail(c, FailureKind::kHttpError,
                          "WebSocket upgrade refused by " + HostPort(target_) + ": HTTP " +
                              std::to_string(answer.result_int()) + " " +
                              std::string(answer.reason()));
            }
            if (ec)
              return Fail(
                  c, FailureKind::kNotSocketIo,
                  "WebSocket handshake with " + HostPort(target_) + " failed: " + ec.message());
            c->ws_open = true;
            // From here on the WebSocket stream's own timeouts apply. Idle timeout and keep-alive
            // pings are off because the Engine.IO heartbeat, checked by the watchdog, does that
            // job.
            beast::get_lowest_layer(c->ws).expires_never();
            websocket::stream_base::timeout timeout;
            timeout.handshake_timeout = kCloseHandshakeTimeout;
            timeout.idle_timeout = websocket::stream_base::none();
            timeout.keep_alive_pings = false;
            c->ws.set_option(timeout);
            c->ws.text(true);
            Read(c);
          });
    });
  }

  // Reads one message and starts the next read when it has been handled, so messages are processed
  // one at a time and in order. Reading goes on while closing, but HandleText then ignores the
  // text.
  void Read(const std::shared_ptr<Connection>& c) {
    c->ws.async_read(c->buffer, [this, c](boost::system::error_code ec, size_t) {
      if (c->ended) return;
      if (ec) return OnReadError(c, ec);
      if (c->ws.got_text()) {
        // The text is copied out so that the buffer can be emptied before the handlers run.
        std::string text = beast::buffers_to_string(c->buffer.data());
        c->buffer.consume(c->buffer.size());
        HandleText(c, text);
      } else {
        c->buffer.consume(c->buffer.size());  // binary attachments are not used
      }
      if (!c->ended) Read(c);
    });
  }

  // A close begun on this side keeps its own reason, whatever error the read ends with. Otherwise
  // the server's close frame decides, with 1005 standing for a frame without a code and 1006 for a
  // connection that broke without one.
  void OnReadError(const std::shared_ptr<Connection>& c, boost::system::error_code ec) {
    CloseReason reason;
    if (c->closing) {
      reason = c->local_close;
    } else if (ec == websocket::error::closed) {
      const websocket::close_reason& wire = c->ws.reason();
      reason.code = wire.code == websocket::close_code::none ? 1005 : static_cast<int>(wire.code);
      reason.reason = std::string(wire.reason.data(), wire.reason.size());
    } else if (ec == websocket::error::message_too_big) {
      reason = {1009, "Message too big"};
    } else {
      reason = {1006, ec.message()};
    }
    Finish(c, reason);
  }

  void HandleText(const std::shared_ptr<Connection>& c, std::string_view text) {
    if (c->closing) return;  // nothing more is answered or reported once we close
    std::optional<EnginePacket> packet = ParseEnginePacket(text);
    // The first text must be a valid open packet; anything else ends the attempt as not Socket.IO.
    if (!c->eio_open) {
      std::optional<OpenInfo> info;
      if (packet && packet->type == EngineType::kOpen) info = ParseOpenPacket(packet->data);
      if (!info) {
        c->failure = FailureKind::kNotSocketIo;
        LocalClose(c, {1008, "Handshake error"}, false, Wire(1008, "Handshake error"));
        return;
      }
      c->info = *info;
      c->eio_open = true;
      c->deadline.cancel();
      opened_ = true;
      // A later loss therefore starts again with the shortest delay and the full number of
      // retries.
      attempts_ = 0;
      SetLastError("", FailureKind::kNone);
      Write(c, "40");  // CONNECT for the default namespace
      ArmWatchdog(c);
      Call(&Impl::open_listener_);
      return;
    }
    if (!packet) {
      DH_LOG(WARNING) << "Malformed Engine.IO packet ignored";
      return;
    }
    switch (packet->type) {
      case EngineType::kPing:
        // The ping's data goes back unchanged behind the pong type: "2abc" is answered with
        // "3abc".
        Write(c, "3" + std::string(packet->data));
        ArmWatchdog(c);
        break;
      case EngineType::kClose:
        LocalClose(c, {1006, "End by server"}, false, websocket::close_reason());
        break;
      case EngineType::kMessage:
        HandlePacket(c, packet->data);
        break;
      default:
        break;  // pong, upgrade, noop, a second open: nothing to do
    }
  }

  // Handles one Socket.IO packet, relying on the checks in ParsePacket: an EVENT has a string at
  // index 0 and an ACK has an id, so both are used without another test.
  void HandlePacket(const std::shared_ptr<Connection>& c, std::string_view text) {
    std::optional<Packet> packet = ParsePacket(text);
    if (!packet) {
      DH_LOG(WARNING) << "Malformed Socket.IO packet ignored";
      return;
    }
    if (packet->nsp != "/") return;
    switch (packet->type) {
      case PacketType::kConnect:
        // Only the first CONNECT answer releases the held events, in the order they were emitted.
        // If the connection stops being current, the rest stay queued for the next one.
        if (!ns_connected_) {
          ns_connected_ = true;
          while (!held_.empty() && conn_ == c && !c->closing) {
            Outgoing out = std::move(held_.front());
            held_.pop_front();
            Send(c, std::move(out));
          }
        }
        break;
      case PacketType::kDisconnect:
        LocalClose(c, {1006, "Namespace closed by server"}, false, websocket::close_reason());
        break;
      case PacketType::kConnectError:
        DH_LOG(WARNING) << "Socket.IO server refused the namespace: " << WriteJson(packet->data);
        c->failure = FailureKind::kNotSocketIo;
        LocalClose(c, {1008, "Connect error"}, false, Wire(1008, "Connect error"));
        break;
      case PacketType::kEvent: {
        // The acknowledgement is queued before the handler runs, so it tells the server that the
        // event arrived, not that it was processed. Its argument list is always empty.
        if (packet->id) {
          Json::Value empty(Json::arrayValue);
          Write(c, EncodeMessage(PacketType::kAck, packet->id, &empty));
        }
        Json::Value args(Json::arrayValue);
        // Index 0 is the event name, so ["chat", 1, 2] reaches the handler as [1, 2].
        for (Json::ArrayIndex i = 1; i < packet->data.size(); ++i) args.append(packet->data[i]);
        EventHandler handler;
        {
          // The handler is copied under the lock and called without it, so it may itself call On.
          std::lock_guard lock(mutex_);
          auto it = handlers_.find(packet->data[0].asString());
          if (it != handlers_.end()) handler = it->second;
        }
        if (handler) handler(args);
        break;
      }
      case PacketType::kAck: {
        // An unknown id is ignored; its callback may already have been used by the timeout.
        // Removing the entry before the call ensures that a callback runs at most once.
        auto it = acks_.find(*packet->id);
        if (it == acks_.end()) break;
        AckCallback ack = std::move(it->second);
        acks_.erase(it);
        ack(packet->data);
        break;
      }
      case PacketType::kBinaryEvent:
      case PacketType::kBinaryAck:
        break;  // binary attachments are not used
    }
  }

  // Builds the event array, with an array argument spread into separate items: event "m" with [1,
  // 2] becomes ["m", 1, 2], with an object ["m", {...}], and with null just ["m"].
  void Send(const std::shared_ptr<Connection>& c, Outgoing out) {
    Json::Value array(Json::arrayValue);
    array.append(out.event);
    if (out.args.isArray()) {
      for (const Json::Value& arg : out.args) array.append(arg);
    } else if (!out.args.isNull()) {
      array.append(out.args);
    }
    std::optional<uint64_t> id;
    if (out.ack) id = next_ack_id_++;
    std::string text = EncodeMessage(PacketType::kEvent, id, &array);
    // Measured on the encoded text, id included, as that is what gets sent. A max_payload of 0
    // means no limit.
    if (c->info.max_payload > 0 && static_cast<int64_t>(text.size()) > c->info.max_payload) {
      DH_LOG(ERROR) << "Socket.IO event \"" << out.event << "\" of " << text.size()
                    << " bytes dropped: the server accepts at most " << c->info.max_payload;
      return;
    }
    if (id) acks_[*id] = std::move(out.ack);
    if (id && out.ack_timeout_ms) {
      // The handler holds its timer; an answer that came first took the ack.
      auto timer = std::make_shared<net::steady_timer>(io_);
      timer->expires_after(std::chrono::milliseconds(out.ack_timeout_ms));
      timer->async_wait([this, timer, ack_id = *id](boost::system::error_code ec) {
        if (ec) return;
        auto it = acks_.find(ack_id);
        if (it == acks_.end()) return;
        AckCallback ack = std::move(it->second);
        acks_.erase(it);
        // A null value tells the callback that no answer came in time; a real answer is an array.
        ack(Json::Value());
      });
    }
    Write(c, std::move(text));
  }

  // Queues a text and starts sending if nothing is in flight. The stream allows one write at a
  // time, so other code must go through here instead of calling async_write.
  void Write(const std::shared_ptr<Connection>& c, std::string text) {
    c->writes.push_back(std::move(text));
    if (!c->writing) WriteNext(c);
  }

  void WriteNext(const std::shared_ptr<Connection>& c) {
    if (c->ended) return;
    if (c->writes.empty()) {
      c->writing = false;
      // The queue is empty, so a close that was waiting for it can go ahead.
      if (c->close_pending) DoClose(c);
      return;
    }
    c->writing = true;
    c->ws.async_write(
        net::buffer(c->writes.front()), [this, c](boost::system::error_code ec, size_t) {
          if (c->ended) return;
          if (ec) return Finish(c, c->closing ? c->local_close : CloseReason{1006, ec.message()});
          c->writes.pop_front();
          WriteNext(c);
        });
  }

  // Allows one ping interval plus the timeout: with the defaults 25000 + 60000 = 85000 ms. Setting
  // a new expiry cancels the earlier wait, whose handler then gets an error and returns. The sum
  // is made in 64 bits because two large int values from the server could overflow.
  void ArmWatchdog(const std::shared_ptr<Connection>& c) {
    c->watchdog.expires_after(
        std::chrono::milliseconds(int64_t{c->info.ping_interval_ms} + c->info.ping_timeout_ms));
    c->watchdog.async_wait([this, c](boost::system::error_code ec) {
      if (ec || c->ended || c->closing) return;
      DH_LOG(WARNING) << "No ping from the Socket.IO server within "
                      << c->info.ping_interval_ms + int64_t{c->info.ping_timeout_ms} << " ms";
      LocalClose(c, {1008, "Ping timeout"}, false, Wire(1008, "Ping timeout"));
    });
  }

  // Starts closing the connection from our side; `reason` is what the
  // listeners see, `wire` what the close frame carries.
  void LocalClose(const std::shared_ptr<Connection>& c, CloseReason reason, bool send_disconnect,
                  websocket::close_reason wire) {
    if (c->closing || c->ended) return;
    // Set before anything is sent, so that a read or write error from now on reports local_close
    // and not a lost connection.
    c->closing = true;
    c->local_close = std::move(reason);
    c->watchdog.cancel();
    opened_ = false;
    // Before the upgrade there is no WebSocket to close politely, so the connection ends at once.
    if (!c->ws_open) return Finish(c, c->local_close);
    // "41" is the namespace DISCONNECT. It must be queued before ns_connected_ is cleared and
    // before the close frame, after which no text may follow.
    if (send_disconnect && ns_connected_) Write(c, "41");
    ns_connected_ = false;
    c->wire_close = std::move(wire);
    // Reuses the attempt timer; the new expiry cancels any wait still pending on it.
    c->deadline.expires_after(kCloseDeadline);
    c->deadline.async_wait([this, c](boost::system::error_code ec) {
      if (!ec) Finish(c, c->local_close);
    });
    c->close_pending = true;
    // With a write in flight, WriteNext starts the close once the queue is empty.
    if (!c->writing) DoClose(c);
  }

  void DoClose(const std::shared_ptr<Connection>& c) {
    c->close_pending = false;
    c->ws.async_close(c->wire_close,
                      [this, c](boost::system::error_code) { Finish(c, c->local_close); });
  }

  void Fail(const std::shared_ptr<Connection>& c, FailureKind kind, const std::string& why) {
    if (c->ended) return;
    DH_LOG(WARNING) << "Socket.IO connection attempt failed: " << why;
    c->failure = kind;
    Finish(c, {1006, why});
  }

  // Drops a connection without any listener call.
  void Abandon(const std::shared_ptr<Connection>& c) {
    // Set before the teardown, whose cancelled operations still call their handlers; those must
    // find the flag.
    c->ended = true;
    Teardown(c);
    if (conn_ == c) conn_.reset();
  }

  // Stops the timers and the socket, and drops waiting acknowledgement callbacks without calling
  // them. A timer started in Send that fires later simply finds no entry.
  void Teardown(const std::shared_ptr<Connection>& c) {
    c->deadline.cancel();
    c->watchdog.cancel();
    c->resolver.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().close(ignored);
    opened_ = false;
    ns_connected_ = false;
    acks_.clear();  // the server cannot answer them any more
  }

  // Read errors, write errors, timeouts and completed closes can all arrive here for the same
  // connection; the first one wins and the others return at once. The teardown comes before the
  // listener calls, so Opened() is already false inside them.
  void Finish(const std::shared_ptr<Connection>& c, CloseReason reason) {
    if (c->ended) return;
    bool was_open = c->eio_open;
    Abandon(c);
    // After a final close by the user the last error stays as it was.
    if (!user_closed_) {
      std::string why = "connection to " + HostPort(target_) + " closed (" +
                        std::to_string(reason.code) + (reason.reason.empty() ? "" : " ") +
                        reason.reason + ")";
      if (was_open) DH_LOG(INFO) << "Socket.IO " << why;
      FailureKind kind = c->failure;
      // No step recorded a cause, so the stage reached decides: lost after the open packet, not
      // Socket.IO before it.
      if (kind == FailureKind::kNone)
        kind = was_open ? FailureKind::kLost : FailureKind::kNotSocketIo;
      SetLastError(was_open ? why : reason.reason, kind);
    }
    // No retry during shutdown: the close listener hears only of code 1000, and then the waiting
    // Shutdown is released.
    if (shutting_down_) {
      if (reason.code == 1000) Call(&Impl::close_listener_, reason);
      SignalFinished();
      return;
    }
    unsigned limit;
    {
      std::lock_guard lock(mutex_);
      limit = attempts_limit_;
    }
    // Only our own Close(1000) is final: a server that closes, even normally,
    // is tried again, since the host must stay reachable.
    if (user_closed_) {
      Call(&Impl::close_listener_, reason);
    } else if (attempts_ < limit) {
      ScheduleReconnect();
    } else if (was_open) {
      Call(&Impl::close_listener_, reason);
    } else {
      Call(&Impl::fail_listener_);
    }
  }

  // Waits longer after each failure, growing by half up to the maximum: with the defaults 5000,
  // 7500, 11250, 16875 and then 25000 ms, as 25312 is over the cap.
  void ScheduleReconnect() {
    unsigned delay, delay_max;
    {
      std::lock_guard lock(mutex_);
      delay = delay_ms_;
      delay_max = delay_max_ms_;
    }
    // The exponent is limited to 32 so that the power stays a moderate number however many
    // attempts have failed.
    double wait = delay * std::pow(1.5, std::min(attempts_, 32u));
    unsigned wait_ms = static_cast<unsigned>(std::min(wait, static_cast<double>(delay_max)));
    uint64_t id = ++schedule_id_;
    reconnect_timer_.expires_after(std::chrono::milliseconds(wait_ms));
    reconnect_timer_.async_wait([this, id](boost::system::error_code ec) {
      // The handler may already be queued when a Connect or Close arrives; the id and the flags
      // keep it from starting a second connection.
      if (ec || id != schedule_id_ || user_closed_ || shutting_down_ || conn_) return;
      ++attempts_;
      Call(&Impl::reconnecting_listener_);
      if (id != schedule_id_ || user_closed_ || conn_) return;  // the listener acted
      StartAttempt();
    });
    // Told once the timer is set, with the number of retries made so far, 0 after the first
    // failure, and the wait in milliseconds.
    Call(&Impl::reconnect_listener_, attempts_, wait_ms);
  }

  // Declared before the work guard, timers and connection that use it, so it is built first and
  // destroyed after them.
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::mutex thread_mutex_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  // Network-thread state.
  Target target_;
  std::shared_ptr<Connection> conn_;
  net::steady_timer reconnect_timer_;
  uint64_t schedule_id_ = 0;
  unsigned attempts_ = 0;
  bool user_closed_ = false;
  bool shutting_down_ = false;
  // Points to the promise in Shutdown while that waits; null at other times.
  std::promise<void>* finished_ = nullptr;
  bool ns_connected_ = false;
  // Events waiting for the namespace; no size limit is applied.
  std::deque<Outgoing> held_;
  // Not reset on reconnect, so a timer left from an old connection cannot hit a new callback with
  // the same id.
  uint64_t next_ack_id_ = 0;
  std::map<uint64_t, AckCallback> acks_;
};

Client::Client() : impl_(std::make_shared<Impl>()) {}

Client::~Client() { impl_->Shutdown(); }

void Client::SetOpenListener(OpenListener listener) {
  std::lock_guard lock(impl_->mutex_);
  impl_->open_listener_ = std::move(listener);
}
void Client::SetFailListener(FailListener listener) {
  std::lock_guard lock(impl_->mutex_);
  impl_->fail_listener_ = std::move(listener);
}
void Client::SetReconnectingListener(ReconnectingListener listener) {
  std::lock_guard lock(impl_->mutex_);
  impl_->reconnecting_listener_ = std::move(listener);
}
void Client::SetReconnectListener(ReconnectListener listener) {
  std::lock_guard lock(impl_->mutex_);
  impl_->reconnect_listener_ = std::move(listener);
}
void Client::SetCloseListener(CloseListener listener) {
  std::lock_guard lock(impl_->mutex_);
  impl_->close_listener_ = std::move(listener);
}
// Delay settings are read when a retry is scheduled, so a change does not alter a wait already
// running.
void Client::SetReconnectDelay(unsigned ms) {
  std::lock_guard lock(impl_->mutex_);
  impl_->delay_ms_ = ms;
}
void Client::SetReconnectDelayMax(unsigned ms) {
  std::lock_guard lock(impl_->mutex_);
  impl_->delay_max_ms_ = ms;
}
void Client::SetReconnectAttempts(unsigned attempts) {
  std::lock_guard lock(impl_->mutex_);
  impl_->attempts_limit_ = attempts;
}
// Read when an attempt starts; the current attempt keeps its old limit.
void Client::SetAttemptTimeout(unsigned ms) {
  std::lock_guard lock(impl_->mutex_);
  impl_->attempt_timeout_ms_ = ms;
}

// The thread starts with the first Connect. Emit or Close calls made earlier are queued on io_ and
// run before this connect, in the order they were made.
void Client::Connect(const std::string& url) {
  impl_->StartThread();
  impl_->Post([impl = impl_.get(), url] { impl->StartConnect(url); });
}

void Client::Close(int code, const std::string& reason) {
  impl_->Post([impl = impl_.get(), code, reason] { impl->UserClose(code, reason); });
}

// Becomes true with the open packet, before the namespace is confirmed, and false as soon as a
// close begins.
bool Client::Opened() const { return impl_->opened_; }

// Each event has one handler; setting it again replaces the former one.
void Client::On(const std::string& event, EventHandler handler) {
  std::lock_guard lock(impl_->mutex_);
  impl_->handlers_[event] = std::move(handler);
}

void Client::Emit(const std::string& event, const Json::Value& args, AckCallback ack) {
  Emit(event, args, std::move(ack), 0);
}

void Client::Emit(const std::string& event, const Json::Value& args, AckCallback ack,
                  unsigned ack_timeout_ms) {
  // The lambda is mutable so that the callback can be moved out of it; event and args are copied
  // because they are used after this call has returned.
  impl_->Post([impl = impl_.get(), event, args, ack = std::move(ack), ack_timeout_ms]() mutable {
    impl->DoEmit(event, args, std::move(ack), ack_timeout_ms);
  });
}

// Returns a copy made under the lock. The text is empty once a connection has opened, until the
// next failure is recorded.
std::string Client::LastError() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->last_error_;
}

ConnectionFailure Client::LastFailure() const {
  std::lock_guard lock(impl_->mutex_);
  return impl_->last_failure_;
}

}  // namespace deskhelp::socketio
