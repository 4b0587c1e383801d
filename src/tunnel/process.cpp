/*
 * Starts programs with fork and execve, probes them for a limited time and collects their exit
 * status. spawn_process hands its caller the pid and the pipes' read ends, which the caller must
 * close and wait for. probe_program does all of that within one call, while kill_and_reap deals
 * with the pid alone. The calls share no state, though each spawn reads the process environment
 * afresh.
 */
#include "tunnel/process.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "support/error.h"

extern char** environ;

namespace vellano::tunnel {

namespace {

// The "=" must follow the name directly: "TUNNEL_TOKEN=x" matches, "TUNNEL_TOKEN_FILE=x" does not.
bool stripped_name(std::string_view entry) {
  for (std::string_view name : {"TUNNEL_TOKEN", "NGROK_AUTHTOKEN"}) {
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') return true;
  }
  return false;
}

std::string sys_text(int err) { return std::strerror(err); }

// Leaves -1 behind, so closing twice, or closing a descriptor that was never opened, does nothing.
// The cleanup paths below rely on this.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (stripped_name(entry)) continue;
    bool replaced = false;
    for (const auto& [name, value] : extra) {
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        replaced = true;
      }
    }
    // An overridden entry is dropped rather than followed by a second one, since a lookup in the
    // child would normally find the first.
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) out.push_back(name + "=" + value);
  return out;
}

Spawned spawn_process(const SpawnSpec& spec) {
  std::vector<std::string> argv_s;
  argv_s.push_back(spec.program);
  for (const auto& a : spec.args) argv_s.push_back(a);
  std::vector<char*> argv;
  // These pointers reach into argv_s, which must not grow or change from here until execve.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = child_environment(spec.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_p[2] = {-1, -1}, err_p[2] = {-1, -1}, exec_p[2] = {-1, -1};
  int devnull = -1;
  auto cleanup = [&] {
    for (int* p : {out_p, err_p, exec_p}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(devnull);
  };
  if (spec.capture_output) {
    if (::pipe2(out_p, O_CLOEXEC) != 0 || ::pipe2(err_p, O_CLOEXEC) != 0) {
      // Saved first, because the closes in cleanup may overwrite errno.
      int err = errno;
      cleanup();
      throw support::Error(sys_text(err));
    }
  } else {
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull < 0) {
      int err = errno;
      cleanup();
      throw support::Error(sys_text(err));
    }
  }
  // Carries the child's errno if execve fails. A successful execve closes the write end instead,
  // and the parent then reads end of file.
  if (::pipe2(exec_p, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    throw support::Error(sys_text(err));
  }
  const pid_t parent = ::getpid();
  const int child_out = spec.capture_output ? out_p[1] : devnull;
  const int child_err = spec.capture_output ? err_p[1] : devnull;
  const int report_fd = exec_p[1];
  const char* path = argv_s[0].c_str();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    cleanup();
    throw support::Error(sys_text(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    for (int sig = 1; sig < NSIG; ++sig) {
      // These two cannot be changed. The others are reset because an ignored signal would stay
      // ignored across execve.
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that ended before prctl took effect would never trigger the death signal; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) {
      int err = errno;
      (void)!::write(report_fd, &err, sizeof err);
      ::_exit(127);
    }
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv.data(), envp.data());
    int err = errno;
    (void)!::write(report_fd, &err, sizeof err);
    ::_exit(127);
  }
  // The parent must drop its write ends, or the read below and later reads of the output would
  // never see end of file.
  close_fd(out_p[1]);
  close_fd(err_p[1]);
  close_fd(exec_p[1]);
  close_fd(devnull);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(exec_p[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(exec_p[0]);
  // Bytes arrive only from a child that is about to call _exit, so this blocking wait is short.
  if (n > 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    close_fd(out_p[0]);
    close_fd(err_p[0]);
    throw support::Error(sys_text(child_errno));
  }
  Spawned s;
  s.pid = pid;
  s.out_fd = out_p[0];
  s.err_fd = err_p[0];
  return s;
}

// Reading and waiting share one deadline: with a 5000 ms limit and output that ends after 1200 ms,
// 3800 ms remain for the exit.
ProbeResult probe_program(const std::string& program, const std::string& arg, std::chrono::milliseconds limit,
                          bool read_output) {
  ProbeResult r;
  Spawned s;
  try {
    SpawnSpec spec;
    spec.program = program;
    spec.args = {arg};
    spec.capture_output = true;
    s = spawn_process(spec);
  } catch (const std::exception&) {
    return r;
  }
  close_fd(s.err_fd);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto left_ms = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Kept at zero or above, since poll takes a negative timeout as "wait forever".
    return static_cast<int>(std::max<long long>(0, d.count()));
  };
  // Read standard output to its end (or the deadline), then wait for the exit.
  char buf[4096];
  while (s.out_fd >= 0) {
    int ms = left_ms();
    if (ms == 0) break;
    pollfd p{s.out_fd, POLLIN, 0};
    int pr = ::poll(&p, 1, std::min(ms, 100));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    ssize_t n = ::read(s.out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_fd(s.out_fd);
      break;
    }
    // Output past the cap is still read, so that a full pipe does not block the child. The size is
    // tested before appending, so the text can reach 1048575 + 4096 bytes.
    if (read_output && r.output.size() < (1u << 20)) r.output.append(buf, static_cast<std::size_t>(n));
  }
  close_fd(s.out_fd);
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(s.pid, &st, WNOHANG);
    if (w == s.pid) {
      // A child ended by a signal has no exit status and counts as failed.
      r.exited_ok = WIFEXITED(st) && WEXITSTATUS(st) == 0;
      return r;
    }
    if (w < 0 && errno != EINTR) return r;
    if (left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left_ms(), 20)));
  }
  ::kill(s.pid, SIGKILL);
  int st = 0;
  while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exited_ok = false;
  return r;
}

namespace {

// Whether the child is gone (reaped now or before); false while it still runs.
bool reaped(pid_t pid) {
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

void kill_and_reap(pid_t pid, int checks, std::chrono::milliseconds step, support::ThreadGroup& reapers) {
  // kill gives zero and negative pids a wider meaning: 0 is the caller's own process group and -1
  // nearly every process.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // The caller is held for about `checks` times `step` at most: 10 checks of 20 ms make 200 ms.
  for (int i = 0; i < checks; ++i) {
    if (reaped(pid)) return;
    std::this_thread::sleep_for(step);
  }
  // A child stuck in the kernel: asked after again until it goes, holding no one up.
  const auto pause = std::max(step, std::chrono::milliseconds(10));
  try {
    reapers.start([pid, pause](std::stop_token stop) {
      while (!reaped(pid)) {
        // The pause is at least 10 ms, so a zero `step` cannot make this loop spin.
        if (!support::stop::sleep_for(stop, pause)) return;
      }
    });
  } catch (const std::exception&) {
    // Without a thread the child stays a zombie until the process ends.
  }
}

}  // namespace vellano::tunnel
