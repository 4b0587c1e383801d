// Child processes of the tunnel area: the tunnel programs and their version probes.
//
// Everything a child needs (argument vector, environment, pipes) is built before fork;
// the child only resets its signals, asks to be killed with SIGKILL when the forking
// thread ends (PR_SET_PDEATHSIG), marks every descriptor above 2 close-on-exec and calls
// execve. No shell runs and the parent's environment is never changed. The tokens
// TUNNEL_TOKEN and NGROK_AUTHTOKEN reach a child only when its spec sets them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/stop.h"

namespace vellano::tunnel {

struct SpawnSpec {
  std::string program;  // an absolute path; it is what runs
  std::vector<std::string> args;
  // Set in the child's environment over the inherited one.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output and error become pipes whose read ends are returned; otherwise
  // both go to /dev/null.
  bool capture_output = true;
};

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;  // read ends, close-on-exec in the parent; -1 when not captured
  int err_fd = -1;
};

// The environment a child gets: the parent's without TUNNEL_TOKEN and NGROK_AUTHTOKEN,
// then `extra` (replacing an inherited entry of the same name). Pure apart from reading
// the process environment.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra);

// Forks and execs on the calling thread (the child dies with that thread). Throws
// support::Error with the system's text when the pipes or the fork fail or execve
// fails in the child (its errno travels back through a close-on-exec pipe).
Spawned spawn_process(const SpawnSpec& spec);

// Runs `program` with one argument and waits for it up to `limit`; a child still running
// then is killed and reaped. Returns whether it exited with status 0, and its standard
// output (when `read_output`). Never fails: anything that goes wrong is a failed probe.
struct ProbeResult {
  bool exited_ok = false;
  std::string output;
};
ProbeResult probe_program(const std::string& program, const std::string& arg, std::chrono::milliseconds limit,
                          bool read_output);

// SIGKILLs `pid` and reaps it: `checks` non-blocking waits `step` apart; a child still
// there afterwards is left to a reaper on a thread of `reapers`, which goes on asking for
// exactly that pid (never waitpid(-1)) `step` apart until it is reaped or the reaper's
// token stops (the zombie is then the process's to the end). Never fails.
void kill_and_reap(pid_t pid, int checks, std::chrono::milliseconds step, support::ThreadGroup& reapers);

}  // namespace vellano::tunnel
