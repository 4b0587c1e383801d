#include "platform/shell/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "app/fatal.h"
#include "branding/paths.h"
#include "mail/settings.h"
#include "platform/assets.h"
#include "platform/data_dir.h"
#include "platform/shell/app_scheme.h"
#include "platform/shell/bridge_shim.h"
#include "platform/shell/builtins.h"
#include "platform/shell/context.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "platform/shell/photo_scheme.h"
#include "wedding/settings_store.h"

namespace vellano::platform::shell {
namespace {

namespace stdfs = std::filesystem;

// Runs fn on the main loop, later, whatever thread calls.
void on_main(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Which view, if any, is alive. Read and written on the main thread only.
struct ViewSlot {
  WebKitWebView* view = nullptr;
};

class WindowEventSink : public app::EventSink {
 public:
  explicit WindowEventSink(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::string script = emit_script(name, payload);
    on_main([slot = slot_, script = std::move(script)] {
      if (!slot->view) return;
      webkit_web_view_evaluate_javascript(slot->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }

 private:
  std::shared_ptr<ViewSlot> slot_;
};

// One call of the page, answered exactly once: by send(), or, when every holder lets it
// go unanswered, with an error from the destructor.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    if (!sent_.exchange(true)) {
      app::CommandReply lost;
      lost.error = "Komut yanıtsız kaldı";
      post(reply_, ctx_, reply_envelope(lost));
    } else {
      release(reply_, ctx_);
    }
  }

  // Any thread; later calls are ignored.
  void send(std::string envelope) {
    if (sent_.exchange(true)) return;
    post(reply_, ctx_, std::move(envelope));
    reply_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    if (reply) webkit_script_message_reply_unref(reply);
    if (ctx) g_object_unref(ctx);
  }

  static void post(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string envelope) {
    if (!reply) return;
    on_main([reply, ctx, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(ctx, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      release(reply, ctx);
    });
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  std::atomic<bool> sent_{false};
};

struct Shell {
  app::LoopHooks* hooks = nullptr;
  AppContext context;
  db::SharedDb db;
  stdfs::path data_dir;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<ViewSlot> slot = std::make_shared<ViewSlot>();
  std::unique_ptr<Dialogs> dialogs;
  ShellServices services;
  int exit_code = 0;
  bool exiting = false;
  bool setup_done = false;
};

std::string current_csp(const db::SharedDb& db) {
  std::optional<std::string> service_url;
  {
    auto guard = db->lock();
    service_url = wedding::repository::get_setting(guard.conn(), "service_url");
  }
  return assets::content_security_policy(service_url.value_or(""), mail::smtp::kDefaultServiceUrl);
}

void begin_exit(Shell* shell, int code) {
  if (shell->exiting) return;
  shell->exiting = true;
  shell->exit_code = code;
  shell->hooks->exit_handler(app::RunEvent::ExitRequested);
  gtk_main_quit();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->hooks->exit->request(0);
  return TRUE;  // the window stays until the loop has ended
}

void answer_now(const std::shared_ptr<PendingReply>& pending, std::string envelope) {
  pending->send(std::move(envelope));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  if (!uri || !is_app_origin_uri(uri) || !jsc_value_is_string(value)) {
    answer_now(pending, refusal_envelope("bridge"));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);

  BridgeMessage msg;
  try {
    msg = parse_message(text);
  } catch (const std::exception& e) {
    app::CommandReply bad;
    bad.error = e.what();
    answer_now(pending, reply_envelope(bad));
    return TRUE;
  }

  app::ReplyFn done = [pending](app::CommandReply r) { pending->send(reply_envelope(r)); };
  if (is_shell_command(msg.cmd)) {
    if (!is_allowed_shell_command(msg.cmd)) {
      answer_now(pending, refusal_envelope(msg.cmd));
    } else {
      call_shell_command(shell->services, msg.cmd, msg.args, std::move(done));
    }
    return TRUE;
  }
  if (!app::dispatch(*shell->hooks->bridge, msg.cmd, std::move(msg.args), std::move(done))) {
    answer_now(pending, refusal_envelope(msg.cmd));
  }
  return TRUE;
}

bool starts_with_ci(const std::string& s, const char* prefix) {
  return g_ascii_strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

// Off the app origin nothing is ever loaded: web links go to the system browser, mail and
// phone links to their handlers, everything else (file:, dropped files, other schemes)
// is dropped. No second view is made for a new-window request.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<Shell*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_origin_uri(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (starts_with_ci(uri, "http://") || starts_with_ci(uri, "https://") || starts_with_ci(uri, "mailto:") ||
      starts_with_ci(uri, "tel:")) {
    call_shell_command(shell->services, "plugin:opener|open_url", nlohmann::json{{"url", uri}},
                       [uri](app::CommandReply r) {
                         if (!r.ok) std::fprintf(stderr, "Bağlantı açılamadı: %s\n", r.error.c_str());
                       });
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->exiting) return FALSE;
  std::fprintf(stderr, "Sayfa işlemi sonlandı; sayfa yeniden yükleniyor\n");
  webkit_web_view_load_uri(view, shell->context.window.url.c_str());
  return TRUE;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  handle_app_request(request, [db = shell->db] { return current_csp(db); });
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  handle_photo_request(request, static_cast<Shell*>(data)->db);
}

// Our own descriptors are opened close-on-exec, but some libraries the window pulls in
// (JavaScriptCore's allocator keeps /dev/urandom open, Mesa and the font stack read files)
// open theirs without the flag. Marking every descriptor beyond the standard three keeps
// any of them from reaching a program we start; it changes nothing inside this process.
void mark_descriptors_close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

gboolean run_setup(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->setup_done) {
    shell->setup_done = true;
    mark_descriptors_close_on_exec();
    std::fprintf(stderr, "Vellano %s: olay döngüsü başladı\n", VELLANO_VERSION);
    shell->hooks->setup();
  }
  return G_SOURCE_REMOVE;
}

#ifdef VELLANO_TEST_BUILD
// Test builds only: a FIFO in the data folder through which a test emits events and runs
// page scripts. Each line is one JSON object: {"emit": name, "payload": value} or
// {"eval": script}.
void watch_test_control(Shell* shell) {
  const stdfs::path fifo = shell->data_dir / "shell-test-control";
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    std::fprintf(stderr, "Test denetim kanalı açılamadı\n");
    return;
  }
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Our own writer end keeps the FIFO from reporting end-of-file between test writers.
  int keep = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || keep < 0) return;
  GIOChannel* ch = g_io_channel_unix_new(fd);
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  g_io_add_watch(ch, G_IO_IN, [](GIOChannel* c, GIOCondition, gpointer data) -> gboolean {
    auto* shell = static_cast<Shell*>(data);
    gchar* line = nullptr;
    gsize len = 0;
    while (g_io_channel_read_line(c, &line, &len, nullptr, nullptr) == G_IO_STATUS_NORMAL && line) {
      std::string text(line, len);
      g_free(line);
      line = nullptr;
      auto cmd = nlohmann::json::parse(text, nullptr, false);
      if (!cmd.is_object()) continue;
      if (cmd.contains("emit") && cmd["emit"].is_string()) {
        auto events = shell->hooks->events;
        std::string name = cmd["emit"].get<std::string>();
        nlohmann::ordered_json payload = cmd.value("payload", nlohmann::json());
        // From another thread, as the core's services emit.
        std::thread([events, name, payload] { events->emit(name, payload); }).detach();
      } else if (cmd.contains("eval") && cmd["eval"].is_string() && shell->view) {
        std::string script = cmd["eval"].get<std::string>();
        webkit_web_view_evaluate_javascript(shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      }
    }
    return G_SOURCE_CONTINUE;
  }, shell);
}
#endif

WebKitWebContext* make_web_context(Shell* shell) {
  const stdfs::path base = shell->data_dir / "webview";
  const stdfs::path cache = shell->data_dir / "webview-cache";
  data_dir::create_private_dir(base);
  data_dir::create_private_dir(cache);
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(), "base-cache-directory",
                   cache.c_str(), nullptr));
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  const std::string app(assets::kAppScheme), asset(assets::kLocalFileScheme);
  for (const std::string& scheme : {app, asset}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(ctx, app.c_str(), on_app_scheme, shell, nullptr);
  webkit_web_context_register_uri_scheme(ctx, asset.c_str(), on_asset_scheme, shell, nullptr);
  return ctx;
}

void build_window(Shell* shell) {
  const WindowConfig& cfg = shell->context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), cfg.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  GdkRGBA background;
  gdk_rgba_parse(&background, cfg.background.c_str());
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = "window { background-color: " + cfg.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* web_context = make_web_context(shell);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string handler(kMessageHandlerName);
  const gchar* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* shim =
      webkit_user_script_new(window_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);
  g_signal_connect(ucm, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message),
                   shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, handler.c_str(), nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", TRUE, "enable-developer-extras", FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "javascript-can-open-windows-automatically", FALSE,
      "enable-back-forward-navigation-gestures", FALSE, nullptr);
#ifdef VELLANO_TEST_BUILD
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(web_context);
  shell->view = WEBKIT_WEB_VIEW(view);
  shell->slot->view = shell->view;
  webkit_web_view_set_background_color(shell->view, &background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(view, "create", G_CALLBACK(on_create), shell);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), shell);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), shell);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(shell->view, cfg.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
}

}  // namespace

int run_window(app::LoopHooks& hooks) {
  auto shell = std::make_unique<Shell>();
  shell->hooks = &hooks;
  shell->db = hooks.bridge->state().db;
  shell->context = build_app_context_on_own_thread();

  if (!gtk_init_check(nullptr, nullptr)) {
    app::fatal("Pencere açılamadı: ekran bağlantısı kurulamadı (DISPLAY)");
  }
  try {
    shell->data_dir = branding::resolve_app_data_dir();
    data_dir::create_private_dir(shell->data_dir);
    build_window(shell.get());
    mark_descriptors_close_on_exec();
  } catch (const std::exception& e) {
    app::fatal(std::string("Pencere oluşturulamadı: ") + e.what());
  }
  shell->dialogs = make_gtk_dialogs(GTK_WINDOW(shell->window));
  shell->services.dialogs = shell->dialogs.get();
  shell->services.launcher = system_launcher();
  shell->services.open_path_scopes = current_open_path_scopes;

  hooks.events->attach(std::make_shared<WindowEventSink>(shell->slot));
  Shell* raw = shell.get();
  hooks.exit->on_request([raw](int code) { on_main([raw, code] { begin_exit(raw, code); }); });
#ifdef VELLANO_TEST_BUILD
  watch_test_control(raw);
#endif
  g_idle_add(run_setup, raw);

  gtk_main();

  hooks.exit_handler(app::RunEvent::Exit);
  hooks.events->detach();
  shell->slot->view = nullptr;
  shell->view = nullptr;
  // Closing the view ends its web process now rather than when it notices we are gone.
  gtk_widget_destroy(shell->window);
  int code = shell->exit_code;
  // The shell stays alive: callbacks already queued for the main loop may still refer to
  // it, and the process ends right after this returns.
  shell.release();
  return code;
}

}  // namespace vellano::platform::shell
