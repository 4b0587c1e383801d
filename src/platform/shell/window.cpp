/*
 * Creates the GTK window with one WebKit view, runs the main loop and connects the page to the
 * Host. Calls from the page enter through on_script_message and go to the shell's own commands or
 * to Host::dispatch; answers come back through PendingReply and events through WindowEventSink,
 * both crossing to the main thread with on_main. run_window keeps the order: GTK, the window, the
 * services and event wiring, the loop, then the teardown. The callbacks share one Shell by raw
 * pointer, so it has to outlive them.
 */
#include "platform/shell/window.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "platform/assets.h"
#include "platform/data_dir.h"
#include "platform/shell/app_scheme.h"
#include "platform/shell/bridge_shim.h"
#include "platform/shell/builtins.h"
#include "platform/shell/context.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "platform/shell/photo_scheme.h"
#include "support/ascii.h"
#include "support/error.h"
#include "support/log.h"
#include "support/stop.h"
#ifdef VELLANO_TEST_BUILD
#include "platform/shell/test_control.h"
#endif

namespace vellano::platform::shell {
namespace {

namespace stdfs = std::filesystem;

// Runs fn on the main loop, later, whatever thread calls.
void on_main(std::function<void()> fn) {
  // The closure needs a heap copy because it runs after this function has returned; GLib deletes
  // it through the destroy callback once the source is removed.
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

// Delivers events to the page as scripts. It shares the ViewSlot instead of holding the view, so a
// sink that outlives the window finds a null pointer and not a destroyed widget.
class WindowEventSink : public support::EventSink {
 public:
  explicit WindowEventSink(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    // The script text is built on the calling thread, so neither name nor payload has to live
    // until the main loop gets to it.
    std::string script = emit_script(name, payload);
    on_main([slot = slot_, script = std::move(script)] {
      // Checked when the closure runs, not when emit is called: the view may have gone in between,
      // and the event is then dropped.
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
  // Takes its own references, because the reply and the context are used after the signal handler
  // has returned.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  // A copy would release the same two references a second time; holders share one object through a
  // shared_ptr instead.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  ~PendingReply() {
    // exchange returns the old value: false means nobody has answered, so the page gets an error
    // instead of waiting forever. After a send both pointers are null and release does nothing.
    if (!sent_.exchange(true)) {
      support::CommandReply lost;
      lost.error = "Komut yanıtsız kaldı";
      post(reply_, ctx_, reply_envelope(lost));
    } else {
      release(reply_, ctx_);
    }
  }

  // Any thread; later calls are ignored.
  void send(std::string envelope) {
    // Of two threads sending at once, exactly one sees false here and goes on to post.
    if (sent_.exchange(true)) return;
    post(reply_, ctx_, std::move(envelope));
    // The posted closure now owns both references; clearing the members keeps the destructor from
    // releasing them too.
    reply_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  static void release(WebKitScriptMessageReply* reply, JSCContext* ctx) {
    if (reply) webkit_script_message_reply_unref(reply);
    if (ctx) g_object_unref(ctx);
  }

  // Takes over the caller's references. The JavaScript value is made and returned on the main
  // thread, and the references are dropped there after use.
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

// State of the one window, handed to the GTK and WebKit callbacks as user data. Apart from setup
// before the loop starts, it is used on the main thread; code on other threads gets here through
// on_main.
struct Shell {
  Host* host = nullptr;
  AppContext context;
  PhotoSource photos;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Shared with the event sink; view above is the same pointer for code that runs on the main
  // thread with the Shell at hand.
  std::shared_ptr<ViewSlot> slot = std::make_shared<ViewSlot>();
  std::unique_ptr<Dialogs> dialogs;
  ShellServices services;
  int exit_code = 0;
  bool exiting = false;
  bool setup_done = false;
#ifdef VELLANO_TEST_BUILD
  // The threads the test control emits from; joined when the loop has ended.
  support::ThreadGroup test_emits;
#endif
};

// The first request decides the exit code: after a call with 0, a later one with 1 changes
// nothing. The guard also keeps the host from being told twice and the loop from being quit twice.
void begin_exit(Shell* shell, int code) {
  if (shell->exiting) return;
  shell->exiting = true;
  shell->exit_code = code;
  shell->host->exit_requested();
  gtk_main_quit();
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Closing the window takes the host's way out instead of quitting the loop here; the loop ends
  // when the exit callback set in run_window reaches begin_exit.
  shell->host->request_exit(0);
  return TRUE;  // the window stays until the loop has ended
}

void answer_now(const std::shared_ptr<PendingReply>& pending, std::string envelope) {
  pending->send(std::move(envelope));
}

// Every path returns TRUE, which tells WebKit that the reply is taken care of, now or later.
// pending guarantees an answer even if a handler drops its callback without calling it.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));

  const char* uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  // The origin is checked for each message, against the address the view shows now. A message that
  // is not a string gets the same refusal.
  if (!uri || !is_app_origin_uri(uri) || !jsc_value_is_string(value)) {
    answer_now(pending, refusal_envelope("bridge"));
    return TRUE;
  }
  // The returned string belongs to the caller, so it is copied and freed before anything can
  // throw.
  gchar* raw = jsc_value_to_string(value);
  std::string text(raw ? raw : "");
  g_free(raw);

  BridgeMessage msg;
  // A malformed message is answered with the parser's text as the error; the exception must not
  // travel into WebKit's C code.
  try {
    msg = parse_message(text);
  } catch (const std::exception& e) {
    support::CommandReply bad;
    bad.error = e.what();
    answer_now(pending, reply_envelope(bad));
    return TRUE;
  }

  // The callback holds a share of pending. Whoever keeps it may answer later from any thread; when
  // the last copy is dropped unused, the destructor answers.
  support::ReplyFn done = [pending](support::CommandReply r) { pending->send(reply_envelope(r)); };
  if (is_shell_command(msg.cmd)) {
    // A shell command that is not allowed is refused here and is not offered to the host.
    if (!is_allowed_shell_command(msg.cmd)) {
      answer_now(pending, refusal_envelope(msg.cmd));
    } else {
      call_shell_command(shell->services, msg.cmd, msg.args, std::move(done));
    }
    return TRUE;
  }
  // args and done are moved away, but msg.cmd and pending are still whole for the refusal when
  // dispatch returns false.
  if (!shell->host->dispatch(msg.cmd, std::move(msg.args), std::move(done))) {
    answer_now(pending, refusal_envelope(msg.cmd));
  }
  return TRUE;
}

bool is_outward_link(const std::string& uri) {
  for (const char* prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (support::ascii_istarts_with(uri, prefix)) return true;
  }
  return false;
}

// The view stays on the entry page: only it (with a query or a fragment) is loaded in the
// view. Everything else is dropped, and no second view is made for a new-window request.
// A web, mail or phone link is handed to the desktop only when the user clicked it: a
// page shows customer e-mails, and a script, a form or a refresh must not start programs
// on its own.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // Returning FALSE leaves the decision to WebKit, as for a response's content.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<Shell*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  // The exception holds for navigation in this view only; a new-window request is dropped even
  // when it names the entry page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_entry_page_uri(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  // Both conditions are needed: a script acting during a click has a user gesture but is not a
  // followed link.
  const bool clicked = webkit_navigation_action_is_user_gesture(action) &&
                       webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
#ifdef VELLANO_TEST_BUILD
  support::log_line("navigation refused: {} ({})", uri, clicked ? "clicked" : "not clicked");
#endif
  if (clicked && is_outward_link(uri)) {
    // Uses the same entry as the page's own shell commands. The outcome is only logged, since no
    // page call is waiting for it.
    call_shell_command(shell->services, "plugin:opener|open_url", nlohmann::json{{"url", uri}},
                       [](support::CommandReply r) {
                         if (!r.ok) support::log_line("Bağlantı açılamadı: {}", r.error);
                       });
  }
  return TRUE;
}

// Returning null tells WebKit that no view is made for window.open and the like.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Neither a termination the program asked for nor one during exit brings the page back.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->exiting) return FALSE;
  // The reason tells a crash from WebKit's own memory limit when a studio reports it.
  support::log_line("Sayfa işlemi sonlandı ({}); sayfa yeniden yükleniyor",
                    reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "bellek sınırı aşıldı" : "çöktü");
  // Loads the configured start address, not the one the view had, so the page starts afresh.
  webkit_web_view_load_uri(view, shell->context.window.url.c_str());
  return TRUE;
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  handle_app_request(request, shell->host->content_security_policy);
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  // photos is passed by reference and used later on a worker thread, which relies on the Shell
  // never being freed.
  handle_photo_request(request, static_cast<Shell*>(data)->photos);
}

// Our own descriptors are opened close-on-exec, but some libraries the window pulls in
// (JavaScriptCore's allocator keeps /dev/urandom open, Mesa and the font stack read files)
// open theirs without the flag. Marking every descriptor beyond the standard three keeps
// any of them from reaching a program we start; it changes nothing inside this process.
void mark_descriptors_close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  // The directory stream has a descriptor of its own in this listing; it is skipped because
  // closedir ends it below.
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // "." and ".." have no digits, so strtol stops at their start and they are skipped. For "7"
    // end reaches the terminator and 7 is handled; 0, 1 and 2 stay inheritable for started
    // programs.
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    // The other descriptor flags are kept. A descriptor closed since the listing makes F_GETFD
    // fail and is passed over.
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// Queued before gtk_main, so the host's setup runs with the loop already turning. setup_done keeps
// a second call from setting the host up again.
gboolean run_setup(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->setup_done) {
    shell->setup_done = true;
    // Repeated after the call in run_window, because more descriptors may have been opened since
    // then.
    mark_descriptors_close_on_exec();
    support::log_line("Vellano {}: olay döngüsü başladı", VELLANO_VERSION);
    shell->host->setup();
  }
  return G_SOURCE_REMOVE;
}

#ifdef VELLANO_TEST_BUILD
void start_test_control(Shell* shell) {
  TestControlTarget target;
  target.emit = [shell](const std::string& name, const nlohmann::ordered_json& payload) {
    // From another thread, as the core's services emit.
    try {
      // emit, name and payload are captured by value, since the thread may run after this call has
      // returned. run_window joins these threads before it tells the host that the loop has ended.
      shell->test_emits.start([emit = shell->host->emit, name, payload](std::stop_token) { emit(name, payload); });
    } catch (const std::exception& e) {
      support::log_line("Test olayı gönderilemedi: {}", e.what());
    }
  };
  target.eval = [shell](const std::string& script) {
    if (!shell->view) return;
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  };
  target.replace_launcher = [shell](Launcher l) {
    // The file opener copies the launcher, so it is built before l is moved into the services.
    // Both have to change, or files would still go to the old launcher.
    shell->host->install_file_opener(file_opener_for(l));
    shell->services.launcher = std::move(l);
  };
  watch_test_control(shell->photos.data_dir / "shell-test-control", std::move(target));
}
#endif

// Gives the caller a new reference. The Shell goes to the scheme callbacks as plain user data with
// no destroy function, so it must outlive the context.
WebKitWebContext* make_web_context(Shell* shell) {
  const stdfs::path base = shell->photos.data_dir / "webview";
  const stdfs::path cache = shell->photos.data_dir / "webview-cache";
  // Both folders are made before WebKit is given their paths.
  data_dir::create_private_dir(base);
  data_dir::create_private_dir(cache);
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", base.c_str(), "base-cache-directory",
                   cache.c_str(), nullptr));
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // This model turns off most caching in WebKit and keeps memory use low.
  webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  const std::string app(assets::kAppScheme), asset(assets::kLocalFileScheme);
  // Secure keeps content of these schemes from being treated as mixed content; CORS-enabled lets
  // the page make cross-origin requests to them under the CORS rules.
  for (const std::string& scheme : {app, asset}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
  webkit_web_context_register_uri_scheme(ctx, app.c_str(), on_app_scheme, shell, nullptr);
  webkit_web_context_register_uri_scheme(ctx, asset.c_str(), on_asset_scheme, shell, nullptr);
  return ctx;
}

// Needs GTK initialised and the data folder in place. On return the view is already loading, but
// page calls and scheme requests are served only once the loop runs, when run_window has filled in
// the services.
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
  // The window gets the configured colour through CSS and the view gets it below, so both show the
  // same background before the page paints.
  const std::string rule = "window { background-color: " + cfg.background + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitWebContext* web_context = make_web_context(shell);
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const std::string handler(kMessageHandlerName);
  // The bridge script goes only into pages that match this pattern, and only into the top frame.
  // on_script_message checks the origin again for each message.
  const gchar* allow[] = {"app://main/*", nullptr};
  WebKitUserScript* shim =
      webkit_user_script_new(window_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, shim);
  webkit_user_script_unref(shim);
  // Connected before the handler is registered, so no message can arrive without a receiver.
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
  // The context and the content manager can be given only at construction. The view then holds its
  // own references, so the three local ones are dropped.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  g_object_unref(web_context);
  shell->view = WEBKIT_WEB_VIEW(view);
  // From here on, queued events reach the page.
  shell->slot->view = shell->view;
  webkit_web_view_set_background_color(shell->view, &background);

  // The handlers are in place before the load below, so even the first navigation passes
  // on_decide_policy.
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

// Blocks until the loop ends and returns the code given to begin_exit. Errors before the loop
// leave as exceptions; the unique_ptr then frees the Shell.
int run_window(Host& host) {
  auto shell = std::make_unique<Shell>();
  shell->host = &host;
  shell->context = build_app_context_on_own_thread();
  shell->photos.scope = host.photo_scope;
  shell->photos.data_dir = host.data_dir;
  shell->photos.canonical = std::make_shared<CanonicalFolders>();

  // Reports a missing display by returning FALSE, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw support::Error("Pencere açılamadı: ekran bağlantısı kurulamadı (DISPLAY)");
  }
  // GTK takes the whole locale from the desktop; numbers in protocol and file text are
  // written and read with a decimal point whatever it is.
  std::setlocale(LC_NUMERIC, "C");
  support::with_context("Pencere oluşturulamadı", [&] {
    data_dir::create_private_dir(shell->photos.data_dir);
    build_window(shell.get());
  });
  mark_descriptors_close_on_exec();
  shell->dialogs = make_gtk_dialogs(GTK_WINDOW(shell->window));
  // A borrowed pointer: the Shell owns the dialogs, which need the window built above.
  shell->services.dialogs = shell->dialogs.get();
  shell->services.launcher = system_launcher();
  host.install_file_opener(file_opener_for(shell->services.launcher));
  // Stores the function, not its result, so the folders can be looked up when they are needed.
  shell->services.open_path_scopes = current_open_path_scopes;

  host.attach_events(std::make_shared<WindowEventSink>(shell->slot));
  Shell* raw = shell.get();
  // An exit may be asked for from any thread, while gtk_main_quit and the Shell belong to the main
  // thread, hence on_main.
  host.on_exit_request([raw](int code) { on_main([raw, code] { begin_exit(raw, code); }); });
#ifdef VELLANO_TEST_BUILD
  start_test_control(raw);
#endif
  g_idle_add(run_setup, raw);

  gtk_main();

#ifdef VELLANO_TEST_BUILD
  // The threads call the host's emit, so they finish before the host is told that the loop has
  // ended and its sink is detached.
  shell->test_emits.join();
#endif
  host.loop_ended();
  host.detach_events();
  // Cleared before the widget is destroyed, so code that checks the slot or the view finds null
  // and not a dead pointer.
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
