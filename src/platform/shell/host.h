// What the window shell needs from the program that runs it, as one plain interface.
//
// The shell knows only platform/ and this: it does not open the database, read settings
// or end the process. The program (app/) fills a Host before it starts the window and
// decides what a failure of the window means. Every member must be set.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/opener.h"
#include "support/bridge_types.h"

namespace vellano::platform::shell {

// What the photo scheme may serve from the studio's folders: the watched roots and the
// job folders as stored, and the generation of the folder scope they were read at (it
// moves whenever a root or folder row changes; the scheme caches what it resolved from
// the folders until it does).
struct PhotoScope {
  std::vector<std::string> folders;
  std::uint64_t generation = 0;
};

struct Host {
  // Sends one page call to the program's commands. False when `name` is no command (the
  // reply is then never called); otherwise the reply is called exactly once, from any
  // thread. Called on the main thread; never blocks.
  std::function<bool(const std::string& name, nlohmann::json args, support::ReplyFn reply)> dispatch;
  // The Content-Security-Policy value for the pages of the app origin. Called on a worker
  // thread (it may read settings); throws when it cannot be had.
  std::function<std::string()> content_security_policy;
  // The folders the photo scheme serves from. Called on a worker thread; throws when they
  // cannot be read.
  std::function<PhotoScope()> photo_scope;
  // The program's data folder (web storage, the profile picture). Made by the shell if
  // missing.
  std::filesystem::path data_dir;

  // Run once on the main thread when the loop runs.
  std::function<void()> setup;
  // The run events: the exit was asked for (window closed, signal, request), and the loop
  // has ended. Harmless when repeated.
  std::function<void()> exit_requested;
  std::function<void()> loop_ended;
  // Asks the program to end with a code, from any thread.
  std::function<void(int code)> request_exit;
  // Registers the listener called (on the requesting thread) for every exit request,
  // and at once when one is pending.
  std::function<void(std::function<void(int code)>)> on_exit_request;
  // Where the core's events go: the window attaches its sink while it shows a page.
  std::function<void(std::shared_ptr<support::EventSink>)> attach_events;
  std::function<void()> detach_events;
  // Hands the program the window's file opener, through which it opens the files it has
  // decided may be opened. Called on the main thread when the window is built, and again
  // whenever the launcher is replaced (test builds).
  std::function<void(FileOpener)> install_file_opener;
  // Emits one event as the core's services do (test builds drive it).
  std::function<void(const std::string& name, const nlohmann::ordered_json& payload)> emit;
};

}  // namespace vellano::platform::shell
