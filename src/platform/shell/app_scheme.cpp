/*
 * Answers page requests on the app origin from the embedded files. handle_app_request starts on
 * the main thread and packs the request into a job owned by a GTask; a worker thread looks up the
 * file and asks for the content security policy, and app_done then sends the answer back on the
 * main thread. The job needs no lock, because the worker has finished with it before app_done
 * reads it. The URI tests share the origin check with the lookup.
 */
#include "platform/shell/app_scheme.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <exception>

#include "platform/assets.h"
#include "platform/shell/scheme_response.h"
#include "support/log.h"

namespace vellano::platform::shell {
namespace {

// The path part of an app-origin URI, still percent-encoded; none for another origin.
std::optional<std::string> app_path(const std::string& uri) {
  const std::string origin = kAppOrigin;
  if (uri.compare(0, origin.size(), origin) != 0) return std::nullopt;
  std::string rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  return rest;
}

struct AppJob {
  std::string uri;
  std::function<std::string()> csp;
  AppResponse response;
  std::string policy;
};

void app_thread(GTask* task, gpointer, gpointer task_data, GCancellable*) {
  auto* job = static_cast<AppJob*>(task_data);
  job->response = resolve_app_request(job->uri);
  try {
    job->policy = job->csp();
  } catch (const std::exception& e) {
    support::log_line("İçerik güvenlik politikası hazırlanamadı: {}", e.what());
    // Replaces the file already found, so a page is never sent without its policy because the
    // policy failed; job->policy stays empty and no such header is added.
    job->response = AppResponse{500, "text/plain", "Internal Server Error"};
  }
  g_task_return_boolean(task, TRUE);
}

void app_done(GObject*, GAsyncResult* result, gpointer user_data) {
  auto* request = static_cast<WebKitURISchemeRequest*>(user_data);
  auto* job = static_cast<AppJob*>(g_task_get_task_data(G_TASK(result)));
  HeaderList headers = {{"Cache-Control", "no-cache"}};
  if (!job->policy.empty()) headers.emplace_back("Content-Security-Policy", job->policy);
  finish_with_bytes(request, job->response.status, job->response.content_type, std::move(job->response.body),
                    headers);
  // Drops the reference that handle_app_request took to keep the request alive while the worker
  // ran.
  g_object_unref(request);
}

}  // namespace

bool is_app_origin_uri(const std::string& uri) { return app_path(uri).has_value(); }

bool is_entry_page_uri(const std::string& uri) {
  const std::string entry = kEntryUrl;
  if (uri.compare(0, entry.size(), entry) != 0) return false;
  // The entry URL must be followed by nothing, "?" or "#", so "index.html?x" passes and
  // "index.html5" does not.
  return uri.size() == entry.size() || uri[entry.size()] == '?' || uri[entry.size()] == '#';
}

AppResponse resolve_app_request(const std::string& uri) {
  AppResponse not_found{404, "text/plain", "Not Found"};
  auto path = app_path(uri);
  if (!path) return not_found;
  std::string p = *path;
  // A bare origin leaves an empty path or one starting with "?" or "#"; "?x" becomes "/?x", so the
  // lookup gets a leading slash.
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  try {
    auto asset = assets::lookup(p);
    if (!asset) return not_found;
    return AppResponse{200, std::string(asset->content_type), std::move(asset->body)};
  } catch (const std::exception& e) {
    support::log_line("Gömülü dosya okunamadı: {}", e.what());
    return AppResponse{500, "text/plain", "Internal Server Error"};
  }
}

void handle_app_request(WebKitURISchemeRequest* request, std::function<std::string()> csp) {
  auto* job = new AppJob{webkit_uri_scheme_request_get_uri(request), std::move(csp), {}, {}};
  GTask* task = g_task_new(nullptr, nullptr, app_done, g_object_ref(request));
  // The task owns the job and deletes it when the task itself is freed, which comes after app_done
  // has used it.
  g_task_set_task_data(task, job, [](gpointer p) { delete static_cast<AppJob*>(p); });
  g_task_run_in_thread(task, app_thread);
  // Gives up this function's reference; the running task keeps its own until app_done has
  // returned.
  g_object_unref(task);
}

}  // namespace vellano::platform::shell
