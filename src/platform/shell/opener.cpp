/*
 * Turns requests to open a link, open a document or show a file into calls on a Launcher, after
 * checking them. open_url and open_path refuse whatever fails their checks before the launcher is
 * called; reveal_items checks that the paths exist and falls back to opening their parent folders.
 * The system launcher tries GLib first for a URI and starts xdg-open when that fails. Paths become
 * file URIs through file_uri on their way to the launcher, and failures travel as support::Error
 * until file_opener_for turns them into false for open_default and reveal.
 */
#include "platform/shell/opener.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/fs.h"
#include "platform/user_dirs.h"
#include "support/ascii.h"
#include "support/error.h"

namespace vellano::platform::shell {
namespace fs = std::filesystem;

namespace {

// Compared with the output of lower_extension, so an entry is lower case and has no dot.
constexpr std::array<const char*, 3> kOpenableExtensions = {"pdf", "xls", "xlsx"};
// Matched against the first eight characters of a URL in lower case; a longer prefix added here
// would not match unless open_url cuts more.
constexpr std::array<const char*, 4> kUrlPrefixes = {"mailto:", "tel:", "http://", "https://"};

// A path that does not resolve becomes nullopt, which add_scope skips and open_path reports as a
// missing file.
std::optional<fs::path> real_path(const fs::path& p) {
  auto r = platform::fs::real_path(p.string());
  if (!r) return std::nullopt;
  return fs::path(*r);
}

bool within(const fs::path& inner, const fs::path& outer) {
  return platform::fs::path_within(inner.native(), outer.native());
}

// Resolves before comparing, so two spellings of one folder, such as the XDG folder and
// ~/Downloads, give a single root.
void add_scope(OpenPathScopes& scopes, const fs::path& candidate) {
  auto real = real_path(candidate);
  if (!real) return;
  if (std::find(scopes.roots.begin(), scopes.roots.end(), *real) == scopes.roots.end()) {
    scopes.roots.push_back(*real);
  }
}

// Runs in the child before exec: the program ignores SIGPIPE, its children must not.
void restore_child_signals(gpointer) { ::signal(SIGPIPE, SIG_DFL); }

// Returning without an exception means only that the process was started; whether xdg-open then
// finds a handler is not seen here.
void launch_with_xdg_open(const std::string& uri) {
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(uri.c_str()), nullptr};
  GError* err = nullptr;
  // No shell: the URI is one argument. GLib closes every inherited descriptor in the child.
  if (!g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, restore_child_signals, nullptr, nullptr, &err)) {
    std::string reason = err ? err->message : "bilinmeyen hata";
    g_clear_error(&err);
    throw support::Error("Açılamadı: " + reason);
  }
}

void system_open_uri(const std::string& uri) {
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return;
  // The first failure is dropped; if xdg-open cannot be started either, the error the caller gets
  // is about that.
  g_clear_error(&err);
  launch_with_xdg_open(uri);
}

bool system_show_items(const std::vector<std::string>& uris) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  for (const auto& u : uris) g_variant_builder_add(&items, "s", u.c_str());
  // g_variant_new ends the builder and the call consumes the floating variant, so neither is freed
  // here. The 5000 ms limit bounds the wait for a file manager that does not answer.
  GVariant* result = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  g_object_unref(bus);
  if (!result) {
    g_clear_error(&err);
    return false;
  }
  g_variant_unref(result);
  return true;
}

// The started program gets the default SIGPIPE disposition back (the core ignores it).
void child_setup(gpointer) { ::signal(SIGPIPE, SIG_DFL); }

bool system_open_with(const std::string& desktop_id, const std::string& uri) {
  GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id.c_str());
  if (!info) return false;
  // The list node borrows the characters of uri, so g_list_free below frees the node alone.
  GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
  GError* err = nullptr;
  // Detached: GLib reaps the child itself; nobody waits for the window to close.
  const gboolean ok = g_desktop_app_info_launch_uris_as_manager(info, uris, nullptr, G_SPAWN_SEARCH_PATH, child_setup,
                                                                nullptr, nullptr, nullptr, &err);
  g_list_free(uris);
  g_object_unref(info);
  g_clear_error(&err);
  return ok != FALSE;
}

}  // namespace

Launcher system_launcher() { return Launcher{system_open_uri, system_show_items, system_open_with}; }

// Each lambda keeps its own copy of the launcher, so replacing a Launcher later does not reach a
// FileOpener made earlier; a new one has to be built.
FileOpener file_opener_for(const Launcher& launcher) {
  FileOpener o;
  o.open_with = [launcher](const std::string& id, const std::string& path) {
    return launcher.open_with && launcher.open_with(id, file_uri(path));
  };
  o.open_default = [launcher](const std::string& path) {
    if (!launcher.open_uri) return false;
    try {
      launcher.open_uri(file_uri(path));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  o.reveal = [launcher](const std::string& path) {
    try {
      // An empty show_items would throw std::bad_function_call, which ends as false here too.
      reveal_items(launcher, {path});
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  return o;
}


std::string lower_extension(const fs::path& p) {
  // Looks at the last suffix alone: "Rapor.XLSX" gives "xlsx", "a.tar.gz" gives "gz", and a bare
  // ".pdf" gives "" because std::filesystem treats a leading dot as part of the name.
  std::string ext = p.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  return support::ascii_lower(ext);
}

std::string file_uri(const fs::path& p) {
  GError* err = nullptr;
  // GLib refuses a relative path, which then becomes the exception below.
  gchar* uri = g_filename_to_uri(p.c_str(), nullptr, &err);
  if (!uri) {
    std::string reason = err ? err->message : "geçersiz yol";
    g_clear_error(&err);
    throw support::Error("Dosya yolu çevrilemedi: " + reason);
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

OpenPathScopes make_open_path_scopes(const fs::path& home, const std::optional<fs::path>& downloads,
                                     const std::optional<fs::path>& documents) {
  OpenPathScopes scopes;
  auto home_real = real_path(home);
  auto add_xdg = [&](const std::optional<fs::path>& dir) {
    if (!dir) return;
    auto real = real_path(*dir);
    if (!real) return;
    // Both sides are real paths, so a link to the home folder is caught as well. Example: an XDG
    // Downloads entry of /home/u is dropped here, and /home/u/Downloads still comes in through the
    // next step.
    if (home_real && *real == *home_real) return;
    add_scope(scopes, *real);
  };
  add_xdg(downloads);
  // With an empty home this would be the relative path "Downloads", resolved against the working
  // directory.
  if (!home.empty()) add_scope(scopes, home / "Downloads");
  add_xdg(documents);
  return scopes;
}

OpenPathScopes current_open_path_scopes() {
  return make_open_path_scopes(platform::home_dir().value_or(fs::path()), platform::user_download_dir(),
                               platform::user_documents_dir());
}

void open_url(const Launcher& launcher, const std::string& url) {
  const std::string lowered = support::ascii_lower(url.substr(0, 8));
  bool allowed = std::any_of(kUrlPrefixes.begin(), kUrlPrefixes.end(), [&](const char* prefix) {
    return lowered.rfind(prefix, 0) == 0;
  });
  // A control character or space would let one argument look like two to a handler.
  bool clean = std::none_of(url.begin(), url.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f || c == ' '; });
  if (!allowed || !clean) throw support::Error("Bu bağlantı açılamaz");
  launcher.open_uri(url);
}

void open_path(const Launcher& launcher, const OpenPathScopes& scopes, const std::string& path) {
  if (path.empty() || path.front() != '/') throw support::Error("Bu dosya açılamaz");
  // From here on the real path counts, for the checks and for the launch: a link named a.pdf that
  // points to run.sh is judged, and refused, as "sh".
  auto real = real_path(path);
  if (!real) throw support::Error("Dosya bulunamadı");
  std::error_code ec;
  // The error_code overload makes a failing stat a refusal instead of a filesystem_error.
  if (!fs::is_regular_file(*real, ec)) throw support::Error("Bu dosya açılamaz");
  const std::string ext = lower_extension(*real);
  bool openable = std::any_of(kOpenableExtensions.begin(), kOpenableExtensions.end(),
                              [&](const char* e) { return ext == e; });
  bool in_scope = std::any_of(scopes.roots.begin(), scopes.roots.end(),
                              [&](const fs::path& root) { return within(*real, root); });
  if (!openable || !in_scope) {
    throw support::Error(
        "Bu dosya açılamaz: yalnızca İndirilenler ve Belgeler klasörlerindeki PDF ve Excel "
        "dosyaları açılabilir");
  }
  support::with_context("Dosya açılamadı", [&] { launcher.open_uri(file_uri(*real)); });
}

void reveal_items(const Launcher& launcher, const std::vector<std::string>& paths) {
  if (paths.empty()) throw support::Error("Gösterilecek dosya yok");
  std::vector<std::string> uris;
  std::vector<fs::path> parents;
  for (const auto& p : paths) {
    struct stat st {};
    // lstat does not follow a final link, so a dangling link can still be shown in its folder.
    if (p.empty() || p.front() != '/' || ::lstat(p.c_str(), &st) != 0) {
      throw support::Error("Dosya bulunamadı");
    }
    fs::path item = fs::path(p).lexically_normal();
    // A trailing slash leaves an empty file name after normalising: "/a/b/" becomes "/a/b", so
    // that folder is the item and "/a" its parent.
    if (item.has_filename() == false) item = item.parent_path();
    uris.push_back(file_uri(item));
    fs::path parent = item.parent_path();
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
  }
  // Every path has been checked and converted by now, so one bad path stops the call before
  // anything is shown.
  if (launcher.show_items(uris)) return;
  support::with_context("Klasör açılamadı", [&] {
    for (const auto& parent : parents) launcher.open_uri(file_uri(parent));
  });
}

}  // namespace vellano::platform::shell
