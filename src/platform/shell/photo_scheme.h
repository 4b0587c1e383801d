// The "asset" scheme through which the page shows photos from disk.
//
// Only image files inside the studio's watched roots and job folders, and the stored
// profile picture, are served; every other path is refused with 403. The decision is a
// plain function (tested without a display); the WebKit handler answers off the main
// thread and streams the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vellano::platform::shell {

// What the scheme may serve, as stored: the watched roots, the job folders and the
// profile picture.
struct PhotoScope {
  std::vector<std::string> folders;
  std::optional<std::string> profile_image;
};

// Reads the watched roots (table watched_roots), the job folders (wedding_folders) and
// the setting profile_image_path. The caller holds the database mutex and must release
// it before deciding (the decision touches the disk). Throws the database error.
PhotoScope read_photo_scope(db::Connection& conn);

struct PhotoDecision {
  int status = 403;          // 200 or 403
  std::string real_path;     // the file to serve when 200
  std::string content_type;  // "image/jpeg", … when 200
};

// Decides a request for `path` (already taken out of the URL). 200 only for an existing
// regular file whose real path has the extension jpg, jpeg, png, webp, gif or bmp (any
// case) and lies inside the real path of one of the folders (at a "/" boundary) or is the
// real path of the profile picture; 403 otherwise (a missing path included).
// Touches the disk: never call it under the database mutex. Any thread.
PhotoDecision decide_photo_request(const PhotoScope& scope, const std::string& path);

// Opens the file of a 200 decision for reading, close-on-exec, and checks the opened
// descriptor: still a regular file, and still at the decided real path (so a link put in
// place of the file or of a folder on its way since the decision is not followed out of
// the scope). Gives the descriptor, or -1 when the file is gone or is not that file any
// more. Any thread.
int open_decided_photo(const PhotoDecision& decision);

// Answers one request of the scheme: the scope is read under the database mutex on a
// worker thread, the decision made there with the mutex released, and the file handed to
// WebKit as a stream (never read whole). The request is finished on the main thread.
// Call on the main thread (the scheme callback).
void handle_photo_request(WebKitURISchemeRequest* request, const db::SharedDb& db);

}  // namespace vellano::platform::shell
