// "Send text" under load: the RemoteControl with the real injector on a
// private Xvfb gets the data channel's `unicodeKey` messages as the console
// sends them (one per UTF-16 code unit), and a real X text client in a
// process of its own prints each line it was typed: a Tk text widget (which
// translates keys as it reads them and takes a new keymap later), and a
// Chromium text area (the browser a supporter's person most likely types
// into). Busy loops
// run on every core meanwhile, so that the client reads its events late, as
// a busy application does. Every line must arrive exactly.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/input_injector.h"
#include "desktop/screen_size.h"
#include "rtc/thread.h"
#include "session/remote_control.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "testing/x_client.h"
#include "testing/x_server.h"

namespace deskhelp {
namespace {

using namespace std::chrono_literals;

// 200 characters: ASCII, accented Latin, Cyrillic, CJK and emoji (beyond
// U+FFFF, two code units each), far more distinct characters outside the
// US layout than there are spare keycodes.
const std::u32string kLine =
    U"The quick brown fox jumps over the lazy dog 0123456789 !@#$%^&*()-_=+:'\",.<>/?\\|`~ "
    U"Ça été déjà vu: naïve façade, Œuvre, ñandú, Ærø, ßüöä "
    U"Съешь же ещё этих мягких булок "
    U"中文字符测试，日本語のテキスト。한국어 "
    U"😀😃🎉🚀🌍👍🔥💡🐍🍕🎵✨";

std::string Utf8(const std::u32string& text) {
  std::string out;
  for (const char32_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The messages the console's "Type text" sends for `text`.
std::vector<std::string> UnicodeMessages(const std::u32string& text) {
  std::vector<std::string> out;
  auto unit = [&](uint32_t u) {
    out.push_back("{\"type\":\"keyboard\",\"unicodeKey\":" + std::to_string(u) + "}");
  };
  for (const char32_t c : text) {
    if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

// A Tk text widget with the focus; on Return it prints what it holds and
// empties itself.
constexpr char kTkClient[] = R"(
fconfigure stdout -encoding utf-8 -translation lf
wm geometry . 1000x200+0+0
text .t -width 120 -height 8
pack .t -fill both -expand 1
bind .t <Return> {puts "LINE [.t get 1.0 end-1c]"; flush stdout; .t delete 1.0 end; break}
update
focus -force .t
after 300 {puts READY; flush stdout}
)";

// The same as a page: a text area that logs its line on Enter (Chromium
// writes console messages to stderr).
constexpr char kChromiumPage[] = R"(<!doctype html><meta charset="utf-8">
<textarea id="t" rows="8" cols="100"></textarea>
<script>
const t = document.getElementById('t');
t.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  console.log('LINE ' + t.value);
  t.value = '';
});
window.addEventListener('load', () => { t.focus(); console.log('READY'); });
</script>
)";

// A text client: its lines as printed ("READY", then "LINE ..." for each
// line typed), whatever else its output holds.
class TextClient {
 public:
  virtual ~TextClient() = default;
  virtual bool Start(const std::string& display, const std::string& dir) = 0;
  std::optional<std::string> NextLine(std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::optional<std::string> line = process_.ReadLine(std::max(left, 1ms));
      if (!line) return std::nullopt;
      if (std::optional<std::string> text = Text(*line)) return text;
    }
    return std::nullopt;
  }

 protected:
  // The client's own line out of an output line; null for other output.
  virtual std::optional<std::string> Text(const std::string& line) = 0;
  test::ChildProcess process_;
};

class TkClient : public TextClient {
 public:
  bool Start(const std::string& display, const std::string& dir) override {
    const std::string script = dir + "/text_client.tcl";
    std::ofstream(script) << kTkClient;
    test::ChildOptions options;
    options.env = {"DISPLAY=" + display, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    return process_.Start({"wish", script}, options);
  }

 private:
  std::optional<std::string> Text(const std::string& line) override { return line; }
};

class ChromiumClient : public TextClient {
 public:
  ~ChromiumClient() override { process_.KillGroup(); }
  bool Start(const std::string& display, const std::string& dir) override {
    const std::string page = dir + "/text_client.html";
    std::ofstream(page) << kChromiumPage;
    test::ChildOptions options;
    options.env = {"DISPLAY=" + display, "LANG=C.UTF-8"};
    options.own_group = true;  // the browser's own processes end with it
    return process_.Start(
        {"sh", "-c", "exec \"$0\" \"$@\" 2>&1", "/usr/lib/chromium/chromium", "--no-sandbox",
         "--user-data-dir=" + dir + "/profile", "--enable-logging=stderr", "--v=0",
         "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--ozone-platform=x11",
         "--password-store=basic", "--window-position=0,0", "--window-size=1000,300",
         "--app=file://" + page},
        options);
  }

 private:
  // [pid:tid:time:INFO:CONSOLE:7] "LINE ...", source: file:///... (7)
  std::optional<std::string> Text(const std::string& line) override {
    const size_t open = line.find(":CONSOLE");
    const size_t start = line.find("] \"", open);
    const size_t end = line.rfind("\", source: ");
    if (open == std::string::npos || start == std::string::npos || end == std::string::npos ||
        end < start + 3) {
      return std::nullopt;
    }
    return line.substr(start + 3, end - start - 3);
  }
};

// Busy loops, one per core, ended with the object.
class Load {
 public:
  Load() {
    // The cores this process may run on (a CPU set or container can give
    // fewer than the machine has).
    cpu_set_t set;
    CPU_ZERO(&set);
    const unsigned cores = sched_getaffinity(0, sizeof set, &set) == 0
                               ? std::max(1, CPU_COUNT(&set))
                               : std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// 100 sends of the line into `client` while every core is busy; every line
// must arrive exactly.
void TypeHundredLinesUnderLoad(TextClient& client) {
  auto xvfb = test::Xvfb::Start(1280, 720);
  ASSERT_TRUE(xvfb);
  ASSERT_TRUE(test::SetKeyboardLayout(xvfb->display(), "us"));
  test::TempDir dir;
  ASSERT_TRUE(client.Start(xvfb->display(), dir.path()));
  ASSERT_EQ(client.NextLine(60s), "READY");

  RemoteControl::Desktop desktop;
  const std::string display = xvfb->display();
  desktop.make_injector = [display](std::string* error) {
    return desktop::InputInjector::Create(display, error);
  };
  desktop.make_screen = [display](std::string* error) {
    return desktop::PrimaryScreen::Create(display, error);
  };
  RemoteControl control(std::move(desktop));
  rtcengine::Thread engine("rtc-signaling");
  engine.Start();
  engine.Invoke([&] { control.BeginSession(); });

  std::vector<std::string> messages = UnicodeMessages(kLine);
  messages.push_back("{\"type\":\"keyboard\",\"unicodeKey\":13}");
  ASSERT_EQ(kLine.size(), 200u);
  const std::string want = "LINE " + Utf8(kLine);
  constexpr int kSends = 100;
  {
    Load load;
    ASSERT_GT(load.size(), 0u);
    // The sends follow each other as fast as the host takes them.
    std::thread sender([&] {
      for (int i = 0; i < kSends; ++i) {
        engine.Invoke([&] {
          for (const std::string& m : messages) control.OnMessage(rtcengine::DataBuffer(m));
        });
      }
    });
    int wrong = 0, got = 0;
    for (; got < kSends; ++got) {
      const std::optional<std::string> line = client.NextLine(60s);
      if (!line) break;
      if (*line != want) {
        ++wrong;
        if (wrong <= 3) ADD_FAILURE() << "send " << got << " arrived as\n" << *line;
      }
    }
    sender.join();
    EXPECT_EQ(got, kSends) << "lines that arrived";
    EXPECT_EQ(wrong, 0) << "lines that arrived wrong, of " << got;
  }
  engine.Invoke([&] { control.EndSession(); });
  engine.Stop();
}

TEST(TypingLoadTest, HundredMixedLinesArriveExactlyInATkTextOnALoadedMachine) {
  TkClient client;
  TypeHundredLinesUnderLoad(client);
}

TEST(TypingLoadTest, HundredMixedLinesArriveExactlyInAChromiumTextAreaOnALoadedMachine) {
  ChromiumClient client;
  TypeHundredLinesUnderLoad(client);
}

}  // namespace
}  // namespace deskhelp
