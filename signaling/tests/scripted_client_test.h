// A PeerConnectionClient against a scripted Socket.IO server over TLS, with
// a CA trusted for the process and the log going to a file the tests read.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/logging.h"
#include "signaling/peer_connection_client.h"
#include "signaling/tests/recording_observer.h"
#include "sio/tests/testing/scripted_server.h"
#include "testing/signaling_server.h"
#include "testing/temp_dir.h"

namespace deskhelp::test {

// Gives each test a fresh scripted server and client, with a recording observer registered before
// the test connects. The certificates, the directory and the log file are made once and shared by
// the suite. A test calls Connect, accepts the connection into the session and then plays the
// server through it, so the session is null until that has been done.
class ScriptedClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    certs_ = MakeCerts(dir_->path());
    TrustCa(certs_.ca);
    log_file_ = dir_->path() + "/host.log";
    log::SetFileSink(log_file_);
  }
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
    ASSERT_FALSE(certs_.cert.empty()) << "make-certs failed";
    server_ = std::make_unique<ScriptedServer>(certs_.cert, certs_.key);
    client_ = std::make_unique<PeerConnectionClient>();
    client_->RegisterObserver(&observer_);
  }
  void TearDown() override {
    // The client goes first, while its observer and the server still exist.
    client_.reset();
    session_.reset();
    server_.reset();
  }

  void ExpectText(const std::string& expected) {
    std::optional<std::string> text = session_->NextText(std::chrono::seconds(3));
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(text) << "nothing received, expected " << expected;
    EXPECT_EQ(*text, expected);
  }

  static inline TempDir* dir_ = nullptr;
  static inline Certs certs_;
  static inline std::string log_file_;
  std::unique_ptr<ScriptedServer> server_;
  std::shared_ptr<ScriptedServer::Session> session_;
  RecordingObserver observer_;
  std::unique_ptr<PeerConnectionClient> client_;
};

}  // namespace deskhelp::test
