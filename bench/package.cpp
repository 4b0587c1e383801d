// Packaging throughput: 2 GiB of random files of 2–30 MiB packed into one stored ZIP by
// delivery::create_zip, beside `cp` copying the same files and `zip -0 -q` packing them,
// in the same run with a warm cache. Prints MB/s of each and our figure as a ratio of
// each peer's (goals: at least 0.9 × cp and 1.0 × zip -0). Each output is removed before
// the next run. Skipped with less than 5 GiB free.
//
// Usage: bench_package [base-dir]   (default: $TMPDIR or /tmp)
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "delivery/packaging.h"
#include "scanner/records.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kTotal = 2ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs argv[0] with the arguments, output thrown away; exits on failure.
void run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* null = std::freopen("/dev/null", "w", stdout);
    (void)null;
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
}

// Reads every file once so that each run starts from the same warm cache.
void warm(const std::vector<vellano::scanner::FileIndexEntry>& files) {
  std::vector<char> buf(4 * kMiB);
  for (const auto& f : files) {
    std::ifstream in(f.full_path, std::ios::binary);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base_dir = argc > 1 ? argv[1] : (tmp && *tmp ? tmp : "/tmp");
  struct statvfs vfs {};
  if (statvfs(base_dir.c_str(), &vfs) != 0 || static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize < (5ull << 30)) {
    std::printf("package: skipped (less than 5 GiB free in %s)\n", base_dir.c_str());
    return 0;
  }
  std::string tmpl = base_dir + "/vellano-bench-package-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = tmpl;
  const fs::path src = base / "kaynak";
  fs::create_directories(src);

  // Random files of 2–30 MiB until 2 GiB, from a fixed seed (xorshift).
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::vector<vellano::scanner::FileIndexEntry> files;
  std::vector<std::uint64_t> block(kMiB / 8);
  std::uint64_t total = 0;
  auto t0 = Clock::now();
  for (int i = 0; total < kTotal; ++i) {
    std::uint64_t size = (2 + next() % 29) * kMiB;
    if (total + size > kTotal) size = kTotal - total;
    const fs::path p = src / fmt::format("IMG_{:04}.jpg", i);
    std::ofstream out(p, std::ios::binary);
    for (std::uint64_t done = 0; done < size;) {
      for (auto& w : block) w = next();
      const std::uint64_t n = std::min<std::uint64_t>(kMiB, size - done);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      done += n;
    }
    vellano::scanner::FileIndexEntry e;
    e.id = std::to_string(i);
    e.full_path = p.string();
    e.filename = p.filename().string();
    e.size_bytes = static_cast<std::int64_t>(size);
    files.push_back(e);
    total += size;
  }
  std::fprintf(stderr, "%zu files, %.1f MiB made in %.1f s\n", files.size(), total / double(kMiB), seconds_since(t0));

  const double mb = total / 1e6;
  const fs::path out_zip = base / "paket.zip";
  const fs::path out_cp = base / "kopya";
  const fs::path out_peer = base / "peer.zip";

  // The generated files are flushed first, so that no run pays for their write-back.
  run({"sync", "-f", src.string()});
  warm(files);
  t0 = Clock::now();
  // The stderr progress lines of create_zip are part of its cost.
  vellano::delivery::create_zip(files, out_zip.string());
  const double ours = mb / seconds_since(t0);
  fs::remove(out_zip);
  run({"sync", "-f", src.string()});

  warm(files);
  t0 = Clock::now();
  run({"cp", "-r", src.string(), out_cp.string()});
  run({"sync", "-f", out_cp.string()});
  const double cp = mb / seconds_since(t0);
  fs::remove_all(out_cp);
  run({"sync", "-f", src.string()});

  warm(files);
  std::vector<std::string> zip_args = {"zip", "-0", "-q", "-j", out_peer.string()};
  for (const auto& f : files) zip_args.push_back(f.full_path);
  t0 = Clock::now();
  run(zip_args);
  run({"sync", "-f", out_peer.string()});
  const double zip0 = mb / seconds_since(t0);
  fs::remove(out_peer);

  std::printf("package: create_zip %.0f MB/s | cp %.0f MB/s | zip -0 %.0f MB/s | %.2f x cp (goal 0.9) | %.2f x zip -0 "
              "(goal 1.0)\n",
              ours, cp, zip0, ours / cp, ours / zip0);
  fs::remove_all(base);
  return 0;
}
