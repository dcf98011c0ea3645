/*
 * Runs a TLS WebSocket server on one background thread while a test drives each connection from
 * its own thread. A socket passes the TLS handshake, the HTTP request and the WebSocket upgrade
 * before it reaches the queue that the test's Accept pops. A read loop then turns incoming
 * messages into frames on a per-session queue. Sends and closes are posted to the network thread,
 * so the write state needs no lock. Pending handlers hold shared pointers that keep their session
 * alive.
 */
#include "sio/tests/testing/scripted_server.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace deskhelp::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// Hands values from the network thread to a waiting test thread. Pop checks for an item before it
// sleeps, so a value pushed earlier is returned even with a timeout of zero.
template <typename T>
class Queue {
 public:
  void Push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  std::optional<T> Pop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

class SessionImpl : public ScriptedServer::Session,
                    public std::enable_shared_from_this<SessionImpl> {
 public:
  SessionImpl(tcp::socket socket, ssl::context& ctx) : ws_(std::move(socket), ctx) {}

  // Calls done once: with false as soon as a stage fails, or with true after the upgrade, when the
  // read loop begins.
  template <typename Done>
  void Start(Done done) {
    auto self = shared_from_this();
    ws_.next_layer().async_handshake(ssl::stream_base::server, [self, done](beast::error_code ec) {
      if (ec) return done(self, false);
      self->ws_.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
      self->ws_.read_message_max(64 << 20);
      http::async_read(self->ws_.next_layer(), self->http_buffer_, self->request_,
                       [self, done](beast::error_code ec, size_t) {
                         if (ec || !websocket::is_upgrade(self->request_)) return done(self, false);
                         self->ws_.async_accept(self->request_, [self, done](beast::error_code ec) {
                           if (ec) return done(self, false);
                           done(self, true);
                           self->Read();
                         });
                       });
    });
  }

  std::string target() const override { return std::string(request_.target()); }
  std::string host_header() const override { return std::string(request_[http::field::host]); }
  bool has_header(const std::string& name) const override {
    return request_.find(name) != request_.end();
  }

  void Send(const std::string& text) override { Post(text, true); }
  void SendBinary(const std::string& data) override { Post(data, false); }

  // Queued frames go out first: during a write this only records the request, and WriteNext acts
  // on it once writes_ is empty. The reason must fit the 123 bytes a close frame has left after
  // its two-byte code.
  void Close(int code, const std::string& reason) override {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, code, reason] {
      self->pending_close_ = websocket::close_reason(static_cast<websocket::close_code>(code),
                                                     beast::string_view(reason));
      self->close_requested_ = true;
      if (!self->writing_) self->DoClose();
    });
  }

  void Drop() override {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self] {
      // Closing the lowest layer skips both the WebSocket close frame and the TLS shutdown, and
      // does not wait for queued writes.
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

  std::optional<ScriptedServer::Frame> Next(std::chrono::milliseconds timeout) override {
    return frames_.Pop(timeout);
  }

 private:
  void Post(std::string data, bool text) {
    auto self = shared_from_this();
    net::post(ws_.get_executor(), [self, data = std::move(data), text] {
      self->writes_.push_back({std::move(data), text});
      if (!self->writing_) self->WriteNext();
    });
  }

  // Beast allows one write at a time, so writing_ marks a running chain: Send(a), Send(b) starts a
  // and only queues b; a's completion pops a and starts b. The front element stays in the deque
  // until its write completes because the buffer points into it, and push_back does not move
  // existing elements.
  void WriteNext() {
    if (writes_.empty()) {
      writing_ = false;
      if (close_requested_) DoClose();
      return;
    }
    writing_ = true;
    ws_.text(writes_.front().second);
    auto self = shared_from_this();
    ws_.async_write(net::buffer(writes_.front().first), [self](beast::error_code ec, size_t) {
      self->writes_.pop_front();
      if (ec) {
        self->writes_.clear();
        self->writing_ = false;
        return;
      }
      self->WriteNext();
    });
  }

  void DoClose() {
    close_requested_ = false;
    auto self = shared_from_this();
    ws_.async_close(pending_close_, [self](beast::error_code) {});
  }

  void Read() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t) {
      if (ec) {
        ScriptedServer::Frame frame;
        frame.kind = ScriptedServer::Frame::kClosed;
        // The peer's code and reason exist only if its close frame arrived; other errors, a local
        // Drop included, give -1 and the error text. This frame is the session's last, since Read
        // is not called again.
        if (ec == websocket::error::closed) {
          frame.close_code = static_cast<int>(self->ws_.reason().code);
          frame.data = std::string(self->ws_.reason().reason.c_str());
        } else {
          frame.close_code = -1;
          frame.data = ec.message();
        }
        self->frames_.Push(frame);
        return;
      }
      ScriptedServer::Frame frame;
      frame.kind =
          self->ws_.got_text() ? ScriptedServer::Frame::kText : ScriptedServer::Frame::kBinary;
      frame.data = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next frame would begin with this
      // one's data.
      self->buffer_.consume(self->buffer_.size());
      self->frames_.Push(frame);
      self->Read();
    });
  }

  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  beast::flat_buffer http_buffer_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<std::pair<std::string, bool>> writes_;
  bool writing_ = false;
  bool close_requested_ = false;
  websocket::close_reason pending_close_;
  Queue<ScriptedServer::Frame> frames_;
};

}  // namespace

// One deadline covers the whole loop, so binary frames, which are taken and discarded, do not
// extend the wait. A close is consumed too and looks the same as a timeout.
std::optional<std::string> ScriptedServer::Session::NextText(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<Frame> frame = Next(left);
    if (!frame || frame->kind == Frame::kClosed) return std::nullopt;
    if (frame->kind == Frame::kText) return frame->data;
  }
}

bool ScriptedServer::Session::Handshake(int ping_interval_ms, int ping_timeout_ms,
                                        long max_payload) {
  Send("0{\"sid\":\"scripted-sid\",\"upgrades\":[],\"pingInterval\":" +
       std::to_string(ping_interval_ms) + ",\"pingTimeout\":" + std::to_string(ping_timeout_ms) +
       ",\"maxPayload\":" + std::to_string(max_payload) + "}");
  std::optional<std::string> connect = NextText(std::chrono::seconds(5));
  // The match is exact: a CONNECT with a payload after the 40 fails, and so does a timeout, since
  // an empty optional differs from the string.
  if (connect != "40") return false;
  Send("40{\"sid\":\"scripted-socket\"}");
  return true;
}

class ScriptedServer::Impl {
 public:
  Impl(const std::string& cert_file, const std::string& key_file, int tls_version)
      : ctx_(ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    ctx_.use_certificate_chain_file(cert_file);
    ctx_.use_private_key_file(key_file, ssl::context::pem);
    // Sets both ends of the range: 12 gives 1.2 to 1.2, 13 gives 1.3 to 1.3, and 0 gives 1.2 to
    // 1.3.
    SSL_CTX_set_min_proto_version(ctx_.native_handle(),
                                  tls_version == 13 ? TLS1_3_VERSION : TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.native_handle(),
                                  tls_version == 12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    // Must precede the thread, because run() returns at once when the context has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Impl() {
    // stop() makes run() return with operations still pending, and the join ensures that no
    // handler runs while members are destroyed. Sessions post to io_, so a test must not use them
    // after this.
    io_.stop();
    thread_.join();
  }

  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // An error ends accepting for good, as the next accept is armed only below.
      if (ec) return;
      auto session = std::make_shared<SessionImpl>(std::move(socket), ctx_);
      session->Start([this](std::shared_ptr<SessionImpl> s, bool ok) {
        if (ok)
          sessions_.Push(s);
        else
          ++tls_failures_;
      });
      Accept();
    });
  }

  net::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  Queue<std::shared_ptr<Session>> sessions_;
  // Counts each failed Start, so a plain HTTP request or a failed upgrade adds to it just like a
  // TLS error. Atomic because tests read it from another thread.
  std::atomic<int> tls_failures_{0};
};

ScriptedServer::ScriptedServer(const std::string& cert_file, const std::string& key_file,
                               int tls_version)
    : impl_(std::make_unique<Impl>(cert_file, key_file, tls_version)) {}
ScriptedServer::~ScriptedServer() = default;
int ScriptedServer::port() const { return impl_->acceptor_.local_endpoint().port(); }
std::shared_ptr<ScriptedServer::Session> ScriptedServer::Accept(std::chrono::milliseconds timeout) {
  auto session = impl_->sessions_.Pop(timeout);
  return session ? *session : nullptr;
}
int ScriptedServer::tls_failures() const { return impl_->tls_failures_; }

}  // namespace deskhelp::test
