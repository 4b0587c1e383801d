// The "app" scheme that serves the embedded front end to the window ("app://main/…").
#pragma once

#include <functional>
#include <string>

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace vellano::platform::shell {

// The origin of the page; the bridge and navigation accept nothing else.
inline constexpr const char* kAppOrigin = "app://main";
inline constexpr const char* kEntryUrl = "app://main/index.html";

// True when `uri` is on the app origin (scheme "app", host "main", any path).
bool is_app_origin_uri(const std::string& uri);

// True when `uri` is the entry page itself, with or without a query or a fragment: the one
// page the window may show.
bool is_entry_page_uri(const std::string& uri);

struct AppResponse {
  int status = 404;
  std::string content_type;
  std::string body;
};

// The answer to one request URI: the embedded file (decompressed) with its content type,
// "/" meaning "/index.html", query and fragment ignored; 404 for another host, a bad
// path or a path not in the table. Any thread.
AppResponse resolve_app_request(const std::string& uri);

// Answers one request off the main thread: the file is looked up and decompressed on a
// worker, `csp` (called there too, so it may take the database mutex) gives the value of
// the Content-Security-Policy header, and the request is finished on the main thread.
// Call on the main thread.
void handle_app_request(WebKitURISchemeRequest* request, std::function<std::string()> csp);

}  // namespace vellano::platform::shell
