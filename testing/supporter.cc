/*
 * Starts the node driver scripts and turns the event stream of a session into something a test can
 * wait on. The reader thread of NodeProcess appends each event to a list under a mutex and wakes
 * the waiters. WaitFor, Count and HostTexts search that list without removing anything, so an
 * event can be found again by later calls. Two free functions build control messages as JSON text.
 */
#include "testing/supporter.h"

#include <unistd.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace deskhelp::test {

namespace {

std::string LogPath(const std::string& given, const char* name) {
  if (!given.empty()) return given;
  // The pid keeps the logs of test programs running at the same time apart; drivers of the same
  // name within one process get the same path.
  return (std::filesystem::temp_directory_path() /
          (std::string("deskhelp-") + name + "-" + std::to_string(getpid()) + ".log"))
      .string();
}

}  // namespace

SupporterDriver::SupporterDriver(EventHandler on_event)
    : NodeProcess(SourceDir() + "/tools/supporter/driver.js", {}, std::move(on_event),
                  LogPath("", "supporter")) {}

SessionSupporter::SessionSupporter(int port, const std::string& ca, const std::string& stderr_path)
    : process_(
          SourceDir() + "/tools/supporter/session_driver.js",
          {"DESKHELP_SIGNALING=https://localhost:" + std::to_string(port),
           "NODE_EXTRA_CA_CERTS=" + ca},
          [this](const Json::Value& event) {
            // Notified under the lock: a waiter that returns may
            // destroy the supporter.
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            cv_.notify_all();
          },
          LogPath(stderr_path, "session-supporter")) {}

std::vector<Json::Value> SessionSupporter::Events() {
  std::lock_guard lock(mutex_);
  return events_;
}

Json::Value SessionSupporter::WaitFor(const std::string& type, std::chrono::milliseconds timeout,
                                      int count) {
  std::unique_lock lock(mutex_);
  Json::Value found;
  cv_.wait_for(lock, timeout, [&] {
    // Counting starts over on each wake because the whole list is scanned again. Events that
    // arrived before the call count too: with `count` 2 and one match already there, the next
    // match is returned. A `count` below 1 matches nothing and waits out the timeout.
    int seen = 0;
    for (const auto& e : events_)
      if (e["type"].asString() == type && ++seen == count) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

int SessionSupporter::Count(const std::string& type) {
  int seen = 0;
  // Events() returns a copy, so the lock is not held while counting; each comparison adds 0 or 1.
  for (const auto& e : Events()) seen += e["type"].asString() == type;
  return seen;
}

std::vector<std::string> SessionSupporter::HostTexts() {
  std::vector<std::string> texts;
  for (const auto& e : Events())
    if (e["type"].asString() == "host-text") texts.push_back(e["text"].asString());
  return texts;
}

std::string Mouse(int x, int y, int flags, int data) {
  return "{\"type\":\"mousemove\",\"x\":" + std::to_string(x) + ",\"y\":" + std::to_string(y) +
         ",\"flags\":" + std::to_string(flags) + ",\"mousedata\":" + std::to_string(data) + "}";
}

std::string Scan(int code, bool pressed) {
  return "{\"type\":\"keyboard\",\"scancode\":" + std::to_string(code) +
         ",\"pressed\":" + (pressed ? "true" : "false") + "}";
}

}  // namespace deskhelp::test
