#include "delivery/router.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <variant>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "customer_copy/customer_copy.h"
#include "delivery/download.h"
#include "delivery/link_gate.h"
#include "delivery/packaging.h"
#include "delivery/pages.h"
#include "delivery/records.h"
#include "delivery/server.h"
#include "delivery/signing_key.h"
#include "delivery/streamsaver.h"
#include "delivery/tokens.h"
#include "scanner/file_index.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/clock.h"
#include "support/log.h"
#include "support/unique_fd.h"
#include "support/url.h"
#include "support/utf8.h"
#include "support/uuid.h"
#include "support/zip_writer.h"

namespace vellano::delivery {

namespace {

constexpr const char* kWarn = "ngrok-skip-browser-warning";
constexpr const char* kNotReadyText = kWebNotReadyText;
constexpr const char* kTooManyFilesText = "Çok fazla dosya seçildi. Lütfen daha az dosya seçip tekrar deneyin.";

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string trim(std::string_view s) { return std::string(support::trim_ascii_space(s)); }

void add_page_headers(http::Response& r) {
  r.headers.emplace_back(kWarn, "true");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

http::Response error_page(const DownloadServer& srv, const std::string& text, int status = 200) {
  return html_response(verify_error_page(text, srv.shared_db()), status);
}

std::string form_value(const std::map<std::string, std::string>& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// The URL as it may be logged: the query and whatever follows "/download/" hidden.
std::string loggable_url(const std::string& url) {
  std::string out = url;
  if (auto q = out.find('?'); q != std::string::npos) out = out.substr(0, q + 1) + "…";
  if (auto d = out.find("/download/"); d != std::string::npos) out = out.substr(0, d + 10) + "…";
  return out;
}

http::Response verification_post(const DownloadServer& srv, const http::Request& req) {
  auto form = support::url::parse_form_body(req.body);
  const std::string t = form_value(form, "t");
  const std::string otp = form_value(form, "otp");
  const std::string phone = form_value(form, "phone");
  auto session = srv.verify_session_token(t);
  if (!session) return error_page(srv, "Doğrulama bağlantısının süresi dolmuş. E-postanızdaki yeni bağlantıyı kullanın.");
  const db::SharedDb db = srv.shared_db();
  if (!db || !srv.web_verifier()) return error_page(srv, kNotReadyText);
  std::string preset = stored_workspace_preset(db);
  auto outcome = srv.web_verifier()(*session, otp, phone);
  if (auto* text = std::get_if<std::string>(&outcome))
    return html_response(verify_form_html(t, *text, phone, preset), 200, PagePolicy::verify_form);
  if (auto* follows = std::get_if<WebLinkPending>(&outcome))
    return html_response(verify_link_follows_html(follows->text), 200);
  const auto& r = std::get<WebVerificationResult>(outcome);
  CustomerPageInput in;
  in.preset = preset;
  in.display_name = r.display_name;
  in.subtitle = r.subtitle;
  in.photo_count = r.photo_count;
  in.video_count = r.video_count;
  in.download_url = r.download_url;
  in.studio_name = r.studio_name;
  in.verified = true;
  in.days = r.days;
  in.size = r.size;
  in.ready = r.ready;
  in.token = delivery_token_from_download_path(r.download_url);
  in.download_filename = r.download_filename;
  return html_response(delivery_customer_page_html(in), 200, PagePolicy::download);
}

constexpr const char* kGalleryLinkRefusedText = "İndirme bağlantısı geçersiz veya süresi dolmuş.";
constexpr const char* kGalleryPageRefusedText = "Galeri bağlantısı geçersiz veya süresi dolmuş.";
constexpr const char* kGalleryNothingFoundText = "Seçilen dosyalar bulunamadı.";
constexpr const char* kGalleryPickReplacedText =
    "Bu indirme bağlantısının yerine galeride daha yeni bir seçim yapıldı. Son seçtiğiniz dosyaları indirmek için "
    "galeride \"Seçilenleri İndir\" düğmesine yeniden basın.";

// The status of a gallery link's refusal: 410 for a link past its expiry or whose job is
// gone, 404 for a link that is not ours.
constexpr int kGalleryGone = 410;
constexpr int kGalleryUnknown = 404;

// What the gallery routes answer for a link they refuse: `text` with the refusal's status,
// or, while no link can be checked (the key is not known yet), the not-ready card with
// 503. The addresses of a link's packages answer as its page does.
http::Response gallery_refused(const DownloadServer& srv, const char* text, int status) {
  if (status == 503) return error_page(srv, kNotReadyText, 503);
  return error_page(srv, text, status);
}

int refusal_status(TokenState state) {
  switch (state) {
    case TokenState::expired:
      return kGalleryGone;
    case TokenState::unavailable:
      return 503;
    default:
      return kGalleryUnknown;
  }
}

std::string gallery_zip_name() {
  std::time_t now = static_cast<std::time_t>(support::clock::unix_now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  return fmt::format("dugun-secim-{:04}{:02}{:02}.zip", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool job_exists(db::DbMutex& db, const std::string& job) {
  auto guard = db.lock();
  return guard->query_row("SELECT COUNT(*) FROM weddings WHERE id = ?1",
                          [](const db::Statement& row) { return row.int64(0); }, job) > 0;
}

// A verified gallery link whose job exists: its job, its expiry, the key that signed it,
// the database, and the place among the link's answers in flight that the answer holds.
struct GalleryLink {
  std::string job;
  std::int64_t expiry = 0;
  std::string key;
  db::SharedDb db;
  std::shared_ptr<void> place;
};

// The first steps of every gallery route: the link checked, one of its places taken
// (before anything is read: a link whose places are all taken is answered at once), its
// job found. Either the link or the answer that refuses it (with `refused_text`).
std::variant<GalleryLink, http::Response> enter_gallery(const DownloadServer& srv, const std::string& token,
                                                       const char* refused_text) {
  const TokenVerdict verdict = srv.check_gallery_token(token);
  if (verdict.state != TokenState::valid) return gallery_refused(srv, refused_text, refusal_status(verdict.state));
  GalleryLink link;
  link.job = verdict.id;
  link.expiry = verdict.expiry;
  link.place = srv.link_gate().try_enter(link_place_name("galeri", link.job, link.expiry));
  if (!link.place) return link_busy_response();
  try {
    link.key = srv.signing_key()->get();
  } catch (const std::exception&) {
    return gallery_refused(srv, refused_text, 503);
  }
  link.db = srv.shared_db();
  if (!link.db) return error_page(srv, kNotReadyText, 503);
  try {
    if (!job_exists(*link.db, link.job)) return gallery_refused(srv, refused_text, kGalleryGone);
  } catch (const std::exception& e) {
    support::log_line("Gallery: the job could not be read: {}", e.what());
    return error_page(srv, kNotReadyText, 503);
  }
  return link;
}

// Answers a gallery route: `answer` runs for a link enter_gallery lets through, and its
// answer holds the link's place.
template <typename Answer>
http::Response with_gallery_link(const DownloadServer& srv, const std::string& token, const char* refused_text,
                                 Answer answer) {
  auto entered = enter_gallery(srv, token, refused_text);
  if (auto* refusal = std::get_if<http::Response>(&entered)) return std::move(*refusal);
  auto& link = std::get<GalleryLink>(entered);
  http::Response res = answer(link);
  res.lease = std::move(link.place);
  return res;
}

// The signature of a pick's download address, bound to the link's token.
std::string pick_signature(const std::string& key, const std::string& token, const std::string& pick) {
  return tokens::mac_hex(key, "gallery-zip:" + token + ":" + pick);
}

bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The stream of a pick's ZIP. With `package`, the bytes are also written to its ".part"
// (the caller holds its build claim): a client that breaks off does not stop the build,
// so its resume finds the package complete. Once it is whole the package is kept (its
// stamps written, the ".part" renamed, the link's older package removed) only while the
// link's record still names this pick: a pick replaced meanwhile is sent but not kept; a
// job deleted meanwhile (its record gone) gets the body cut and keeps nothing. A file that
// fails or changes size aborts the body before its last chunk (and drops the ".part").
// The kept package is recorded as build `build`, the ETag the streamed answer carried, so
// a resume of this very answer is served from it.
std::function<bool(http::ChunkSink&)> gallery_stream(std::vector<FileIndexEntry> chosen, std::vector<std::string> folders,
                                                     std::optional<GalleryPackage> package, std::string key,
                                                     std::shared_ptr<BuildClaim> claim, std::string build) {
  return [chosen = std::move(chosen), folders = std::move(folders), package = std::move(package), key = std::move(key),
          claim = std::move(claim), build = std::move(build)](http::ChunkSink& sink) {
    const std::string part = package ? package->zip.string() + ".part" : std::string();
    support::UniqueFd out;
    std::uint64_t inode = 0;
    bool client = true;
    try {
      if (package) {
        out = support::UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        struct stat st {};
        if (!out.valid() || ::fstat(out.get(), &st) != 0) throw support::Error("Galeri paketi yazılamadı");
        inode = static_cast<std::uint64_t>(st.st_ino);
      }
      auto zip = support::zip::ZipWriter::to_sink([&](const char* d, std::size_t n) {
        if (out.valid()) {
          std::size_t done = 0;
          while (done < n) {
            const ssize_t w = ::write(out.get(), d + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) throw support::Error("Galeri paketi yazılamadı");
            done += static_cast<std::size_t>(w);
          }
        }
        if (client && !sink.write(d, n)) {
          client = false;
          if (!out.valid()) throw support::Error("İstemci bağlantısı kapandı");
        }
      });
      const auto names = entry_names(chosen);
      std::vector<GalleryStamp> stamps;
      stamps.reserve(chosen.size());
      for (std::size_t i = 0; i < chosen.size(); ++i) {
        // Only files of the job's own folders: the file is opened here and checked on its
        // descriptor, and the writer reads that very file through it, so a path swapped
        // for a link after the listing cannot lead elsewhere.
        const support::UniqueFd in(::open(chosen[i].full_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid()) throw support::Error(fmt::format("Dosya okunamadı: {}", chosen[i].full_path));
        if (!open_file_servable(in.get(), folders, false))
          throw support::Error(fmt::format("Dosya işin klasörlerinin dışında: {}", chosen[i].full_path));
        // Stamped before it is read: a change while it is copied then shows at the next
        // request as a package to build again.
        auto stamp = gallery_stamp_of_fd(chosen[i], in.get());
        if (!stamp) throw support::Error(fmt::format("Dosya bilgisi okunamadı: {}", chosen[i].full_path));
        stamps.push_back(std::move(*stamp));
        zip.add_file(names[i], fmt::format("/proc/self/fd/{}", in.get()), support::zip::Method::store);
      }
      zip.finish();
      if (out.valid()) {
        if (::fsync(out.get()) != 0) throw support::Error("Galeri paketi yazılamadı");
        out = support::UniqueFd();
        // The link's record goes with its job: a job deleted meanwhile gets its
        // download cut. A pick replaced meanwhile is still the customer's download, but
        // it is not kept.
        const auto current = read_gallery_selection(key, *package);
        if (!current) throw support::Error("Galeri bağlantısının seçimi artık yok");
        if (current->pick != package->pick) {
          ::unlink(part.c_str());
          return client;
        }
        write_gallery_stamps(*package, GalleryBuild{build, inode, std::move(stamps)});
        if (::rename(part.c_str(), package->zip.c_str()) != 0) {
          ::unlink(gallery_stamps_path(*package).c_str());
          throw support::Error("Galeri paketi yazılamadı");
        }
        drop_other_gallery_packages(*package);
      }
      return client;
    } catch (const std::exception& e) {
      support::log_line("Gallery zip download error: {}", e.what());
      if (package) {
        out = support::UniqueFd();
        ::unlink(part.c_str());
      }
      return false;
    }
  };
}

// The selection's POST for a link let through.
http::Response gallery_zip_answer(const DownloadServer& srv, const std::map<std::string, std::string>& form,
                                  const std::string& t, const GalleryLink& link) {
  std::vector<std::string> ids;
  const std::string files = form_value(form, "files");
  std::size_t start = 0;
  while (start <= files.size()) {
    auto comma = files.find(',', start);
    std::string piece = trim(std::string_view(files).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) ids.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (ids.empty()) return error_page(srv, "Lütfen en az bir dosya seçin.");
  std::vector<FileIndexEntry> chosen;
  try {
    chosen = collect_gallery_files(srv.app_state_slot(), link.job, ids);
  } catch (const std::exception&) {
    chosen.clear();
  }
  if (chosen.empty()) return error_page(srv, kGalleryNothingFoundText);
  std::vector<std::string> pick;
  pick.reserve(chosen.size());
  for (const auto& f : chosen) pick.push_back(f.id);
  auto package = gallery_package_for(link.key, t, link.job, link.expiry, pick);
  if (!package) return error_page(srv, kGalleryNothingFoundText);
  cleanup_gallery_packages(*link.db, CleanupMode::before_new_zip);
  try {
    write_gallery_selection(*package, pick);
  } catch (const std::exception& e) {
    support::log_line("Gallery zip download error: {}", e.what());
    return error_page(srv, "ZIP oluşturulamadı. Lütfen tekrar deneyin.");
  }
  // The earlier pick's package is no longer served: it goes now.
  drop_other_gallery_packages(*package);
  http::Response res;
  res.status = 303;
  res.headers.emplace_back("Location", fmt::format("/galeri/paket?t={}&p={}&s={}", support::url::percent_encode(t),
                                                   package->pick, pick_signature(link.key, t, package->pick)));
  add_page_headers(res);
  return res;
}

// The POST of the gallery's selection: browsers do not resume a POST, so the answer is
// a redirect to a signed GET of the pick's package, which they can resume.
http::Response gallery_zip(const DownloadServer& srv, const http::Request& req) {
  auto form = support::url::parse_form_body(req.body);
  const std::string t = form_value(form, "t");
  return with_gallery_link(srv, t, kGalleryLinkRefusedText, [&](const GalleryLink& link) {
    return gallery_zip_answer(srv, form, t, link);
  });
}

// The ETag of a gallery package's answers: its build's id.
std::string gallery_etag(const std::string& build) { return fmt::format("\"{}\"", build); }

// The signed GET of a pick's package for a link let through. The pick must be the link's
// last one and every file of it still listed for the job and readable; then the kept
// package, whole or by Range (If-Range compared with its build's ETag), when it was built
// from the files as they are now (same paths, sizes and modification times); otherwise the
// ZIP streamed while it is built again as a new build (and kept when the disk has room and
// no other build of it runs).
http::Response gallery_package_answer(const DownloadServer& srv, const http::Request& req, const std::string& t,
                                      const GalleryLink& link) {
  const std::string p = support::url::query_param(req.target, "p").value_or("");
  const std::string s = support::url::query_param(req.target, "s").value_or("");
  // An address this link never signed is not ours, as a link that is not ours is.
  if (p.size() != 16 || !same_text(s, pick_signature(link.key, t, p)))
    return gallery_refused(srv, kGalleryLinkRefusedText, kGalleryUnknown);
  auto package = gallery_package_for(link.key, t, link.job, link.expiry, {});
  if (!package) return gallery_refused(srv, kGalleryPageRefusedText, kGalleryUnknown);
  package->pick = p;
  package->zip = package->zip.parent_path() /
                 (package->selection.stem().string() + "-" + p + ".zip");
  const std::string disposition = content_disposition_attachment(gallery_zip_name());

  // The signature proves this pick was made on this link: when the link's record names
  // another, a later selection replaced it.
  const auto selection = read_gallery_selection(link.key, *package);
  if (!selection) return error_page(srv, kGalleryLinkRefusedText);
  if (selection->pick != p) return error_page(srv, kGalleryPickReplacedText);
  std::vector<FileIndexEntry> chosen;
  try {
    chosen = collect_gallery_files(srv.app_state_slot(), link.job, selection->ids);
  } catch (const std::exception& e) {
    // The index could not be read now: that says nothing of the kept package, which stays.
    support::log_line("Gallery zip download error: {}", e.what());
    return error_page(srv, "İndirme başarısız oldu.");
  }
  const auto now = chosen.size() == selection->ids.size() ? current_gallery_stamps(chosen) : std::nullopt;
  if (!now) {
    // A file of the pick left the index or the disk: its package is no longer the pick.
    drop_gallery_package(*package);
    return error_page(srv, kGalleryNothingFoundText);
  }

  struct stat st {};
  if (::stat(package->zip.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    const auto built = read_gallery_stamps(*package);
    if (built && built->files == *now) {
      try {
        auto res = zip_download_response_for_request(req, package->zip.string(), disposition, gallery_etag(built->id));
        if (!res.file || !open_file_servable(res.file->fd, {}, true)) return error_page(srv, "İndirme başarısız oldu.");
        // The record is believed only of the file it was written for: a build kept
        // between the reading of the record and the opening is answered as a new one.
        struct stat opened {};
        if (::fstat(res.file->fd, &opened) == 0 && static_cast<std::uint64_t>(opened.st_ino) == built->inode)
          return res;
        support::log_line("Gallery zip built again: the kept package is not the one its record names");
      } catch (const std::exception& e) {
        support::log_line("Gallery zip download error: {}", e.what());
        return error_page(srv, "İndirme başarısız oldu.");
      }
    } else {
      support::log_line("Gallery zip built again: a picked file changed since it was kept");
      drop_gallery_package(*package);
    }
  }

  std::vector<std::string> folders;
  try {
    auto guard = link.db->lock();
    folders = job_folder_paths(guard.conn(), link.job);
  } catch (const std::exception& e) {
    support::log_line("Gallery zip download error: {}", e.what());
    return error_page(srv, "İndirme başarısız oldu.");
  }

  std::uint64_t total = 0;
  for (const auto& f : chosen) total += static_cast<std::uint64_t>(std::max<std::int64_t>(f.size_bytes, 0));
  std::shared_ptr<BuildClaim> claim;
  std::optional<GalleryPackage> kept;
  if (auto c = BuildClaim::try_take(package->zip.string())) {
    if (gallery_package_fits(total)) {
      claim = std::make_shared<BuildClaim>(std::move(*c));
      kept = package;
    } else {
      support::log_line("Gallery zip not kept: not enough free space");
    }
  }
  // A build of its own: a resume that names it is served from the package it keeps, and
  // one that names any other build gets the whole package.
  const std::string build = support::new_uuid_v4();
  http::Response res;
  res.headers.emplace_back("Content-Type", "application/zip");
  res.headers.emplace_back("Content-Disposition", disposition);
  res.headers.emplace_back(kWarn, "true");
  res.headers.emplace_back("ETag", gallery_etag(build));
  res.headers.emplace_back("Last-Modified", http_date(support::clock::unix_now()));
  res.headers.emplace_back("Cache-Control", "private, no-store");
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.stream = gallery_stream(std::move(chosen), std::move(folders), std::move(kept), link.key, std::move(claim), build);
  return res;
}

// The signed GET of a pick's package. A link the gallery page refuses, also for a job
// deleted since, gets the gallery page's refusal.
http::Response gallery_package(const DownloadServer& srv, const http::Request& req) {
  const std::string t = support::url::query_param(req.target, "t").value_or("");
  return with_gallery_link(srv, t, kGalleryPageRefusedText, [&](const GalleryLink& link) {
    return gallery_package_answer(srv, req, t, link);
  });
}

http::Response gallery_asset(const DownloadServer& srv, const http::Request& req) {
  const std::string t = support::url::query_param(req.target, "t").value_or("");
  const std::string fid = support::url::query_param(req.target, "fid").value_or("");
  const TokenVerdict verdict = srv.check_gallery_token(t);
  if (verdict.state != TokenState::valid) return text_response(404, "Not Found");
  const std::optional<std::string> job = verdict.id;
  auto place = srv.link_gate().try_enter(link_place_name("galeri", verdict.id, verdict.expiry));
  if (!place) return link_busy_response();
  auto state = state::state_from_slot(srv.app_state_slot());
  if (!state) return text_response(404, "Not Found");
  std::optional<FileIndexEntry> entry;
  try {
    entry = scanner::get_file_for_wedding(*state->db, *job, fid);
  } catch (const std::exception&) {
    entry.reset();
  }
  if (!entry) return text_response(404, "Not Found");
  std::vector<std::string> folders;
  try {
    auto guard = state->db->lock();
    folders = job_folder_paths(guard.conn(), *job);
  } catch (const std::exception& e) {
    support::log_line("Gallery asset: job folders unreadable: {}", e.what());
    return text_response(404, "Not Found");
  }
  int fd = ::open(entry->full_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text_response(404, "Not Found");
  auto body = std::make_shared<http::FileBody>();
  body->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return text_response(404, "Not Found");
  // Only files of the job's own folders, whatever the index says.
  if (!open_file_servable(fd, folders, false)) {
    support::log_line("Gallery asset refused: outside the job's folders");
    return text_response(404, "Not Found");
  }
  body->length = static_cast<std::uint64_t>(st.st_size);
  auto slash = entry->full_path.find_last_of('/');
  std::string fname = slash == std::string::npos ? entry->full_path : entry->full_path.substr(slash + 1);
  if (fname.empty() || !support::is_valid_utf8(fname)) fname = "dosya";
  http::Response res;
  res.headers.emplace_back("Content-Type", mime_for_path(entry->full_path));
  res.headers.emplace_back("Content-Disposition", content_disposition_attachment(fname));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Cache-Control", "private, no-store");
  res.file = std::move(body);
  res.lease = std::move(place);
  return res;
}

// The StreamSaver files by name; the query (StreamSaver's relay page is loaded with one)
// is ignored. The relay page accepts streams from whoever frames it, so only our own
// pages may frame it.
http::Response streamsaver_answer(const http::Request& req) {
  std::string_view path(req.target);
  path = path.substr(0, path.find('?'));
  auto file = streamsaver_file(path.substr(kStreamSaverPrefix.size()));
  if (!file) return text_response(404, "Not Found");
  http::Response r;
  r.headers.emplace_back("Content-Type", std::string(file->content_type));
  add_page_headers(r);
  if (path.ends_with("/mitm.html")) r.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'self'");
  r.body = std::string(file->body);
  return r;
}

http::Response download_status(const DownloadServer& srv, const http::Request& req) {
  nlohmann::ordered_json j;
  auto id = srv.verify_token(support::url::query_param(req.target, "t").value_or(""));
  if (!id) {
    j["ready"] = false;
    j["message"] = "invalid_token";
    return json_response(j.dump());
  }
  auto state = state::state_from_slot(srv.app_state_slot());
  std::optional<Delivery> d;
  if (state) {
    try {
      auto guard = state->db->lock();
      d = get_delivery(guard.conn(), *id);
    } catch (const std::exception&) {
      d.reset();
    }
  }
  if (!d) {
    j["ready"] = false;
    j["message"] = "unknown";
    return json_response(j.dump());
  }
  // The readiness looks at the disk: measured after the mutex was released.
  j["ready"] = zip_ready_for_customer(*d);
  j["packaging"] = d->packaging.value_or("zip");
  j["zip_size"] = d->zip_size.value_or(0);
  j["status"] = d->status;
  return json_response(j.dump());
}

http::Response fallback(const DownloadServer& srv, const http::Request& req) {
  const std::string& url = req.target;
  std::string text = trim(std::string_view(url).substr(0, url.find('#')));
  std::optional<std::string> token;
  std::string path = text;
  if (auto q = text.find('?'); q != std::string::npos) {
    path = text.substr(0, q);
    std::string query = text.substr(q + 1);
    std::size_t s = 0;
    while (s <= query.size()) {
      auto amp = query.find('&', s);
      std::string piece = query.substr(s, amp == std::string::npos ? std::string::npos : amp - s);
      if (starts_with(piece, "t=")) {
        if (auto t = decode_token_param(piece.substr(2))) {
          token = t;
          break;
        }
      }
      if (amp == std::string::npos) break;
      s = amp + 1;
    }
  }
  if (!token) {
    path = trim(path);
    if (auto d = path.find("/download/"); d != std::string::npos) {
      std::string rest = trim(std::string_view(path).substr(d + 10));
      while (!rest.empty() && rest.back() == '/') rest.pop_back();
      std::string lower = support::ascii_lower(rest);
      bool is_file = lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".zip") == 0;
      if (!rest.empty() && !is_file) token = decode_token_param(rest);
    }
  }
  if (token)
    return respond_delivery_download(srv, req, *token, "İndirme bağlantısı geçersiz veya dosya bulunamadı.", 404);
  if (url.find("/download/") != std::string::npos)
    support::log_line("Download failed: could not parse token from {}", loggable_url(url));
  return text_response(404, "Not Found");
}

}  // namespace

std::optional<std::string> decode_token_param(std::string_view raw) {
  std::string v = support::url::percent_decode(raw);
  if (!support::is_valid_utf8(v)) return std::nullopt;
  v = trim(v);
  while (!v.empty() && v.back() == '/') v.pop_back();
  if (v.empty()) return std::nullopt;
  return v;
}

http::Response html_response(std::string html, int status, PagePolicy policy) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  add_page_headers(r);
  r.headers.emplace_back("Content-Security-Policy", content_security_policy(policy));
  r.body = std::move(html);
  return r;
}

http::Response html_response(std::string html, int status) {
  return html_response(std::move(html), status, PagePolicy::card);
}

http::Response json_response(std::string json) {
  http::Response r;
  r.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  add_page_headers(r);
  r.body = std::move(json);
  return r;
}

std::string link_place_name(std::string_view kind, std::string_view id, std::int64_t expiry) {
  return fmt::format("{}:{}:{}", kind, id, expiry);
}

http::Response link_busy_response() {
  http::Response r = text_response(429, kLinkBusyText);
  r.headers.emplace_back("Retry-After", std::to_string(kLinkBusyRetrySeconds));
  r.headers.emplace_back("Cache-Control", "no-store");
  r.close = true;
  return r;
}

http::Response text_response(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.headers.emplace_back(kWarn, "true");
  r.body = std::move(body);
  return r;
}

bool is_big_body_request(const http::Request& head) {
  return head.method == "POST" && starts_with(head.target, "/galeri/indir");
}

http::Response refusal_response(const DownloadServer& server, int status, const http::Request& partial) {
  if (status == 413 && is_big_body_request(partial)) {
    auto r = html_response(verify_error_page(kTooManyFilesText, server.shared_db()), 413);
    return r;
  }
  static const std::map<int, const char*> texts = {
      {400, "Bad Request"}, {408, "Request Timeout"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {431, "Request Header Fields Too Large"}, {503, kServerBusyText}};
  auto it = texts.find(status);
  http::Response r = text_response(status, it == texts.end() ? "Error" : it->second);
  if (status == 503) r.headers.emplace_back("Retry-After", "5");
  return r;
}

http::Response handle_http_request(const DownloadServer& srv, const http::Request& req) {
  try {
    const std::string& url = req.target;
    if (req.method == "POST" && starts_with(url, "/dogrula")) return verification_post(srv, req);
    if (req.method == "POST" && starts_with(url, "/galeri/indir")) return gallery_zip(srv, req);
    if (req.method == "GET" && !url.empty()) {
      if (url == "/" || starts_with(url, "/?") || url == "/health") return text_response(200, "Vellano OK");
      if (starts_with(url, "/dogrula")) {
        const std::string t = support::url::query_param(url, "t").value_or("");
        if (t.empty() || !srv.verify_session_token(t))
          return error_page(srv, "Geçersiz veya süresi dolmuş doğrulama bağlantısı.");
        return html_response(
            verify_form_html(t, std::nullopt, std::nullopt, stored_workspace_preset(srv.shared_db())), 200,
            PagePolicy::verify_form);
      }
      if (starts_with(url, "/galeri/assets")) return gallery_asset(srv, req);
      if (starts_with(url, "/galeri/paket")) return gallery_package(srv, req);
      if (starts_with(url, "/galeri")) {
        const std::string t = support::url::query_param(url, "t").value_or("");
        return with_gallery_link(srv, t, kGalleryPageRefusedText, [&](const GalleryLink& link) {
          auto page = render_gallery_page(link.db, link.job, t);
          // The job is there: a page that cannot be built now is a read that failed.
          if (!page) return error_page(srv, kNotReadyText, 503);
          return html_response(std::move(*page), 200, PagePolicy::gallery);
        });
      }
      if (starts_with(url, kStreamSaverPrefix)) return streamsaver_answer(req);
      if (starts_with(url, "/indir/durum")) return download_status(srv, req);
      if (starts_with(url, "/indir/dosya"))
        return respond_delivery_download(
            srv, req, support::url::query_param(url, "t").value_or(""),
            "Dosyalar şu an hazır değil. Birkaç dakika sonra tekrar deneyin veya stüdyonuzla iletişime geçin.", 503);
      if (starts_with(url, "/indir")) {
        const std::string t = support::url::query_param(url, "t").value_or("");
        const TokenVerdict verdict = srv.check_download_token(t);
        if (verdict.state == TokenState::unavailable) return error_page(srv, kNotReadyText, 503);
        if (verdict.state != TokenState::valid) return link_refused_response(srv, verdict.state);
        auto place = srv.link_gate().try_enter(link_place_name("indir", verdict.id, verdict.expiry));
        if (!place) return link_busy_response();
        auto page = render_delivery_landing(srv.shared_db(), verdict.id, t);
        if (!page) return link_refused_response(srv, TokenState::refused);
        auto res = html_response(std::move(*page), 200, PagePolicy::download);
        res.lease = std::move(place);
        return res;
      }
    }
    return fallback(srv, req);
  } catch (const std::exception& e) {
    support::log_line("Customer server: request failed: {}", e.what());
    http::Response r = text_response(500, "Internal Server Error");
    r.close = true;
    return r;
  }
}

}  // namespace vellano::delivery
