/*
 * Finds the tunnel programs by running them, and turns the stored settings into the list of
 * providers to try. Candidate paths pass a file check and then a short probe, and the first to
 * pass is taken. bore also has a copy in the data folder, which download_bore installs and
 * find_bore deletes once it stops working. provider_order combines these lookups with the settings
 * and the manager's note that the relay is blocked. No lookup result is cached, so each call
 * starts processes again and may wait for them.
 */
#include "tunnel/programs.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "branding/paths.h"
#include "platform/user_dirs.h"
#include "settings/store.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/http.h"
#include "support/lines.h"
#include "support/log.h"
#include "support/utf8.h"
#include "tunnel/config.h"
#include "turkish/text.h"

namespace vellano::tunnel {

namespace {

std::string trim(std::string_view s) { return std::string(turkish::trim_unicode_space(s)); }

// Only a leading "~/" is expanded; "~name/x" stays as it is. Without a home folder the result is
// empty, which program_candidates drops.
std::string expand_home(const std::string& candidate) {
  if (candidate.rfind("~/", 0) != 0) return candidate;
  auto home = platform::home_dir();
  if (!home) return std::string();
  return (*home / candidate.substr(2)).string();
}

// stat follows symbolic links, so a link to a regular file passes. Execute permission is not
// looked at here; without it the probe's execve fails.
bool is_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The timeout applies to each candidate, not to the whole search, so a candidate that hangs delays
// the ones after it.
std::optional<std::string> first_passing(const std::vector<std::string>& fixed, const std::string& name,
                                         const std::string& arg) {
  const Config c = config();
  for (const auto& cand : program_candidates(fixed, name)) {
    if (!is_file(cand)) continue;
    if (probe_program(cand, arg, c.probe_timeout, false).exited_ok) return cand;
  }
  return std::nullopt;
}

// `ok` tells a file that could not be opened from one that is merely empty.
std::string read_text_file(const std::filesystem::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  ok = static_cast<bool>(in);
  if (!ok) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string strip_chars(std::string s, char ch) {
  while (!s.empty() && s.front() == ch) s.erase(s.begin());
  while (!s.empty() && s.back() == ch) s.pop_back();
  return s;
}

// Two lower-case digits for each byte, high half first: 0x0a gives "0a", and a 32-byte digest
// gives 64 characters. download_bore compares against this lower-case form.
std::string hex(const unsigned char* d, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // A failed digest gives the empty text. That cannot pass as a match in download_bore, which has
  // already refused an empty expected digest.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hex(md, len);
}

}  // namespace

std::vector<std::string> program_candidates(const std::vector<std::string>& fixed, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& f : fixed) {
    std::string p = expand_home(f);
    if (!p.empty()) out.push_back(p);
  }
  // With the PATH search turned off, only the configured places count.
  if (!config().search_path) return out;
  const char* path = std::getenv("PATH");
  if (!path) return out;
  std::string_view rest(path);
  // Splits PATH at its colons. For "bore", the value "/usr/bin::bin:/opt/" gives "/usr/bin/bore"
  // and "/opt/bore"; the empty entry and the relative "bin" are skipped. Duplicates are kept.
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // A relative entry would make the program depend on the current folder.
    if (!entry.empty() && entry.front() == '/') {
      std::string dir(entry);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      out.push_back(dir + "/" + name);
    }
    // The last entry has no colon after it, so the end is tested only once that entry has been
    // handled.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

std::optional<std::string> find_cloudflared() {
  return first_passing(config().cloudflared_candidates, "cloudflared", "--version");
}

std::optional<std::string> find_ngrok() { return first_passing(config().ngrok_candidates, "ngrok", "version"); }

bool is_valid_bore_binary(const std::string& path) {
  if (!is_file(path)) return false;
  // The output is needed because exit status 0 alone would also accept an unrelated program that
  // knows "--version".
  const ProbeResult r = probe_program(path, "--version", config().probe_timeout, true);
  if (!r.exited_ok) return false;
  return support::ascii_lower(support::valid_utf8(r.output)).find("bore") != std::string::npos;
}

std::filesystem::path data_folder_bore() { return branding::resolve_app_data_dir() / "bore"; }

std::optional<std::string> find_bore() {
  for (const auto& cand : program_candidates(config().bore_candidates, "bore")) {
    if (is_valid_bore_binary(cand)) return cand;
  }
  const std::string own = data_folder_bore().string();
  if (is_valid_bore_binary(own)) return own;
  std::error_code ec;
  // Only the data folder's own copy is deleted; a failing candidate from the configuration or PATH
  // is just passed over. The error code keeps a failed delete from throwing.
  if (std::filesystem::exists(own, ec)) std::filesystem::remove(own, ec);
  return std::nullopt;
}

std::string resolve_ngrok_authtoken(const std::string& setting) {
  const std::string direct = trim(setting);
  if (!direct.empty()) return direct;
  std::vector<std::filesystem::path> files;
  // The order matters: the second file is consulted only when the first yields no token.
  if (auto cfg = platform::config_dir()) files.push_back(*cfg / "ngrok" / "ngrok.yml");
  if (auto home = platform::home_dir()) files.push_back(*home / ".ngrok2" / "ngrok.yml");
  for (const auto& f : files) {
    bool ok = false;
    const std::string text = read_text_file(f, ok);
    // One invalid byte rules out the whole file, and the search moves on to the next.
    if (!ok || !support::is_valid_utf8(text)) continue;
    std::string found;
    support::for_each_line(text, [&](std::string_view line) {
      const std::string t = trim(line);
      // "authtoken:" is 10 characters long, hence both tens. The line was trimmed first, so an
      // indented key counts too. Returning true asks for the next line.
      if (t.size() < 10 || t.rfind("authtoken:", 0) != 0) return true;
      found = strip_chars(strip_chars(trim(t.substr(10)), '"'), '\'');
      // An empty value does not end the search; a later line of the same file may still hold the
      // token.
      return found.empty();
    });
    if (!found.empty()) return found;
  }
  return {};
}

bool is_placeholder_cloudflare_url(const std::string& text) {
  const std::string t = support::ascii_lower(trim(text));
  if (t.empty()) return true;
  // The words are looked for anywhere in the lowered text, so a host that merely contains one of
  // them counts as a placeholder too.
  for (const char* word : {"siteniz", "example.com", "yourdomain", "localhost", "127.0.0.1"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

bool is_valid_named_tunnel_url(const std::string& text) {
  const std::string t = trim(text);
  if (is_placeholder_cloudflare_url(t)) return false;
  std::string rest;
  if (support::ascii_istarts_with(t, "https://")) {
    rest = t.substr(8);
  } else if (support::ascii_istarts_with(t, "http://")) {
    rest = t.substr(7);
  } else {
    return false;
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host = authority.substr(0, authority.find(':'));
  if (host.empty()) return false;
  // Other characters are refused, among them non-ASCII letters and the brackets of an IPv6
  // address.
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '.';
    if (!ok) return false;
  }
  // Counts the parts between dots: "a.b.c" has three and passes, "b.c" has two and is refused. An
  // empty part, as in "a..c" or after a trailing dot, is refused at once.
  int labels = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    std::string label = host.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (label.empty()) return false;
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return labels >= 3;
}

std::optional<std::pair<std::string, std::string>> cloudflare_named_config(const std::string& token_setting,
                                                                          const std::string& url_setting) {
  // Text pasted in front of the token is cut away: "run eyJabc" becomes "eyJabc". A value without
  // "eyJ" is kept whole.
  std::string token = trim(token_setting);
  // The token is Base64 of a JSON object: "eyJ" encodes its opening brace and quote.
  if (auto pos = token.find("eyJ"); pos != std::string::npos) token = trim(token.substr(pos));
  if (token.empty()) return std::nullopt;
  const std::string url = trim(url_setting);
  // A token without a usable address is worth nothing here; launch_cloudflared then opens a quick
  // tunnel.
  if (!is_valid_named_tunnel_url(url)) return std::nullopt;
  return std::make_pair(token, url);
}

std::optional<std::string> read_setting(db::DbMutex& db, const std::string& key) {
  try {
    // The lock covers one key only, so two settings read one after the other may come from before
    // and after a save. It is released before the handler below writes to the log.
    auto g = db.lock();
    return settings::store::get_setting(g.conn(), key).value_or("");
  } catch (const std::exception& e) {
    support::log_line("Tünel: {} okunamadı, yok sayılıyor: {}", key, e.what());
    return std::nullopt;
  }
}

std::vector<TunnelProvider> provider_order(const state::AppState& state) {
  // An unreadable choice becomes "auto", while a missing one gives the empty text; both end in the
  // else branch.
  const std::string choice = support::ascii_lower(trim(read_setting(*state.db, "tunnel_provider").value_or("auto")));
  std::vector<TunnelProvider> order;
  if (choice == "ngrok") {
    // An unreadable token setting is treated as empty, so ngrok's own configuration files can
    // still supply one. If they do not, the list stays empty and TunnelManager::start refuses.
    const std::string token = resolve_ngrok_authtoken(read_setting(*state.db, "ngrok_authtoken").value_or(""));
    if (!token.empty()) order.push_back(TunnelProvider::Ngrok);
  } else {
    const bool bore = !state.tunnel || !state.tunnel->bore_isp_blocked();
    // Probed once and remembered, as both places below need the answer.
    const bool cloudflared = find_cloudflared().has_value();
    // The studio that chose cloudflared gets it first; bore stays as the fallback.
    if (choice == "cloudflared" && cloudflared) order.push_back(TunnelProvider::Cloudflared);
    if (bore) order.push_back(TunnelProvider::Bore);
    if (choice != "cloudflared" && cloudflared) order.push_back(TunnelProvider::Cloudflared);
    // Reached when bore is blocked and cloudflared was not found: bore is tried all the same.
    if (order.empty()) order.push_back(TunnelProvider::Bore);
  }
  std::string names;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i) names += " → ";
    names += display_name(order[i]);
  }
  support::log_line("Tünel provider sırası: {}", names);
  return order;
}

TunnelToolsStatus tunnel_tools_status() {
  TunnelToolsStatus t;
  try {
    // Each lookup starts and reaps its children on its own thread, which matters because a child
    // dies with the thread that forked it. The futures wait for their threads when destroyed, so
    // none outlives this call even after an exception.
    auto cf = std::async(std::launch::async, [] { return find_cloudflared().has_value(); });
    auto ng = std::async(std::launch::async, [] { return find_ngrok().has_value(); });
    auto bo = std::async(std::launch::async, [] {
      auto b = find_bore();
      return b && is_valid_bore_binary(*b);
    });
    t.cloudflared = cf.get();
    t.ngrok = ng.get();
    t.bore = bo.get();
  } catch (const std::exception&) {
  }
  return t;
}

nlohmann::ordered_json to_json(const TunnelToolsStatus& t) {
  nlohmann::ordered_json j;
  j["cloudflaredInstalled"] = t.cloudflared;
  j["ngrokInstalled"] = t.ngrok;
  j["boreInstalled"] = t.bore;
  return j;
}

// Chosen when compiling; every target other than aarch64 gets the x86_64 archive. A new release
// needs this name and the digest for each architecture changed together.
std::string bore_archive_name() {
#if defined(__aarch64__)
  return "bore-v0.6.0-aarch64-unknown-linux-musl.tar.gz";
#else
  return "bore-v0.6.0-x86_64-unknown-linux-musl.tar.gz";
#endif
}

std::string bore_archive_digest() {
  const Config c = config();
#if defined(__aarch64__)
  return c.bore_sha256_aarch64;
#else
  return c.bore_sha256_x86_64;
#endif
}

void download_bore() {
  const std::filesystem::path dir = branding::resolve_app_data_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw support::Error(ec.message());
  const std::filesystem::path target = dir / "bore";
  // A working copy ends the call before any network use; anything else in its place is removed
  // first.
  if (is_valid_bore_binary(target.string())) return;
  std::filesystem::remove(target, ec);

  const std::string expected = bore_archive_digest();
  if (expected.empty()) {
    support::log_line("bore indirilemedi: bu sürümde arşiv özeti yok; bore'u elle kurun (~/.local/bin/bore)");
    throw support::Error("bore indirilemedi");
  }
  const Config c = config();
  support::http::Request req;
  req.url = c.bore_download_base + bore_archive_name();
  req.timeout = c.download_timeout;
  // Connecting gets 30 s at most, and less when the whole download has less: a 10 s download limit
  // also gives 10 s here.
  req.connect_timeout = std::min(c.download_timeout, std::chrono::milliseconds(30'000));
  req.max_redirects = 5;
  req.max_body = c.download_max_body;
  req.resolve = c.resolve;
  support::http::Response res;
  try {
    res = support::http::request(req);
  } catch (const std::exception& e) {
    throw support::Error(fmt::format("bore indirme hatası: {}", e.what()));
  }
  if (res.status < 200 || res.status > 299) throw support::Error(fmt::format("bore indirme hatası: HTTP {}", res.status));
  // The whole body is checked before the archive reader sees any of it. The configured digest may
  // be in upper case.
  if (sha256_hex(res.body) != support::ascii_lower(expected)) throw support::Error("bore indirilemedi");

  // Only a regular file named "bore" at the archive's top is taken.
  archive* a = archive_read_new();
  // Nothing frees `a` automatically, so each throw from here on has to be preceded by
  // archive_read_free.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, res.body.data(), res.body.size()) != ARCHIVE_OK) {
    // Copied before the free, because the text belongs to `a`.
    std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
    archive_read_free(a);
    throw support::Error(fmt::format("bore arşivi açılamadı: {}", why));
  }
  std::optional<std::string> program;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    std::string n = name ? name : "";
    // Archives packed from "." name the entry "./bore". A deeper path such as "x/bore" does not
    // match.
    if (n.rfind("./", 0) == 0) n = n.substr(2);
    if (n == "bore" && archive_entry_filetype(entry) == AE_IFREG) {
      std::string data;
      char buf[65536];
      la_ssize_t got;
      while ((got = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, static_cast<std::size_t>(got));
      if (got < 0) {
        std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
        archive_read_free(a);
        throw support::Error(fmt::format("bore arşivi açılamadı: {}", why));
      }
      program = std::move(data);
      break;
    }
    archive_read_data_skip(a);
  }
  // The loop also ends on a damaged header, which is reported here. A normal end without the file
  // falls through to the "not found" error below.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_EOF && !program) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "?";
    archive_read_free(a);
    throw support::Error(fmt::format("bore arşivi açılamadı: {}", why));
  }
  archive_read_free(a);
  if (!program) throw support::Error("bore arşivinde ikili dosya bulunamadı");

  // Written beside the target, so that the rename stays within one file system and `target` never
  // shows a half-written program.
  const std::filesystem::path tmp = dir / ".bore.part";
  {
    std::filesystem::remove(tmp, ec);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(program->data(), static_cast<std::streamsize>(program->size()));
    out.close();
    // Tested after close, since buffered data may fail to reach the disk only then.
    if (!out) {
      std::filesystem::remove(tmp, ec);
      throw support::Error("bore yazılamadı");
    }
  }
  ::chmod(tmp.c_str(), 0755);
  std::filesystem::rename(tmp, target, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw support::Error(ec.message());
  }
  // A matching digest does not prove that the program runs on this machine, so it is started once.
  // A copy that fails is removed rather than left for later lookups.
  if (!is_valid_bore_binary(target.string())) {
    std::filesystem::remove(target, ec);
    throw support::Error("bore indirildi fakat çalıştırılamadı");
  }
}

}  // namespace vellano::tunnel
