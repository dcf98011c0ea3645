#include "runtime/devtools_pipe.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/utf8.h"
#include "testing/wait.h"

namespace deskhelp::runtime {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::WaitUntil;

// Chromium's end of a DevToolsPipe, driven by the test. One socket pair
// carries both directions, so that shutdown() can free a thread stuck in a
// write on either side when a test fails.
class FakeChromium {
 public:
  FakeChromium() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      theirs_ = fds[1];
      pipe_ = std::make_unique<DevToolsPipe>(fds[0], dup(fds[0]));
    }
  }
  // Chromium goes first: the pipe's reader ends when it sees that.
  ~FakeChromium() {
    if (theirs_ >= 0) close(theirs_);
    pipe_.reset();
  }

  DevToolsPipe& pipe() { return *pipe_; }

  // The next message written to Chromium as raw text; nullopt at the end.
  std::optional<std::string> ReadRaw() {
    for (;;) {
      size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        std::string text = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return text;
      }
      char chunk[65536];
      ssize_t n = read(theirs_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  // The next command; a null value when it is not a JSON object (a write
  // torn by another), nullopt at the end.
  std::optional<Json::Value> ReadCommand() {
    auto text = ReadRaw();
    if (!text) return std::nullopt;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(text->data(), text->data() + text->size(), &value, nullptr) ||
        !value.isObject())
      return Json::Value();
    return value;
  }

  bool Write(const Json::Value& message) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::string text = Json::writeString(builder, message);
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
      ssize_t n = send(theirs_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Reply(const Json::Value& command, const Json::Value& result) {
    Json::Value reply;
    reply["id"] = command["id"];
    reply["result"] = result;
    return Write(reply);
  }

  // Bytes written to Chromium and not read yet.
  int Unread() const {
    int count = 0;
    return ioctl(theirs_, FIONREAD, &count) == 0 ? count : -1;
  }
  // Frees every thread blocked on either side.
  void Break() { shutdown(theirs_, SHUT_RDWR); }
  // Chromium has gone.
  void Close() {
    close(theirs_);
    theirs_ = -1;
  }

 private:
  int theirs_ = -1;
  std::unique_ptr<DevToolsPipe> pipe_;
  std::string buffer_;
};

// Chromium writes events for as long as it wants and reads its commands
// only in between. If the reader thread waited for a lock held across a
// write, a large command blocked on a full pipe would stop the reader, and
// Chromium, blocked on writing its events, would never read again.
TEST(DevToolsPipeTest, ReaderKeepsReadingWhileALargeWriteWaitsForChromium) {
  FakeChromium chromium;
  DevToolsPipe* pipe = &chromium.pipe();
  constexpr int kEvents = 64;
  const std::string event_payload(128 * 1024, 'e');  // 8 MB of events
  std::atomic<int> events{0};
  pipe->Start([&](const Json::Value&) { ++events; }, nullptr);

  std::promise<void> first_reply;
  ASSERT_TRUE(pipe->Send("Test.first", Json::Value(), "", [&](bool ok, const Json::Value&) {
    EXPECT_TRUE(ok);
    first_reply.set_value();
  }));
  std::atomic<bool> large_written{false};
  std::thread chromium_thread([&] {
    auto first = chromium.ReadCommand();
    ASSERT_TRUE(first && (*first)["method"] == "Test.first");
    // Wait until the large command is half-way through its write: the
    // socket holds more of it than any small message.
    ASSERT_TRUE(WaitUntil([&] { return chromium.Unread() > 64 * 1024; }, seconds(30)));
    ASSERT_TRUE(chromium.Reply(*first, Json::Value(Json::objectValue)));
    Json::Value event;
    event["method"] = "Test.event";
    event["params"]["data"] = event_payload;
    for (int i = 0; i < kEvents; ++i)
      if (!chromium.Write(event)) return;
    auto large = chromium.ReadCommand();
    if (!large) return;
    EXPECT_EQ((*large)["params"]["data"].asString().size(), 8u * 1024 * 1024);
    Json::Value result;
    result["size"] = static_cast<Json::UInt64>((*large)["params"]["data"].asString().size());
    chromium.Reply(*large, result);
  });

  std::promise<Json::Value> large_reply;
  auto large_future = large_reply.get_future();
  std::thread sender([&] {
    Json::Value params;
    params["data"] = std::string(8 * 1024 * 1024, 'x');
    large_written = pipe->Send("Test.large", params, "", [&](bool ok, const Json::Value& result) {
      large_reply.set_value(ok ? result : Json::Value());
    });
  });

  bool answered = large_future.wait_for(seconds(60)) == std::future_status::ready;
  if (!answered) chromium.Break();  // the deadlock: free every thread
  sender.join();
  chromium_thread.join();
  ASSERT_TRUE(answered) << "the large command got no answer (" << events.load() << " events read)";
  EXPECT_TRUE(large_written);
  EXPECT_EQ(large_future.get()["size"].asUInt64(), 8u * 1024 * 1024);
  EXPECT_EQ(first_reply.get_future().wait_for(seconds(0)), std::future_status::ready);
  EXPECT_EQ(events.load(), kEvents);
}

// Messages of many threads, some far larger than the pipe's buffer: each
// arrives whole, each thread's in the order sent, and every reply reaches
// its own sender.
TEST(DevToolsPipeTest, ConcurrentSendsArriveWholeAndInOrderPerThread) {
  FakeChromium chromium;
  DevToolsPipe* pipe = &chromium.pipe();
  pipe->Start(nullptr, nullptr);
  constexpr int kThreads = 4;
  constexpr int kSends = 40;

  std::map<int, std::vector<int>> arrived;  // thread -> sequence numbers
  int torn = 0;
  std::thread chromium_thread([&] {
    for (int i = 0; i < kThreads * kSends; ++i) {
      auto read = chromium.ReadCommand();
      if (!read) return;
      const Json::Value& command = *read;
      const Json::Value& params = command["params"];
      int thread = params["thread"].asInt();
      std::string data = params["data"].asString();
      if (command.isNull() || data.empty() ||
          data.find_first_not_of(static_cast<char>('a' + thread)) != std::string::npos) {
        ++torn;
        continue;
      }
      arrived[thread].push_back(params["seq"].asInt());
      Json::Value result;
      result["thread"] = thread;
      result["seq"] = params["seq"];
      chromium.Reply(command, result);
    }
  });

  std::atomic<int> wrong_replies{0};
  std::atomic<int> replies{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int seq = 0; seq < kSends; ++seq) {
        Json::Value params;
        params["thread"] = t;
        params["seq"] = seq;
        params["data"] = std::string(seq % 5 == 0 ? 300 * 1024 : 100, static_cast<char>('a' + t));
        bool sent =
            pipe->Send("Test.order", params, "", [&, t, seq](bool ok, const Json::Value& result) {
              if (!ok || result["thread"] != t || result["seq"] != seq) ++wrong_replies;
              ++replies;
            });
        if (!sent) ++wrong_replies;
      }
    });
  }
  for (auto& sender : senders) sender.join();
  chromium_thread.join();
  EXPECT_TRUE(WaitUntil([&] { return replies == kThreads * kSends; }, seconds(30)));

  EXPECT_EQ(torn, 0);
  EXPECT_EQ(wrong_replies.load(), 0);
  std::vector<int> expected(kSends);
  for (int i = 0; i < kSends; ++i) expected[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(arrived[t], expected) << "thread " << t;
}

// Chromium may end at any moment: writes then fail, the process goes on
// even with SIGPIPE at its default action, and replies still owed fail.
TEST(DevToolsPipeTest, SendsFailWithoutSigpipeOnceChromiumHasGone) {
  struct sigaction previous;
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &default_action, &previous);

  FakeChromium chromium;
  DevToolsPipe* pipe = &chromium.pipe();
  // Owed when Chromium goes: fails with a null error.
  std::promise<std::pair<bool, Json::Value>> owed;
  ASSERT_TRUE(pipe->Send("Test.owed", Json::Value(), "", [&](bool ok, const Json::Value& error) {
    owed.set_value({ok, error});
  }));
  ASSERT_TRUE(chromium.ReadCommand());
  chromium.Close();

  // The reader has not seen the end yet (it is not started): the writes
  // themselves fail, small or larger than the socket's buffer.
  bool called = false;
  for (size_t size : {size_t(10), size_t(1024 * 1024)}) {
    Json::Value params;
    params["data"] = std::string(size, 'x');
    EXPECT_FALSE(pipe->Send("Test.gone", params, "", [&](bool, const Json::Value&) {
      called = true;
    })) << size;
  }

  std::promise<void> closed;
  pipe->Start(nullptr, [&] { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(seconds(10)), std::future_status::ready);
  auto owed_future = owed.get_future();
  ASSERT_EQ(owed_future.wait_for(seconds(0)), std::future_status::ready);
  auto [ok, error] = owed_future.get();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(error.isNull());
  // Once closed, nothing is written at all.
  EXPECT_FALSE(
      pipe->Send("Test.gone", Json::Value(), "", [&](bool, const Json::Value&) { called = true; }));
  EXPECT_FALSE(pipe->Call("Test.gone", Json::Value(), "", milliseconds(100)));
  EXPECT_FALSE(called);

  sigaction(SIGPIPE, &previous, nullptr);
}

// What Chromium gets is valid UTF-8 with U+FFFD in place of each bad
// sequence of a string, and nothing around it lost.
TEST(DevToolsPipeTest, InvalidUtf8GoesOutReplaced) {
  FakeChromium chromium;
  DevToolsPipe* pipe = &chromium.pipe();
  const std::string bad = "a\xED\xA0\x80z \xC3\" \xFF\xE2\x82";
  Json::Value params;
  params["text"] = bad;
  params["list"].append(bad);
  ASSERT_TRUE(pipe->Send("Test.utf8", params, "session\xC3", nullptr));
  auto raw = chromium.ReadRaw();
  ASSERT_TRUE(raw);
  EXPECT_TRUE(IsValidUtf8(*raw)) << *raw;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value command;
  ASSERT_TRUE(reader->parse(raw->data(), raw->data() + raw->size(), &command, nullptr)) << *raw;
  const std::string fixed = "a\uFFFD\uFFFD\uFFFDz \uFFFD\" \uFFFD\uFFFD";
  EXPECT_EQ(command["params"]["text"].asString(), fixed);
  EXPECT_EQ(command["params"]["list"][0].asString(), fixed);
  EXPECT_EQ(command["sessionId"].asString(), "session\uFFFD");
}

// One U+FFFD per maximal subpart, as the Unicode standard recommends and
// TextDecoder does; well-formed text stays as it is.
TEST(Utf8Test, EachBadSequenceBecomesOneReplacementCharacter) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF"},
      {"a\xFFz", "a\uFFFDz"},
      {"a\x80z", "a\uFFFDz"},                      // lone continuation byte
      {"a\xC3z", "a\uFFFDz"},                      // truncated, next byte kept
      {"a\xC3", "a\uFFFD"},                        // truncated at the end
      {"a\xE2\x82", "a\uFFFD"},                    // one subpart of two bytes
      {"\xF0\x9F\x98!", "\uFFFD!"},                // three bytes of four
      {"a\xED\xA0\x80z", "a\uFFFD\uFFFD\uFFFDz"},  // CESU-8 surrogate
      {"\xED\xA0\xBD\xED\xB8\x80", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // CESU-8 pair
      {"\xC0\x80", "\uFFFD\uFFFD"},                                          // overlong NUL
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},                                // overlong
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},                      // above U+10FFFF
      {"\xF5\xBF", "\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in), c.out) << c.in;
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out) << c.in;
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in))) << c.in;
  }
}

}  // namespace
}  // namespace deskhelp::runtime
