#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vellano::testing {

// Makes a fresh folder under TMPDIR and points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR into it. Called once per process.
void point_home_at_temp();
void remove_temp_home();

// The temporary home of this process.
std::filesystem::path temp_home();

// A new empty folder inside the temporary home, unique per call.
std::filesystem::path make_temp_dir(const std::string& prefix = "t");

// Reads a whole file; throws on failure.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

// The sanitizer settings of this process's environment (ASAN_OPTIONS, LSAN_OPTIONS,
// UBSAN_OPTIONS: the suppressions and the stop-on-error rules of the sanitize build), as
// "NAME=value" entries for a child started with an environment of its own; none in a
// normal build.
std::vector<std::string> sanitizer_environment();

// Runs a shell command line, returns its exit status; output captured into *out when given.
int run_command(const std::string& cmd, std::string* out = nullptr);

}  // namespace vellano::testing
