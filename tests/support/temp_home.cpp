/*
 * Gives a test process a private home tree, plus small helpers for files and shell commands.
 * point_home_at_temp stores the new root in g_home, and temp_home, make_temp_dir and
 * remove_temp_home all work from that path, so it has to run before them. The file helpers throw
 * on failure, while run_command reports through its return value.
 */
#include "support/temp_home.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vellano::testing {

namespace {
std::filesystem::path g_home;
std::atomic<int> g_counter{0};
}  // namespace

void point_home_at_temp() {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the X characters, so the
  // template must be a writable string, and tmpl holds the real path afterwards.
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vellano-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  g_home = tmpl;
  auto set = [](const char* name, const std::filesystem::path& p) {
    std::filesystem::create_directories(p);
    setenv(name, p.c_str(), 1);
  };
  set("HOME", g_home / "home");
  set("XDG_DATA_HOME", g_home / "home/.local/share");
  set("XDG_CONFIG_HOME", g_home / "home/.config");
  set("XDG_CACHE_HOME", g_home / "home/.cache");
  set("XDG_STATE_HOME", g_home / "home/.local/state");
  set("XDG_RUNTIME_DIR", g_home / "run");
  // The XDG rules want a runtime folder that only its owner can enter, and create_directories
  // leaves the mode to the umask.
  std::filesystem::permissions(g_home / "run", std::filesystem::perms::owner_all);
  // Keep the test away from any session bus and keyring of the developer.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void remove_temp_home() {
  if (getenv("VELLANO_KEEP_TEST_HOME")) return;
  std::error_code ec;
  std::filesystem::remove_all(g_home, ec);
}

std::filesystem::path temp_home() { return g_home; }

std::filesystem::path make_temp_dir(const std::string& prefix) {
  // The counter is shared by all prefixes: in process 4242 a first call with "zip" gives
  // zip-4242-0 and a following one with "tar" gives tar-4242-1.
  auto p = g_home / "tmp" / (prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++));
  std::filesystem::create_directories(p);
  return p;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

int run_command(const std::string& cmd, std::string* out) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return -1;
  std::string buf;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) buf.append(chunk, n);
  int st = pclose(f);
  if (out) *out = buf;
  // A shell ended by a signal has no exit status and gives -1, the same value as a failed popen.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<std::string> sanitizer_environment() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace vellano::testing
