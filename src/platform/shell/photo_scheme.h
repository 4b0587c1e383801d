// The "asset" scheme through which the page shows photos from disk.
//
// Only image files inside the studio's watched roots and job folders, and the data
// folder's own profile picture, are served; every other path is refused with 403. The
// decision is a plain function (tested without a display); the WebKit handler answers off
// the main thread and streams the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/shell/host.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vellano::platform::shell {

// The canonical forms (real paths) of the scope's folders, each resolved on first need
// and kept until the scope's generation moves (a root or folder row changed). A folder
// that cannot be resolved now (an unplugged disk) is not kept, so it is asked again
// later. Any thread; the disk is never touched under its lock.
class CanonicalFolders {
 public:
  // The folder's real path, or none when it cannot be resolved.
  std::optional<std::string> get(const std::string& folder, std::uint64_t generation);
  // How many times a folder was resolved on disk (for tests).
  std::uint64_t resolutions() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  bool primed_ = false;
  std::unordered_map<std::string, std::string> real_;
  std::uint64_t resolutions_ = 0;
};

struct PhotoDecision {
  int status = 403;          // 200 or 403
  std::string real_path;     // the file to serve when 200
  std::string content_type;  // "image/jpeg", … when 200
};

// Decides a request for `path` (already taken out of the URL). 200 only for an existing
// regular file whose real path has the extension jpg, jpeg, png, webp, gif or bmp (any
// case) and that lies inside one of the scope's folders (at a "/" boundary), or that is
// the data folder's own profile picture ("profile-avatar.{ext}" directly in the real
// data folder); 403 otherwise (a missing path included). A folder whose stored text
// already holds the real path decides without touching that folder; the others are
// compared by their canonical forms from `canonical`, resolved only while no folder has
// matched. Touches the disk: never call it under the database mutex. Any thread.
PhotoDecision decide_photo_request(const PhotoScope& scope, const std::filesystem::path& data_dir,
                                   const std::string& path, CanonicalFolders& canonical);

// Opens the file of a 200 decision for reading, close-on-exec, and checks the opened
// descriptor: still a regular file, and still at the decided real path (so a link put in
// place of the file or of a folder on its way since the decision is not followed out of
// the scope). Gives the descriptor, or -1 when the file is gone or is not that file any
// more. Any thread.
int open_decided_photo(const PhotoDecision& decision);

// What the scheme handler needs: where the scope comes from (called on a worker thread;
// it may throw), the data folder and the cache of canonical folders.
struct PhotoSource {
  std::function<PhotoScope()> scope;
  std::filesystem::path data_dir;
  std::shared_ptr<CanonicalFolders> canonical;
};

// Answers one request of the scheme: the scope is asked for and the decision made on a
// worker thread, and the file handed to WebKit as a stream (never read whole). A scope
// that cannot be had answers 500. The request is finished on the main thread. Call on the
// main thread (the scheme callback); `source` must outlive the request.
void handle_photo_request(WebKitURISchemeRequest* request, const PhotoSource& source);

}  // namespace vellano::platform::shell
