#include "delivery/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "db/connection.h"
#include "db/kept_reader.h"
#include "db/time.h"
#include "delivery/count_journal.h"
#include "delivery/download_coverage.h"
#include "delivery/packaging.h"
#include "delivery/pages.h"
#include "delivery/records.h"
#include "delivery/router.h"
#include "delivery/server.h"
#include "platform/fs.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/log.h"
#include "support/url.h"
#include "support/utf8.h"
#include "support/uuid.h"

namespace vellano::delivery {

namespace {

std::string trim(std::string_view s) { return std::string(support::trim_space_tab_newline(s)); }

// "+"? digits, fitting 64 bits.
std::optional<std::uint64_t> range_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string http_date(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

std::string last_component(const std::string& path) {
  auto pos = path.find_last_of('/');
  std::string name = pos == std::string::npos ? path : path.substr(pos + 1);
  if (name.empty() || !support::is_valid_utf8(name)) return "dosya";
  return name;
}

bool is_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(const std::string& raw, std::uint64_t size) {
  std::string value = trim(raw);
  if (value.rfind("bytes=", 0) != 0 || size == 0) return std::nullopt;
  std::string piece = value.substr(6);
  piece = trim(piece.substr(0, piece.find(',')));
  if (!piece.empty() && piece.front() == '-') {
    auto n = range_number(std::string_view(piece).substr(1));
    if (!n || *n == 0) return std::nullopt;
    std::uint64_t start = *n > size ? 0 : size - *n;
    return std::make_pair(start, size - 1);
  }
  auto dash = piece.find('-');
  if (dash == std::string::npos) return std::nullopt;
  auto a = range_number(std::string_view(piece).substr(0, dash));
  if (!a) return std::nullopt;
  std::string_view rest = std::string_view(piece).substr(dash + 1);
  if (rest.empty()) {
    if (*a >= size) return std::nullopt;
    return std::make_pair(*a, size - 1);
  }
  auto b = range_number(rest);
  if (!b) return std::nullopt;
  std::uint64_t end = std::min(*b, size - 1);
  if (*a >= size || *a > end) return std::nullopt;
  return std::make_pair(*a, end);
}

std::string content_disposition_attachment(const std::string& name) {
  std::string fallback;
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (len == 1 && (is_alnum(c) || c == '_' || c == '-' || c == '.'))
      fallback += static_cast<char>(c);
    else
      fallback += '_';
    i += len;
  }
  std::string encoded;
  for (unsigned char c : name) {
    if (is_alnum(c))
      encoded += static_cast<char>(c);
    else
      encoded += fmt::format("%{:02X}", c);
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", fallback, encoded);
}

std::string mime_for_path(const std::string& path) {
  const std::string p = support::ascii_lower(path);
  auto ends = [&](std::string_view e) { return p.size() >= e.size() && p.compare(p.size() - e.size(), e.size(), e) == 0; };
  if (ends(".zip")) return "application/zip";
  if (ends(".png")) return "image/png";
  if (ends(".gif")) return "image/gif";
  if (ends(".webp")) return "image/webp";
  if (ends(".heic")) return "image/heic";
  if (ends(".mp4")) return "video/mp4";
  if (ends(".mov")) return "video/quicktime";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  return "application/octet-stream";
}

std::optional<std::string> delivery_token_from_download_path(const std::string& link) {
  std::string t = trim(link);
  if (t.empty()) return std::nullopt;
  if (t.front() == '/') t = "http://local" + t;
  auto v = support::url::query_param(t, "t");
  if (!v || v->empty()) return std::nullopt;
  return v;
}

http::Response zip_download_response_for_request(const http::Request& req, const std::string& path,
                                                 const std::string& disposition,
                                                 const std::optional<std::string>& etag) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw support::Error(fmt::format("Dosya açılamadı: {}", std::strerror(errno)));
  auto body = std::make_shared<http::FileBody>();
  body->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw support::Error(fmt::format("Dosya boyutu okunamadı: {}", std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) throw support::Error("Dosya düzenli bir dosya değil");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) throw support::Error("empty zip");

  FileValidators v;
  v.etag = etag ? *etag
                : fmt::format("\"{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_ino), size,
                              static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  v.last_modified = http_date(st.st_mtim.tv_sec);

  // The first and last byte of an honoured Range (plain values rather than an optional
  // pair, which GCC 12 at -O3 takes for maybe-uninitialised).
  bool ranged = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (const auto* r = req.header("Range")) {
    if (auto parsed = parse_range(*r, size)) {
      ranged = true;
      first = parsed->first;
      last = parsed->second;
      // A Range is only honoured while the file is the one the client started with.
      if (const auto* ir = req.header("If-Range"); ir && trim(*ir) != v.etag) ranged = false;
    }
  }

  http::Response res;
  res.headers.emplace_back("Content-Type", mime_for_path(path));
  res.headers.emplace_back("Content-Disposition", disposition);
  res.headers.emplace_back("Accept-Ranges", "bytes");
  if (ranged) {
    res.status = 206;
    res.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    body->offset = first;
    body->length = last - first + 1;
  } else {
    body->offset = 0;
    body->length = size;
  }
  res.headers.emplace_back("ngrok-skip-browser-warning", "true");
  res.headers.emplace_back("ETag", v.etag);
  res.headers.emplace_back("Last-Modified", v.last_modified);
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Cache-Control", "private, no-store");
  res.file = std::move(body);
  return res;
}

namespace {

// The canonical path of an open file. The kernel's own name for the descriptor already
// holds no link, "." or ".." component: one readlink, where resolving the magic link walks
// every component again. A file no longer linked anywhere is resolved the long way, which
// finds no path for it.
std::optional<std::string> open_file_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf && buf[0] == '/') {
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() < kDeleted.size() || path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) != 0)
      return path;
  }
  return platform::fs::real_path(link);
}

}  // namespace

bool open_file_servable(int fd, const std::vector<std::string>& job_folders, bool with_cache) {
  const auto real = open_file_path(fd);
  if (!real) return false;
  std::vector<std::string> folders;
  folders.reserve(job_folders.size() + 1);
  if (with_cache) folders.push_back(deliveries_dir().string());
  folders.insert(folders.end(), job_folders.begin(), job_folders.end());
  // A folder whose very text holds the file's canonical path needs no resolving: every
  // folder along a canonical path is a directory, never a link, so it is its own
  // canonical form. Only the others are resolved.
  for (const auto& folder : folders)
    if (platform::fs::path_within(*real, folder)) return true;
  for (const auto& folder : folders)
    if (auto canonical = platform::fs::real_path(folder); canonical && platform::fs::path_within(*real, *canonical))
      return true;
  return false;
}

std::vector<std::string> job_folder_paths(db::Connection& conn, const std::string& wedding_id) {
  std::vector<std::string> out;
  auto st = conn.prepare("SELECT path FROM wedding_folders WHERE wedding_id = ?1");
  st.bind(1, wedding_id);
  while (st.step())
    if (auto p = st.opt_text(0); p && !p->empty()) out.push_back(*p);
  return out;
}

http::Response link_refused_response(const DownloadServer& server, TokenState state) {
  return html_response(verify_error_page(kLinkRefusedText, server.shared_db()),
                       state == TokenState::expired ? 410 : 403);
}

void record_delivery_download(db::DbMutex& db, const std::string& delivery_id) {
  // The time of the download, whenever the count reaches the database.
  const count_journal::Count count{support::new_uuid_v7(), delivery_id, db::now_iso()};
  std::string why;
  if (count_journal::write_count(db, count, false, count_journal::kWriteWait, &why)) return;
  try {
    count_journal::append(count);
    support::log_line("İndirme şimdi sayılamadı ({}); sayım günlüğe yazıldı, veritabanı açılınca yazılacak", why);
  } catch (const std::exception& e) {
    support::log_line("İndirme sayılamadı: {}; günlüğe de yazılamadı: {}", why, e.what());
  }
}

http::Response respond_delivery_download(const DownloadServer& server, const http::Request& req,
                                         const std::string& token, const std::string& failure_text,
                                         int failure_status) {
  auto failure = [&] { return html_response(verify_error_page(failure_text, server.shared_db()), failure_status); };
  const TokenVerdict verdict = server.check_download_token(token);
  if (verdict.state == TokenState::expired || verdict.state == TokenState::refused) {
    support::log_line("Download failed: {} token",
                      verdict.state == TokenState::expired ? "expired" : "invalid");
    return link_refused_response(server, verdict.state);
  }
  if (verdict.state != TokenState::valid) {
    support::log_line("Download failed: the link-signing key is not available");
    return failure();
  }
  const std::optional<std::string> id = verdict.id;
  // Taken before any look-up: a link whose places are all taken is answered at once.
  auto place = server.link_gate().try_enter(link_place_name("indir", verdict.id, verdict.expiry));
  if (!place) return link_busy_response();
  std::optional<DeliveryDownload> dl;
  std::string name;
  std::vector<std::string> folders;
  bool no_delivery = false;
  try {
    // The thread's kept connection, its own until the reads are done; the disk is
    // touched only afterwards, so a swap of the database file never waits for it.
    db::KeptReader reader(server.lookup_db_path());
    auto& conn = reader.conn();
    try {
      // One read transaction (ended with the use): the row and the job's folders come
      // from one state of the file, and the log's read lock is taken once.
      conn.prepare("BEGIN").run();
      DeliveryDownload d = get_delivery_download(conn, *id);
      folders = job_folder_paths(conn, d.wedding_id);
      if (d.download_filename && !d.download_filename->empty())
        name = *d.download_filename;
      else if (d.packaging.value_or("zip") == "direct")
        name = last_component(d.zip_path);
      else
        name = download_filename_for_wedding(conn, d.wedding_id);
      dl = std::move(d);
    } catch (const db::NoRowsError&) {
      // A delivery still being made or failed is "not ready"; one that is gone refuses
      // its link.
      no_delivery = conn.query_row("SELECT COUNT(*) FROM deliveries WHERE id = ?1",
                                   [](db::Statement& st) { return st.int64(0); }, *id) == 0;
    } catch (const db::SqliteError&) {
      reader.discard();
      throw;
    }
  } catch (const std::exception&) {
  }
  if (dl) {
    if (trim(dl->zip_path).empty() || [&] {
          struct stat st {};
          return ::stat(dl->zip_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
        }()) {
      if (dl->packaging.value_or("zip") != "lazy_zip")
        support::log_line("Download failed: dosya diskte yok ({})", dl->zip_path);
      dl.reset();
    }
  }
  if (no_delivery) {
    // A well-signed link whose delivery is gone or no longer sent: refused.
    support::log_line("Download failed: delivery not found or not sent ({})", *id);
    return link_refused_response(server, TokenState::refused);
  }
  if (!dl) {
    support::log_line("Download failed: delivery not found or package missing ({})", *id);
    return failure();
  }
  http::Response res;
  try {
    res = zip_download_response_for_request(req, dl->zip_path, content_disposition_attachment(name));
  } catch (const std::exception& e) {
    support::log_line("Download failed: {} ({})", e.what(), dl->zip_path);
    return failure();
  }
  // Whatever the database says, nothing outside the delivery cache and the job's own
  // folders goes out.
  if (!open_file_servable(res.file->fd, folders, true)) {
    support::log_line("Download refused: the package lies outside the delivery folders ({})", *id);
    return failure();
  }
  // Counted when the bytes sent through this link cover the whole package.
  if (req.method == "GET") coverage::count_when_whole(res, server.app_state_slot(), *id, token);
  res.lease = std::move(place);
  return res;
}

}  // namespace vellano::delivery
