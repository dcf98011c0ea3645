// Signaling figures against the bundled server on loopback:
//   reconnect cycle  server killed -> new room, server back after 1 s
//                    (target <= 5.3 s: the fixed 5 s wait + 300 ms)
//   round trip       "message" host -> server -> supporter -> server -> host,
//                    p50 / p99 over 10,000 (target p99 <= 2 ms)
//   idle CPU         the signed-in client's CPU while nothing happens
//                    (target < 0.1 % of a core)
// usage: signaling_bench [--cycles N] [--messages N] [--idle-seconds N]
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/logging.h"
#include "signaling/peer_connection_client.h"
#include "sio/socketio_client.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Turns the client's callbacks into counters that main can wait on. Every field is guarded by
// mutex_, and each counting callback notifies while still holding it. The counters only grow, so
// an event that arrives before the wait begins is still seen. The empty overrides are events no
// figure depends on.
class Observer : public deskhelp::SignalingObserver {
 public:
  void OnSignedIn(std::string room_id) override {
    std::lock_guard lock(mutex_);
    room_ = room_id;
    ++signed_in_;
    changed_.notify_all();
  }
  void OnConnecting() override {}
  void OnDisconnected() override {}
  void OnPeerConnected() override {}
  void OnPeerDisconnected() override {}
  void OnSignalingMessage(const std::string&) override {
    std::lock_guard lock(mutex_);
    ++messages_;
    changed_.notify_all();
  }
  void OnConnectFailed() override {}
  void OnAccessRequested(const std::string&) override {
    std::lock_guard lock(mutex_);
    ++requests_;
    changed_.notify_all();
  }
  void OnRequestWithdrawn(const std::string&) override {}
  void OnIceServer(deskhelp::rtcengine::IceServer) override {}

  // Waits until the counter named passes `count`.
  bool WaitSignedIn(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns at once when the count has already been reached, and false if the timeout passes
    // first.
    return changed_.wait_for(lock, timeout, [&] { return signed_in_ >= count; });
  }
  bool WaitMessages(long count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_ >= count; });
  }
  bool WaitRequest(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Nothing resets requests_, so this tells only that some request has come since the start, not
    // a new one.
    return changed_.wait_for(lock, timeout, [&] { return requests_ > 0; });
  }
  int signed_in() {
    std::lock_guard lock(mutex_);
    return signed_in_;
  }
  // Hands out a copy made under the lock, because a later sign-in overwrites room_.
  std::string room() {
    std::lock_guard lock(mutex_);
    return room_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string room_;
  int signed_in_ = 0;
  long messages_ = 0;
  int requests_ = 0;
};

// User plus system time of the whole process, so the client's own threads count as well as the
// calling one. Only differences between two calls are meaningful.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int cycles = 3;
  long messages = 10000;
  int idle_seconds = 30;
  // Arguments are read in pairs: an unknown flag is skipped with its value, and a last flag
  // without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--cycles")) cycles = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--messages")) messages = std::atol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--idle-seconds")) idle_seconds = std::atoi(argv[i + 1]);
  }
  deskhelp::log::SetStderrThreshold(deskhelp::log::Severity::ERROR);

  deskhelp::test::TempDir dir;
  deskhelp::test::Certs certs = deskhelp::test::MakeCerts(dir.path());
  if (certs.cert.empty()) {
    std::fprintf(stderr, "signaling_bench: make-certs failed\n");
    return 1;
  }
  deskhelp::test::TrustCa(certs.ca);
  deskhelp::test::SignalingServer::Options options;
  options.certs = certs;
  options.stderr_file = dir.path() + "/server.log";
  deskhelp::test::SignalingServer server(options);
  if (!server.ok()) {
    std::fprintf(stderr, "signaling_bench: the signaling server did not start\n");
    return 1;
  }

  // Declared before the client, which is given a pointer to it, so that it is destroyed after the
  // client.
  Observer observer;
  deskhelp::PeerConnectionClient client;
  // Registered before Connect so that the first sign-in cannot be missed.
  client.RegisterObserver(&observer);
  client.Connect("wss://localhost", server.port(), deskhelp::LocalPeerName());
  if (!observer.WaitSignedIn(1, 10s)) {
    std::fprintf(stderr, "signaling_bench: no room: %s\n", client.LastConnectionError().c_str());
    return 1;
  }

  // Idle first, while nothing else runs in this process.
  {
    double cpu_before = CpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU time is divided by the measured wall time, since the sleep may overrun. For example,
    // 0.015 s of CPU over 30 s gives 100 * 0.015 / 30 = 0.05 %.
    double cpu = CpuSeconds() - cpu_before;
    std::printf("idle CPU: %.4f %% of a core over %.0f s (%.1f ms CPU; target < 0.1 %%)\n",
                100.0 * cpu / wall, wall, cpu * 1000);
    std::fflush(stdout);
  }

  // Round trip through a granted supporter that echoes every text.
  {
    // Lives only in this block, so it is gone before the reconnect cycles start killing the
    // server.
    deskhelp::socketio::Client supporter;
    supporter.On("message", [&supporter](const Json::Value& args) {
      supporter.Emit("message", args);
    });
    supporter.Connect("wss://localhost:" + std::to_string(server.port()));
    Json::Value join(Json::arrayValue);
    join.append(observer.room());
    join.append("bench");
    supporter.Emit("joinRoom", join);
    if (!observer.WaitRequest(10s)) {
      std::fprintf(stderr, "signaling_bench: no access request\n");
      return 1;
    }
    client.SendGrantAccess();
    // The observer counts nothing that would confirm the grant, so a fixed pause gives it time to
    // take effect before the first timed message.
    std::this_thread::sleep_for(300ms);
    const std::string text(200, 'x');  // about the size of an ICE candidate
    std::vector<double> rtt;
    rtt.reserve(messages);
    for (long i = 0; i < messages; ++i) {
      auto sent = Clock::now();
      client.SendSignalingMessage(text);
      // One message is in flight at a time, so the count reaching i + 1 marks the echo of message
      // i. This relies on no other message having been counted before the loop.
      if (!observer.WaitMessages(i + 1, 5s)) {
        std::fprintf(stderr, "signaling_bench: message %ld lost\n", i);
        return 1;
      }
      rtt.push_back(Ms(Clock::now() - sent));
    }
    std::sort(rtt.begin(), rtt.end());
    // Truncates q * n to an index into the sorted times: with 10,000 samples p50 reads index 5000
    // and p99 index 9900. The min keeps the index on the last element for q near 1.
    auto at = [&rtt](double q) { return rtt[std::min(rtt.size() - 1, size_t(q * rtt.size()))]; };
    std::printf("message round trip over %ld: p50 %.3f ms, p99 %.3f ms, max %.3f ms "
                "(target p99 <= 2 ms)\n",
                messages, at(0.50), at(0.99), rtt.back());
    std::fflush(stdout);
  }

  // Reconnect cycles.
  double worst = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    // Read before the kill, so the sign-in that follows the restart is the one that makes before +
    // 1.
    int before = observer.signed_in();
    std::string old_room = observer.room();
    // The clock starts before the kill, so each figure includes the 1 s the server stays down.
    auto killed = Clock::now();
    server.Kill();
    std::this_thread::sleep_for(1s);
    if (!server.Restart()) {
      std::fprintf(stderr, "signaling_bench: the server did not restart\n");
      return 1;
    }
    // The limit is well above the 5.3 s target, so a slow reconnect is still measured and printed
    // instead of ending the run.
    if (!observer.WaitSignedIn(before + 1, 15s)) {
      std::fprintf(stderr, "signaling_bench: no new room\n");
      return 1;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - killed).count();
    worst = std::max(worst, seconds);
    std::printf("reconnect cycle %d: %.3f s from kill to new room%s\n", cycle + 1, seconds,
                observer.room() == old_room ? " (same room id!)" : "");
    std::fflush(stdout);
  }
  if (cycles > 0) std::printf("reconnect cycle worst: %.3f s (target <= 5.3 s)\n", worst);
  // The targets are only printed, never checked: zero means that every step completed, not that
  // the figures met them.
  return 0;
}
