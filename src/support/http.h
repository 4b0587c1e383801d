// The one HTTP client of the program: a single request, answered whole, over libcurl.
//
// Only http and https are spoken, also across redirects. Every request has a total and a
// connection time-out and a ceiling on the body it will hold in memory. Each call makes
// its own curl handle, so any number of threads may call request() at once; it takes no
// lock and must not run under the database mutex (it waits for the network).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

namespace vellano::support::http {

enum class Method { Get, Post };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as "Name: value" (an empty value too); a name or value holding CR, LF or NUL is
  // refused.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent as the body of a POST (also when empty); ignored for a GET.
  std::string body;
  // The whole exchange: connecting, sending and receiving the last body byte.
  std::chrono::milliseconds timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Redirects followed (0: a redirect answer is returned as it is).
  long max_redirects = 0;
  // A body longer than this is an error, not a truncated answer.
  std::uint64_t max_body = 16u << 20;
  // Trust these certificates instead of the system's (test servers).
  std::string ca_file;
  // CURLOPT_RESOLVE entries "host:port:address", so a test can give a name to 127.0.0.1.
  std::vector<std::string> resolve;
};

struct Response {
  long status = 0;
  // The status code and the server's reason phrase, e.g. "404 Not Found" (the code alone
  // when the server sent no phrase).
  std::string reason;
  // The final answer's Location header as sent (empty without one).
  std::string location;
  std::string body;
};

// A request that did not produce a complete answer: what() is libcurl's own text (or
// "Yanıt gövdesi izin verilen boyutu aşıyor" for a body over max_body); curl_code() is
// the CURLcode, 0 for a request refused before it was sent.
class HttpError : public support::Error {
 public:
  HttpError(int curl_code, std::string message) : support::Error(std::move(message)), curl_code_(curl_code) {}
  int curl_code() const { return curl_code_; }

 private:
  int curl_code_;
};

inline constexpr const char* kBodyTooLargeText = "Yanıt gövdesi izin verilen boyutu aşıyor";

// Sends the request and returns the final answer, whatever its status. Throws HttpError
// when the address is refused, the connection or TLS fails, a time-out passes, the
// transfer ends early or the body exceeds max_body. Any thread; no lock.
Response request(const Request& req);

// libcurl's process-wide set-up. Call once from the main thread before any other thread
// starts (start-up and the test entry point); later calls do nothing. Throws
// support::Error when libcurl cannot be initialised.
void global_init();

}  // namespace vellano::support::http
