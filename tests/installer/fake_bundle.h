// Fake bundles and an exit recorder shared by the install and update tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.h"

namespace vellano::testing {

// A bundle folder: the marker naming `version`, bin/vellano a shell script that writes
// `run_marker` (the time in nanoseconds) when run, a data file and a link.
inline void make_fake_bundle(const std::filesystem::path& dir, const std::string& version,
                             const std::filesystem::path& run_marker, const std::string& extra = "veri") {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "share");
  write_file(dir / "vellano-bundle.json", "{\"name\": \"Vellano\", \"version\": \"" + version + "\"}");
  write_file(dir / "bin" / "vellano", "#!/bin/sh\ndate +%s%N > '" + run_marker.string() + "'\n");
  ::chmod((dir / "bin" / "vellano").c_str(), 0755);
  write_file(dir / "share" / "data.txt", extra);
  ::chmod((dir / "share" / "data.txt").c_str(), 0640);
  fs::create_symlink("data.txt", dir / "share" / "link.txt");
}

// Records the exit requests of the exit callback with the time each came.
class ExitRecorder {
 public:
  void operator()(int code) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({code, std::chrono::steady_clock::now()});
    cv_.notify_all();
  }
  std::function<void(int)> callback() {
    return [this](int code) { (*this)(code); };
  }
  // Waits up to `limit` for the first call; returns the number of calls so far.
  size_t wait_first(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return !calls_.empty(); });
    return calls_.size();
  }
  struct Call {
    int code;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The end of an install or update that restarts the program: one exit request within
  // 5 s, none more in the 300 ms after it, code 0, and not sooner than `least` after
  // `since`. Call it under ASSERT_NO_FATAL_FAILURE.
  void expect_one_clean_exit(std::chrono::steady_clock::time_point since, std::chrono::nanoseconds least) {
    using namespace std::chrono_literals;
    ASSERT_EQ(wait_first(5s), 1u);
    std::this_thread::sleep_for(300ms);
    const auto got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, 0);
    EXPECT_GE(got[0].at - since, least);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Waits up to `limit` for a file to appear with content; returns its content or "".
inline std::string wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec) && std::filesystem::file_size(p, ec) > 0) return read_file(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

}  // namespace vellano::testing
