// The customer server's router: which page, JSON answer or file every request gets, and
// the small text helpers it shares with the pages and downloads.
//
// Runs on the connection's thread. Takes the database mutex only for short reads and the
// counting of a download; never holds it while a file is sent or the disk is listed.
//
// Every answer of a valid download or gallery link (its landing or gallery page, its
// files, its packages, the gallery's selection) first takes one of the link's places in
// the server's link gate and holds it until the answer is over; a request that finds
// none free gets link_busy_response at once. The gallery routes refuse a link that is
// not ours (or a pick's address the link never signed) with 404, and one past its expiry
// or whose job is gone with 410.
#pragma once

#include <cstdint>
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
// plain text with the warning header, except the gallery post's 413 card. The 503 of a
// server whose every slot is taken is a customer's to read: kServerBusyText, with
// Retry-After.
http::Response refusal_response(const DownloadServer& server, int status, const http::Request& partial);
inline constexpr const char* kServerBusyText =
    "Sunucu şu anda çok yoğun. Lütfen birkaç saniye bekleyip tekrar deneyin.";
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

// The name of a link in the server's link gate (delivery/link_gate.h): its routes' kind
// ("indir", "galeri") and what its signature proves, its id and its expiry. Pure.
std::string link_place_name(std::string_view kind, std::string_view id, std::int64_t expiry);
// The answer to a request of a link whose places are all taken: 429 with Retry-After and
// the Turkish text, plain, built without the database, and the connection closed after
// it, so the request holds no slot of the server.
http::Response link_busy_response();
inline constexpr const char* kLinkBusyText =
    "Bu bağlantıyla şu anda çok fazla indirme sürüyor. Lütfen biraz bekleyip tekrar deneyin.";
inline constexpr int kLinkBusyRetrySeconds = 30;

}  // namespace vellano::delivery
