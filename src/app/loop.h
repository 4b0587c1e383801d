// The window's side of the program: the one interface app/ hands the window shell, and
// the loop that runs the window and decides what its failure means.
//
// The shell (platform/shell) knows no area of the core; everything it needs from the
// program comes through the Host made here: page calls go to the bridge, the page's
// security policy and the photo folders are read from the database here, and the run
// events reach the exit handler of the loop hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run.h"
#include "platform/shell/host.h"
#include "state/app_state.h"

namespace vellano::app {

// The Content-Security-Policy value for the pages: the page's own origin, the stored
// service address and the built-in one. Takes the database mutex; throws the database
// error. Any thread.
std::string content_security_policy(db::DbMutex& db);

// Reads the watched roots and the job folders (tables watched_roots and wedding_folders)
// as stored. The caller holds the database mutex. Throws the database error.
std::vector<std::string> read_photo_folders(db::Connection& conn);

// The photo scheme's folders with the folder-scope generation they belong to. The rows
// are read again only when the generation has moved since the last read (every writer
// of those rows moves it after its commit), so an image request does not read every
// folder row each time. Any thread; takes the database mutex when it reads; throws the
// database error.
class PhotoScopeReader {
 public:
  explicit PhotoScopeReader(db::SharedDb db) : db_(std::move(db)) {}
  platform::shell::PhotoScope read();

 private:
  db::SharedDb db_;
  std::mutex mu_;  // never held while the database mutex is taken
  std::optional<platform::shell::PhotoScope> cached_;
};

// The interface for the shell, made from the loop hooks (their bridge gives the state);
// the data folder is where the window keeps its web storage and where the profile
// picture lives.
platform::shell::Host make_shell_host(LoopHooks& hooks, std::filesystem::path data_dir);

// The window's event loop: runs `window` with the host of `hooks` and returns its exit
// code. A window that fails (no display, a context or window that cannot be built) ends
// the program with its one line on standard error and status 101.
int run_window_loop(LoopHooks& hooks, const std::function<int(platform::shell::Host&)>& window);

}  // namespace vellano::app
