// The timing the benchmarks share: the best of a few runs, and the peer the folder
// benchmarks measure themselves against, `find` listing the same tree with sizes, its
// output thrown away, timed in the same run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vellano::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes out what the file system still holds in memory (a freshly made tree of a million
// files, the last run's deletions) before anything is timed: otherwise the measured
// database writes queue behind that write-back, and one run's figure depends on what ran
// before it.
inline void settle_disk() { ::sync(); }

// Prints the machine's load averages (as uptime shows them) with a label, so that each
// run's figures can be read beside how busy the machine was.
inline void print_load(const char* when) {
  char text[128] = {0};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string load(text);
  while (!load.empty() && (load.back() == '\n' || load.back() == ' ')) load.pop_back();
  std::printf("load %s: %s\n", when, load.c_str());
  std::fflush(stdout);
}

// The best of a few runs of body, in seconds.
template <typename F>
double best_of(int runs, F&& body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    body();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// What find lists: the files alone (-type f) or every entry, folders too.
enum class FindEntries { files, all };

// Runs find over the tree, printing "%s %p" for each entry to /dev/null; returns the
// seconds it took. A find that fails ends the benchmark.
inline double time_find(const std::string& root, FindEntries entries = FindEntries::files) {
  std::fflush(stdout);  // the child must not write this program's buffered lines again
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    if (entries == FindEntries::files) {
      execlp("find", "find", root.c_str(), "-type", "f", "-printf", "%s %p\n", static_cast<char*>(nullptr));
    } else {
      execlp("find", "find", root.c_str(), "-printf", "%s %p\n", static_cast<char*>(nullptr));
    }
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
  return seconds_since(t0);
}

}  // namespace vellano::bench
