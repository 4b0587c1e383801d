// The customer server's router: which page, JSON answer or file every request gets, and
// the small text helpers it shares with the pages and downloads.
//
// Runs on the connection's thread. Takes the database mutex only for short reads and the
// counting of a download; never holds it while a file is sent or the disk is listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "delivery/http_server.h"

namespace vellano::delivery {

class DownloadServer;
enum class PagePolicy;

// Answers one request (the routes in their fixed order). Never throws.
http::Response handle_http_request(const DownloadServer& server, const http::Request& req);
// The answer to a request the server loop refused (limits, time-outs, malformed input):
// plain text with the warning header, except the gallery post's 413 card.
http::Response refusal_response(const DownloadServer& server, int status, const http::Request& partial);
// POST /galeri/indir may carry up to the large body limit.
bool is_big_body_request(const http::Request& head);

// A token parameter: decoded (invalid UTF-8: none), trimmed, trailing "/" removed; empty
// is none.
std::optional<std::string> decode_token_param(std::string_view raw);

// An HTML answer (text/html; charset=utf-8) with the warning header, the no-store,
// no-referrer and nosniff headers, and the page's Content-Security-Policy (the error
// card's when none is named).
http::Response html_response(std::string html, int status = 200);
http::Response html_response(std::string html, int status, PagePolicy policy);
// A JSON answer with the same headers.
http::Response json_response(std::string json);
// A plain-text answer with the warning header.
http::Response text_response(int status, std::string body);

}  // namespace vellano::delivery
