// The test supporter: tools/supporter/driver.js in a child process, which
// runs the supporter page in Chromium, spoken to in JSON lines.
#pragma once

#include <unistd.h>

#include <string>

#include "rtc/tests/node_process.h"

namespace deskhelp::rtcengine::testing {

class SupporterProcess : public NodeProcess {
 public:
  explicit SupporterProcess(EventHandler on_event)
      : NodeProcess(std::string(DESKHELP_SOURCE_DIR) + "/tools/supporter/driver.js", {},
                    std::move(on_event),
                    "/tmp/deskhelp-supporter-" + std::to_string(getpid()) + ".log") {}
};

}  // namespace deskhelp::rtcengine::testing
