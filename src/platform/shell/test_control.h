// Test builds only: a control channel through which the window tests drive the running
// program. The channel is a FIFO in the data folder; each line written to it is one JSON
// object:
//   {"emit": name, "payload": value}  emits an event from another thread, as the core's
//                                     services do;
//   {"eval": script}                  runs a script in the page's main frame;
//   {"record_opener": true}           from now on, what the window would hand to the
//                                     desktop (a URL or file to open) is written as the
//                                     log line "opener: {uri}" instead of being opened.
// Test builds also log each navigation the window refuses as the line
// "navigation refused: {uri} (clicked|not clicked)", so a test waits for the refusal
// itself instead of a timer. The program itself never builds this file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/shell/opener.h"

namespace vellano::platform::shell {

struct TestControlTarget {
  // Called on the main thread; sends the event from another thread, as the core's
  // services do, and returns without waiting for it.
  std::function<void(const std::string& name, const nlohmann::ordered_json& payload)> emit;
  std::function<void(const std::string& script)> eval;
  std::function<void(Launcher)> replace_launcher;
};

// Makes the FIFO `fifo` (replacing what is there) and reads it on the main loop. A FIFO
// that cannot be made is reported in one log line; the window runs on without it. Call
// on the main thread.
void watch_test_control(const std::filesystem::path& fifo, TestControlTarget target);

// The launcher of {"record_opener": true}: logs instead of opening; show_items answers
// false (no file manager), so a reveal falls back to opening the folders, logged too.
Launcher recording_launcher();

}  // namespace vellano::platform::shell
