#include "base/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/config_file.h"

namespace deskhelp {
namespace {

namespace fs = std::filesystem;

// An environment of its own, and a folder for the files.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("settings-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    env_["HOME"] = (dir_ / "home").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Settings::Env Env() const {
    return [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
  }
  std::string System() const { return (dir_ / "etc" / "deskhelp.conf").string(); }
  std::string User() const { return (dir_ / "home/.config/deskhelp/deskhelp.conf").string(); }
  static void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  Settings Load() const { return Settings::Load(Env(), System()); }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SettingsTest, DefaultsAndOverrides) {
  Settings defaults = Load();
  EXPECT_EQ(defaults.signaling_url, "") << "no server unless one is set";
  EXPECT_EQ(defaults.signaling_port, 443);
  EXPECT_EQ(defaults.remote_debugging_port, 0);
  EXPECT_TRUE(defaults.problems.empty());

  env_["DESKHELP_SIGNALING_URL"] = "wss://127.0.0.1";
  env_["DESKHELP_SIGNALING_PORT"] = "8443";
  env_["DESKHELP_REMOTE_DEBUGGING"] = "1";
  Settings set = Load();
  EXPECT_EQ(set.signaling_url, "wss://127.0.0.1");
  EXPECT_EQ(set.signaling_port, 8443);
  EXPECT_EQ(set.remote_debugging_port, 8088);

  for (const char* bad : {"0", "65536", "80x", "-1"}) {
    env_["DESKHELP_SIGNALING_PORT"] = bad;
    EXPECT_EQ(Load().signaling_port, 443) << bad;
  }
  // "1" keeps its fixed port; another number is the port; the rest is off.
  for (auto [value, port] : std::initializer_list<std::pair<const char*, int>>{{"9339", 9339},
                                                                               {"2", 2},
                                                                               {"65535", 65535},
                                                                               {"yes", 0},
                                                                               {"0", 0},
                                                                               {"65536", 0},
                                                                               {"-1", 0},
                                                                               {"+9339", 0},
                                                                               {"9339 ", 0},
                                                                               {"", 0}}) {
    env_["DESKHELP_REMOTE_DEBUGGING"] = value;
    EXPECT_EQ(Load().remote_debugging_port, port) << value;
  }
}

// The system's file, then the user's, then the environment: each later one
// wins for what it sets, and leaves the rest to the earlier ones.
TEST_F(SettingsTest, FilesThenEnvironmentEachOverridingTheOneBefore) {
  struct Case {
    const char* name;
    const char* system;  // nullptr: no file
    const char* user;
    std::map<std::string, std::string> env;
    const char* url;
    int port;
    const char* ca;
  } cases[] = {
      {"nothing", nullptr, nullptr, {}, "", 443, ""},
      {"system only",
       "server = wss://help.example.com\nport = 8443\n",
       nullptr,
       {},
       "wss://help.example.com",
       8443,
       ""},
      {"user over system",
       "server = wss://sys.example.com\nport = 8443\nca_file = /etc/ca.pem\n",
       "server=wss://me.example.com\n",
       {},
       "wss://me.example.com",
       8443,
       "/etc/ca.pem"},
      {"user's port only",
       "server = wss://sys.example.com\n",
       "port = 9443\n",
       {},
       "wss://sys.example.com",
       9443,
       ""},
      {"environment over both",
       "server = wss://sys.example.com\nport = 8443\n",
       "server = wss://me.example.com\nca_file = /home/me/ca.pem\n",
       {{"DESKHELP_SIGNALING_URL", "wss://env.example.com"}, {"SSL_CERT_FILE", "/tmp/ca.pem"}},
       "wss://env.example.com",
       8443,
       "/tmp/ca.pem"},
      {"empty environment values count as unset",
       "server = wss://sys.example.com\n",
       nullptr,
       {{"DESKHELP_SIGNALING_URL", ""}, {"DESKHELP_SIGNALING_PORT", ""}},
       "wss://sys.example.com",
       443,
       ""},
      {"the user unsets the system's server",
       "server = wss://sys.example.com\n",
       "server =\n",
       {},
       "",
       443,
       ""},
      {"a bad value keeps what came before",
       "server = wss://sys.example.com\nport = 8443\n",
       "server = ftp://me.example.com\nport = 99999\nca_file = ca.pem\n",
       {},
       "wss://sys.example.com",
       8443,
       ""},
      {"the last line for a key wins",
       "server = wss://a.example.com\nserver = wss://b.example.com\n",
       nullptr,
       {},
       "wss://b.example.com",
       443,
       ""},
      {"https and quotes",
       "server = \"https://help.example.com\"\n",
       nullptr,
       {},
       "https://help.example.com",
       443,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "etc");
    fs::remove_all(dir_ / "home/.config");
    for (const char* name : {"DESKHELP_SIGNALING_URL", "DESKHELP_SIGNALING_PORT", "SSL_CERT_FILE"})
      env_.erase(name);
    if (c.system) Write(System(), c.system);
    if (c.user) Write(User(), c.user);
    for (const auto& [name, value] : c.env) env_[name] = value;
    Settings settings = Load();
    EXPECT_EQ(settings.signaling_url, c.url);
    EXPECT_EQ(settings.signaling_port, c.port);
    EXPECT_EQ(settings.ca_file, c.ca);
    EXPECT_EQ(settings.system_config_file, System());
    EXPECT_EQ(settings.user_config_file, User());
  }
  // The bad values were each named.
  fs::remove_all(dir_ / "home/.config");
  Write(User(), "server = ftp://me.example.com\nport = 99999\nca_file = ca.pem\nsever = x\n");
  Settings settings = Load();
  ASSERT_EQ(settings.problems.size(), 4u);
  EXPECT_NE(settings.problems[0].find("unknown setting \"sever\""), std::string::npos)
      << settings.problems[0];
  EXPECT_NE(settings.problems[1].find("ftp://me.example.com"), std::string::npos);
  EXPECT_NE(settings.problems[2].find("99999"), std::string::npos);
  EXPECT_NE(settings.problems[3].find("not an absolute path"), std::string::npos);
}

// What "server =" takes: a host alone, since "port =" gives the port and
// a path would be cut off when the port is added.
TEST_F(SettingsTest, AServerIsASchemeAndAHostAlone) {
  struct Case {
    const char* value;
    const char* url;      // "": skipped
    const char* problem;  // in the problem named, when skipped
  } cases[] = {
      {"wss://help.example.com", "wss://help.example.com", ""},
      {"wss://help.example.com/", "wss://help.example.com", ""},
      {"https://10.0.0.5", "https://10.0.0.5", ""},
      {"wss://[::1]", "wss://[::1]", ""},
      {"wss://[fe80::1]/", "wss://[fe80::1]", ""},
      {"wss://help.example.com:8443", "", "names a port"},
      {"wss://help.example.com/signaling", "", "is not wss://HOST"},
      {"wss://help.example.com//", "", "is not wss://HOST"},
      {"wss://user@help.example.com", "", "is not wss://HOST"},
      {"wss://help.example.com?x=1", "", "is not wss://HOST"},
      {"wss://", "", "is not wss://HOST"},
      {"wss:///x", "", "is not wss://HOST"},
      {"wss://:8443", "", "is not wss://HOST"},
      {"wss://[::1]:8443", "", "is not wss://HOST"},
      {"wss://[]", "", "is not wss://HOST"},
      {"ws://help.example.com", "", "is not wss://HOST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(dir_ / "home/.config");
    env_.erase("DESKHELP_SIGNALING_URL");
    Write(User(), std::string("server = ") + c.value + "\n");
    Settings settings = Load();
    EXPECT_EQ(settings.signaling_url, c.url);
    if (*c.problem) {
      ASSERT_EQ(settings.problems.size(), 1u);
      EXPECT_NE(settings.problems[0].find(c.problem), std::string::npos) << settings.problems[0];
    } else {
      EXPECT_TRUE(settings.problems.empty());
    }
  }
}

TEST_F(SettingsTest, TheUsersFileFollowsXdgConfigHome) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    std::string file;
  } cases[] = {
      {nullptr, "/home/sam", "/home/sam/.config/deskhelp/deskhelp.conf"},
      {"/srv/conf", "/home/sam", "/srv/conf/deskhelp/deskhelp.conf"},
      {"", "/home/sam", "/home/sam/.config/deskhelp/deskhelp.conf"},
      // A relative XDG_CONFIG_HOME is ignored, as the XDG rules say.
      {"conf", "/home/sam", "/home/sam/.config/deskhelp/deskhelp.conf"},
      {"/srv/conf", nullptr, "/srv/conf/deskhelp/deskhelp.conf"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    env_.clear();
    if (c.xdg) env_["XDG_CONFIG_HOME"] = c.xdg;
    if (c.home) env_["HOME"] = c.home;
    EXPECT_EQ(UserConfigFile(Env()), c.file)
        << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  // And it is read from there.
  env_.clear();
  env_["XDG_CONFIG_HOME"] = (dir_ / "xdg").string();
  env_["HOME"] = (dir_ / "home").string();
  Write(User(), "server = wss://home.example.com\n");
  Write((dir_ / "xdg/deskhelp/deskhelp.conf").string(), "server = wss://xdg.example.com\n");
  EXPECT_EQ(Load().signaling_url, "wss://xdg.example.com");
}

TEST_F(SettingsTest, NoServerHintIsShortAndNamesBothFiles) {
  const Settings settings = Load();
  EXPECT_EQ(NoServerHint(settings, env_["HOME"]),
            "Set server = wss://HOST in " + System() +
                " for everyone, or in ~/.config/deskhelp/deskhelp.conf for you.");
  EXPECT_EQ(
      NoServerHint(settings, "/elsewhere"),
      "Set server = wss://HOST in " + System() + " for everyone, or in " + User() + " for you.");
}

TEST_F(SettingsTest, NoServerMessageSaysWhereToSetOne) {
  const std::string message = NoServerMessage(Load());
  EXPECT_NE(message.find("No signaling server is set"), std::string::npos) << message;
  EXPECT_NE(message.find(System()), std::string::npos) << message;
  EXPECT_NE(message.find(User()), std::string::npos) << message;
  EXPECT_NE(message.find("server = wss://"), std::string::npos) << message;
  EXPECT_NE(message.find("DESKHELP_SIGNALING_URL"), std::string::npos) << message;
}

// ---- the file's lines -------------------------------------------------------------

constexpr std::string_view kKeys[] = {"server", "port"};

TEST(ConfigFileTest, EachLineIsAKeyAndAValueOrIsSkippedWithAProblem) {
  using Values = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    Values values;
    std::vector<std::string> problems;
  } cases[] = {
      {"", {}, {}},
      {"# a comment\n\n   \t\n  # indented comment\n", {}, {}},
      {"server=wss://a", {{"server", "wss://a"}}, {}},
      {"  server \t=  wss://a  \r\nport=1\n", {{"server", "wss://a"}, {"port", "1"}}, {}},
      {"server = \"wss://a b\"\n", {{"server", "wss://a b"}}, {}},
      {"server = \"\n", {{"server", "\""}}, {}},
      {"server =\n", {{"server", ""}}, {}},
      {"server = a=b\n", {{"server", "a=b"}}, {}},
      {"server wss://a\n", {}, {"f:1: not of the form key = value; skipped"}},
      {"\nSERVER = x\n", {}, {"f:2: unknown setting \"SERVER\"; skipped"}},
      {"= x\n", {}, {"f:1: unknown setting \"\"; skipped"}},
      {"port = 1\x1b[2J\n", {}, {"f:1: port: a control character in the value; skipped"}},
      {"server = x # not a comment\n", {{"server", "x # not a comment"}}, {}},
      {"bogus\nport = 2\n", {{"port", "2"}}, {"f:1: not of the form key = value; skipped"}},
  };
  for (const Case& c : cases) {
    ConfigFile file = ParseConfigText(c.text, "f", kKeys);
    EXPECT_TRUE(file.found);
    EXPECT_EQ(file.values, c.values) << c.text;
    EXPECT_EQ(file.problems, c.problems) << c.text;
  }
}

TEST(ConfigFileTest, WhatCannotBeReadIsNamed) {
  const fs::path dir = fs::path(::testing::TempDir()) / ("config-file-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  std::ofstream(dir / "big") << std::string(70 * 1024, '#');
  std::ofstream(dir / "ok") << "port = 7\n";
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  ConfigFile missing = ReadConfigFile((dir / "missing").string(), kKeys);
  EXPECT_FALSE(missing.found);
  EXPECT_TRUE(missing.problems.empty());
  EXPECT_FALSE(ReadConfigFile((dir / "ok/under-a-file").string(), kKeys).found);
  for (const char* name : {"folder", "fifo", "big"}) {
    ConfigFile file = ReadConfigFile((dir / name).string(), kKeys);
    EXPECT_TRUE(file.found) << name;
    EXPECT_TRUE(file.values.empty()) << name;
    ASSERT_EQ(file.problems.size(), 1u) << name;
    EXPECT_EQ(file.problems[0].rfind((dir / name).string() + ": ", 0), 0u) << file.problems[0];
  }
  ConfigFile ok = ReadConfigFile((dir / "ok").string(), kKeys);
  EXPECT_EQ(ok.values, (std::vector<std::pair<std::string, std::string>>{{"port", "7"}}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace deskhelp
