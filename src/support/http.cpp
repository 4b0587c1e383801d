/*
 * Runs one HTTP exchange on a curl handle of its own and returns the answer whole. request checks
 * the headers and sets the options, then curl_easy_perform calls on_header and on_body on the same
 * thread, and these fill a Transfer that lives on request's stack. An option that libcurl refuses
 * throws before anything is sent. Afterwards a failed transfer becomes an HttpError, while a
 * complete one is moved from the Transfer into the Response. global_init must have run before the
 * first request.
 */
#include "support/http.h"

#include <curl/curl.h>

#include "support/ascii.h"
#include "support/stop.h"

#include <memory>
#include <mutex>
#include <string_view>

namespace vellano::support::http {

namespace {

struct Transfer {
  std::string body;
  std::string reason;
  std::string location;
  std::uint64_t max_body = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // Tested before appending, so the body held never passes max_body: with a limit of 10 and 8
  // bytes held, a piece of 3 is refused whole.
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

// Keeps the reason of the last status line; with redirects or "100 Continue" the final
// answer's line comes last.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.size() > 9 && ascii_iequals(line.substr(0, 9), "location:")) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    t->location = std::string(v);
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A status line opens a new answer, so the Location of a redirect already followed must not
    // leak into the final one.
    t->location.clear();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found"; the status code stays in front of the
    // phrase.
    const size_t sp = line.find(' ');
    t->reason = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
    while (!t->reason.empty() && t->reason.back() == ' ') t->reason.pop_back();
  }
  return n;
}

bool unsafe_header_text(std::string_view s) {
  // The length is given because a view built from the bare literal would end at the NUL and not
  // search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

template <typename T>
void set(CURL* c, CURLoption opt, T value) {
  // curl_easy_setopt is variadic and converts nothing, so the value must already have the type the
  // option expects; hence the casts to long and curl_off_t in request.
  const CURLcode rc = curl_easy_setopt(c, opt, value);
  if (rc != CURLE_OK) throw HttpError(rc, curl_easy_strerror(rc));
}

}  // namespace

void global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // A failed set-up is not tried again: the stored result makes each later call throw the same
  // error.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) throw support::Error(curl_easy_strerror(result));
}

Response request(const Request& req) {
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw HttpError(CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT));
  CURL* c = handle.get();

  Transfer t;
  t.max_body = req.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || unsafe_header_text(name) || unsafe_header_text(value) || name.find(':') != std::string::npos) {
      throw HttpError(0, "Geçersiz HTTP başlığı");
    }
    // libcurl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    // Append returns the head of the list, which is the pointer already owned once the list has an
    // entry. Without the release, reset would free the list it has just been given. On failure the
    // old list is still owned and gets freed.
    headers.release();
    headers.reset(next);
  }
  std::unique_ptr<curl_slist, SlistDeleter> resolve;
  for (const std::string& entry : req.resolve) {
    curl_slist* next = curl_slist_append(resolve.get(), entry.c_str());
    if (!next) throw HttpError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    resolve.release();
    resolve.reset(next);
  }

  set(c, CURLOPT_ERRORBUFFER, errbuf);
  set(c, CURLOPT_URL, req.url.c_str());
  // Signals are no way to time out a thread of a multi-threaded program.
  set(c, CURLOPT_NOSIGNAL, 1L);
  if (const int rc = stop::abort_curl_on_stop(c); rc != CURLE_OK)
    throw HttpError(rc, curl_easy_strerror(static_cast<CURLcode>(rc)));
  set(c, CURLOPT_PROTOCOLS_STR, "http,https");
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 keeps the reason phrase of the status line.
  set(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  set(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.max_redirects > 0) {
    set(c, CURLOPT_FOLLOWLOCATION, 1L);
    set(c, CURLOPT_MAXREDIRS, req.max_redirects);
  } else {
    set(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // Lets libcurl refuse a body by its announced length; on_body covers the rest. Zero would mean
  // "no limit" to libcurl, whereas on_body then refuses the first body byte.
  if (req.max_body > 0) set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_body));
  if (!req.ca_file.empty()) set(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (resolve) set(c, CURLOPT_RESOLVE, resolve.get());
  if (headers) set(c, CURLOPT_HTTPHEADER, headers.get());
  // libcurl does not copy POSTFIELDS, so req.body must stay unchanged until the transfer ends. The
  // explicit size lets a body contain NUL bytes.
  if (req.method == Method::Post) {
    set(c, CURLOPT_POST, 1L);
    set(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    set(c, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    set(c, CURLOPT_HTTPGET, 1L);
  }
  set(c, CURLOPT_WRITEFUNCTION, &on_body);
  set(c, CURLOPT_WRITEDATA, &t);
  set(c, CURLOPT_HEADERFUNCTION, &on_header);
  set(c, CURLOPT_HEADERDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Asked before the general check, since a stop by on_body comes back as a mere write error.
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw HttpError(rc, kBodyTooLargeText);
  if (rc != CURLE_OK) throw HttpError(rc, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));

  Response out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  out.reason = t.reason.empty() ? std::to_string(out.status) : std::move(t.reason);
  out.body = std::move(t.body);
  out.location = std::move(t.location);
  return out;
}

}  // namespace vellano::support::http
