#pragma once

#include <sys/types.h>

#include <string>

namespace vellano::testing {

// A private X server (Xvfb) for tests that run the real window. It picks a free display
// number itself (-displayfd) and listens on no TCP port. The destructor ends it and
// waits for it.
class XServer {
 public:
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N", or empty when Xvfb did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace vellano::testing
