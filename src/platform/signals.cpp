/*
 * Turns SIGINT, SIGTERM and SIGHUP into ordinary function calls. The handler sends the signal
 * number as one byte through a pipe, and a detached thread blocks on the other end and passes each
 * byte to the callback. The write end lives at file level because a plain handler receives nothing
 * but the signal number.
 */
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "support/error.h"

namespace vellano::platform::signals {

namespace {

int g_write_fd = -1;

extern "C" void on_exit_signal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  // The interrupted code may be about to read errno, so a failing write must not leave its own
  // value there.
  if (g_write_fd >= 0) {
    ssize_t n = ::write(g_write_fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

void watch_exit_signals(std::function<void(int signo)> on_signal) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw support::Error(std::string("Sinyal kanalı açılamadı: ") + std::strerror(errno));
  }
  // A full pipe must never block the handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Set before sigaction, so the first signal already finds a pipe.
  g_write_fd = fds[1];
  int read_fd = fds[0];

  struct sigaction sa {};
  sa.sa_handler = on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signo, &sa, nullptr) != 0) {
      throw support::Error(std::string("Sinyal işleyicisi kurulamadı: ") + std::strerror(errno));
    }
  }
  try {
    // Left detached: it reads the signal pipe until the process ends, the exit's joins included.
    std::thread([read_fd, cb = std::move(on_signal)] {
      for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(read_fd, &b, 1);
        if (n == 1) {
          cb(static_cast<int>(b));
        } else if (n < 0 && errno == EINTR) {
          // An interrupted read has consumed nothing, so it is simply repeated.
          continue;
        } else {
          return;
        }
      }
    }).detach();
  } catch (const std::exception& e) {
    throw support::Error(std::string("Sinyal izleyicisi başlatılamadı: ") + e.what());
  }
}

}  // namespace vellano::platform::signals
