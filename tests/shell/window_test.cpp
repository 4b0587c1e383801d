// ctest-labels: shell
//
// The real program's window on a private X server (Xvfb) with a home folder of its own.
// The test drives the page through the test build's control FIFO and reads what the page
// saw from WebKit's console lines on standard error.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/bridge_shim.h"
#include "sanitize/reports.h"
#include "support/temp_home.h"
#include "support/xserver.h"

namespace vellano::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kExe = std::string(VELLANO_BINARY_DIR) + "/vellano";
const std::string kWmClose = std::string(VELLANO_BINARY_DIR) + "/shell_wm_close";
const std::string kXClick = std::string(VELLANO_BINARY_DIR) + "/shell_x_click";
const char* kReadyLine = "olay döngüsü başladı";
const char* kPageEnded = "Sayfa işlemi sonlandı";

// Polls until pred holds or the bound passes; the bound only keeps a broken run from
// hanging the suite.
bool eventually(const std::function<bool()>& pred, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Processes (not zombies) of a process group, read from /proc.
std::vector<pid_t> live_members(pid_t pgid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string stat = slurp(fs::path("/proc") / e->d_name / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') out.push_back(pid);
  }
  closedir(d);
  return out;
}

std::vector<std::string> home_env(const fs::path& home) {
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "XDG_DATA_HOME=" + (home / ".local/share").string(),
                                  "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                  "XDG_CACHE_HOME=" + (home / ".cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                  "PATH=/usr/bin:/bin"};
  for (auto& e : sanitizer_environment()) env.push_back(std::move(e));
  return env;
}

// Starts argv in a process group of its own with the given environment; standard output
// and standard error go to `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    // Nothing of the test process reaches the program: every descriptor it holds beyond
    // the standard three is its own.
    close_range(3, ~0U, 0);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

int exit_status(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }

class Program {
 public:
  Program(const fs::path& home, const std::string& display) : home_(home), display_(display) {
    log_ = make_temp_dir("log") / "vellano.log";
    auto env = home_env(home);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    pid_ = spawn({kExe}, env, log_);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      wait();
    }
    if (const auto reports = sanitizer_reports(log()); !reports.empty())
      ADD_FAILURE() << "the program's sanitizer reports:\n" << reports;
  }

  std::string log() const { return slurp(log_); }
  bool saw(const std::string& text) const { return log().find(text) != std::string::npos; }
  bool wait_for(const std::string& text) const {
    return eventually([&] { return saw(text) || gone(); }) && saw(text);
  }
  std::size_t count(const std::string& text) const {
    const std::string all = log();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  bool gone() const {
    int st;
    if (status_ >= 0) return true;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = exit_status(st);
      return true;
    }
    return false;
  }
  int wait() {
    if (status_ < 0) {
      int st;
      waitpid(pid_, &st, 0);
      status_ = exit_status(st);
    }
    int s = status_;
    pgid_ = pid_;
    pid_ = -1;
    return s;
  }
  pid_t pid() const { return pid_; }
  pid_t pgid() const { return pgid_; }

  // Sends one command line through the test build's control FIFO.
  void control(const json& cmd) {
    const fs::path fifo = home_ / ".local/share/Vellano/shell-test-control";
    ASSERT_TRUE(eventually([&] { return fs::exists(fifo); }));
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string line = cmd.dump() + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }
  void eval(const std::string& script) { control({{"eval", script}}); }

  // The entry page has loaded and has its bridge. Asked again until it answers: a script
  // evaluated before the page is committed would run in the blank page before it.
  bool wait_page(const std::string& tag = "T page-ready") {
    return eventually([&] {
      if (saw(tag) || gone()) return true;
      eval("if (window.__VELLANO_BRIDGE__ && document.readyState === 'complete') console.log('" + tag + "');");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return saw(tag);
    }) && saw(tag);
  }

  int x_command(const std::string& cmd, std::string* out = nullptr) const {
    return run_command("DISPLAY=" + display_ + " " + cmd, out);
  }

 private:
  fs::path home_, log_;
  std::string display_;
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  mutable int status_ = -1;
};

// The id of the window with this title in the window tree, or "" (xwininfo reads the
// title as the desktop does; xdotool's own search depends on Xlib's locale support).
std::string window_with_title(const Program& p, const std::string& title) {
  std::string tree;
  if (p.x_command("xwininfo -root -tree", &tree) != 0) return {};
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    return id;
  }
  return {};
}

// Whether the window is mapped and viewable, so that keys sent to it are its own.
bool window_shown(const Program& p, const std::string& id) {
  std::string info;
  return !id.empty() && p.x_command("xwininfo -id " + id, &info) == 0 &&
         info.find("Map State: IsViewable") != std::string::npos;
}

// After the program has ended, none of its process group (WebKit's helpers included)
// stays behind.
void expect_no_survivors(pid_t pgid) {
  EXPECT_TRUE(eventually([&] { return live_members(pgid).empty(); }, 30))
      << live_members(pgid).size() << " process(es) outlived the program";
}

std::string refusal_text(const std::string& cmd) {
  return json::parse(platform::shell::refusal_envelope(cmd)).at("error").get<std::string>();
}

// The open descriptors of a running process, beyond the standard three, that are not
// close-on-exec (each with what it points at).
std::vector<std::string> inheritable_descriptors(pid_t pid) {
  std::vector<std::string> out;
  const fs::path fd_dir = fs::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fd_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (std::atoi(name.c_str()) <= 2) continue;
    std::istringstream info(slurp(fs::path("/proc") / std::to_string(pid) / "fdinfo" / name));
    std::string key, flags;
    while (info >> key) {
      if (key == "flags:") {
        info >> flags;
        break;
      }
    }
    if (flags.empty()) continue;  // closed since the listing
    if ((std::stoul(flags, nullptr, 8) & O_CLOEXEC) != 0) continue;
    std::error_code link_ec;
    const std::string target = fs::read_symlink(entry.path(), link_ec).string();
    // WebKit's memory monitor opens the kernel's status files without the flag, lazily,
    // from a thread of its own; they are read-only and carry nothing a child could use.
    if (target.rfind("/proc/", 0) == 0 || target.rfind("/sys/", 0) == 0) continue;
    out.push_back(name + " -> " + target);
  }
  return out;
}

// The pids of the program's WebKit web processes (comm is cut to 15 characters).
std::vector<pid_t> web_processes(pid_t pgid) {
  std::vector<pid_t> out;
  for (pid_t pid : live_members(pgid)) {
    if (slurp(fs::path("/proc") / std::to_string(pid) / "comm").rfind("WebKitWebProces", 0) == 0) {
      out.push_back(pid);
    }
  }
  return out;
}

// A window on a fresh X server with a fresh home, its page loaded and its bridge there.
class ShellWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.display().empty()) << "Xvfb did not start";
    home_ = make_temp_dir("home");
    p_ = std::make_unique<Program>(home_, x_.display());
    ASSERT_TRUE(p_->wait_for(kReadyLine)) << p_->log();
    ASSERT_TRUE(p_->wait_page()) << p_->log();
  }

  // Runs `script` in the page and waits until the log holds `line`.
  // On a loaded machine WebKit's page process may die; the program then loads the page
  // again (CrashedWebProcessReloadsThePage tests that). A step the dead page never ran is
  // run once more on the new page; a page that dies again still fails the step.
  ::testing::AssertionResult eval_until(const std::string& script, const std::string& line) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::size_t ended = p_->count(kPageEnded);
      p_->eval(script);
      eventually([&] { return p_->saw(line) || p_->gone() || p_->count(kPageEnded) > ended; });
      if (p_->saw(line)) return ::testing::AssertionSuccess();
      const std::size_t now_ended = p_->count(kPageEnded);
      // Tagged by the number of page ends, so that a later step's wait is not answered by
      // the line of an earlier reload.
      if (now_ended == ended || !p_->wait_page("T page-again-" + std::to_string(now_ended))) break;
    }
    return ::testing::AssertionFailure() << "no line \"" << line << "\" in:\n" << p_->log();
  }

  XServer x_;
  fs::path home_;
  std::unique_ptr<Program> p_;
};

// The page's calls: a program command, an unknown name and a refused shell command are
// told apart only by their answers, and a long command that fails answers its label.
TEST_F(ShellWindowTest, BridgeAnswersCommandsAndRefusals) {
  const char* script = R"JS(
    var b = window.__VELLANO_BRIDGE__;
    function report(tag, p) {
      p.then(function (v) { console.log('T ' + tag + '=resolved ' + v); },
             function (e) { console.log('T ' + tag + '=' + e); });
    }
    report('version', b.invoke('get_app_version', {}));
    report('unknown', b.invoke('no_such_command', {}));
    report('ask', b.invoke('plugin:dialog|ask', {}));
    report('failed', b.invoke('test_long_command', { mode: 'throw' }));
  )JS";
  p_->eval(script);
  for (const char* tag : {"T version=", "T unknown=", "T ask=", "T failed="}) {
    ASSERT_TRUE(p_->wait_for(tag)) << p_->log();
  }
  const std::string log = p_->log();
  EXPECT_NE(log.find("T version=resolved " VELLANO_VERSION "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("T failed=Deneme işi başarısız oldu\n"), std::string::npos) << log;
  EXPECT_NE(log.find("T unknown=" + refusal_text("no_such_command") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("T ask=" + refusal_text("plugin:dialog|ask") + "\n"), std::string::npos) << log;
}

// An event of the core, emitted from another thread, reaches the page's listener as it
// was sent.
TEST_F(ShellWindowTest, CoreEventsReachThePageListeners) {
  ASSERT_TRUE(eval_until(R"JS(
    var b = window.__VELLANO_BRIDGE__;
    var id = b.transformCallback(function (e) {
      console.log('T event=' + e.event + ' ' + JSON.stringify(e.payload));
    });
    b.invoke('plugin:event|listen', { event: 'tunnel-status', target: { kind: 'Any' }, handler: id })
        .then(function () { console.log('T listening'); });
  )JS", "T listening"));
  p_->control({{"emit", "tunnel-status"}, {"payload", {{"provider", "bore"}, {"ready", true}}}});
  // The program's own tunnel sends its status to the page too: wait for this event's line.
  ASSERT_TRUE(p_->wait_for(R"(T event=tunnel-status {"provider":"bore","ready":true})")) << p_->log();
}

// An inline script is refused by the page's security policy. An inserted inline script
// runs (when it may) before appendChild returns, so the line after it settles the matter.
TEST_F(ShellWindowTest, InlineScriptIsRefused) {
  ASSERT_TRUE(eval_until(R"JS(
    var s = document.createElement('script');
    s.textContent = "console.log('T inline-ran')";
    document.head.appendChild(s);
    console.log('T after-inline ' + location.href.split('#')[0]);
  )JS", "T after-inline"));
  EXPECT_FALSE(p_->saw("T inline-ran")) << p_->log();
  EXPECT_TRUE(p_->saw("T after-inline app://main/index.html")) << p_->log();
}

TEST_F(ShellWindowTest, OpensAtItsSizeWithItsMinimumAndPaints) {
  std::string hints, info;
  ASSERT_EQ(p_->x_command("xprop -name Vellano WM_NORMAL_HINTS", &hints), 0);
  EXPECT_NE(hints.find("minimum size: 1024 by 700"), std::string::npos) << hints;
  ASSERT_EQ(p_->x_command("xwininfo -name Vellano", &info), 0);
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 800"), std::string::npos) << info;

  // The background alone is one colour; text drawn on it brings its anti-aliased shades.
  // Under load the compositor may paint a little after the page has run its script, so
  // the screen is read again for a while before it counts as blank.
  const fs::path shot = make_temp_dir("shot") / "screen.png";
  std::string colours;
  for (int attempt = 0; attempt < 40; ++attempt) {
    ASSERT_EQ(p_->x_command("import -window root " + shot.string()), 0);
    // identify, not "convert … info:": under tr_TR ImageMagick 6 does not find its
    // "info" format and prints nothing.
    ASSERT_EQ(run_command("identify -format %k " + shot.string(), &colours), 0);
    if (std::atoi(colours.c_str()) > 16) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_GT(std::atoi(colours.c_str()), 16) << colours;
}

// Every descriptor and socket of the running program (the display, WebKit's sockets, the
// database, the lock, the web storage) is close-on-exec, so nothing it starts keeps one
// open. A library may hold a file open for a moment while it reads it; one that stays is
// a fault.
TEST_F(ShellWindowTest, DescriptorsAreCloseOnExec) {
  std::vector<std::string> inheritable;
  EXPECT_TRUE(eventually([&] { return (inheritable = inheritable_descriptors(p_->pid())).empty(); }, 10))
      << ::testing::PrintToString(inheritable);
}

// The view stays on the entry page: its query and fragment may change, any other page of
// the app origin and any other origin are refused, and no second view is made.
TEST_F(ShellWindowTest, StaysOnTheEntryPage) {
  // WebKit itself stops a file: page before it reaches the window's rules; the refusal of
  // the next navigation shows that the first one is over.
  p_->eval("window.__w = window.open('file:///etc/hostname'); location.href = 'file:///etc/hostname';");
  ASSERT_TRUE(eval_until("location.href = 'app://main/assets/none.html';",
                         "navigation refused: app://main/assets/none.html"));
  ASSERT_TRUE(eval_until("console.log('T after-nav=' + location.href.split('#')[0] + ' ' + (window.__w === null));",
                         "T after-nav="));
  EXPECT_TRUE(p_->saw("T after-nav=app://main/index.html true")) << p_->log();

  ASSERT_TRUE(eval_until("location.hash = '#/ayarlar'; console.log('T hash=' + location.href);", "T hash="));
  EXPECT_TRUE(p_->saw("T hash=app://main/index.html#/ayarlar")) << p_->log();
  // A new query loads the entry page again, with its bridge.
  p_->eval("location.href = 'app://main/index.html?sekme=2';");
  ASSERT_TRUE(eventually([&] {
    p_->eval("if (location.search === '?sekme=2' && window.__VELLANO_BRIDGE__ && document.readyState === "
             "'complete') console.log('T query-page ' + location.href.split('#')[0]);");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return p_->saw("T query-page") || p_->gone();
  })) << p_->log();
  EXPECT_TRUE(p_->saw("T query-page app://main/index.html?sekme=2")) << p_->log();
  EXPECT_FALSE(p_->saw("navigation refused: app://main/index.html")) << p_->log();
}

// Customer mail is shown in this window: a script, a refresh or a form of the page never
// starts a program; a web link the user clicks opens in the system's browser.
TEST_F(ShellWindowTest, OnlyALinkTheUserClicksReachesTheDesktop) {
  p_->control({{"record_opener", true}});
  ASSERT_TRUE(p_->wait_for("opener: recording")) << p_->log();
  // A script the test evaluates counts as the user's own act; the page's own scripts run
  // later from a timer (WebKit hands a user's act on to timers of up to one second).
  auto page_script = [](const std::string& body) { return "setTimeout(function () {" + body + "}, 1100);"; };
  ASSERT_TRUE(eval_until(page_script("location.href = 'https://example.invalid/betik';"),
                         "navigation refused: https://example.invalid/betik (not clicked)"));
  ASSERT_TRUE(eval_until(page_script("var a = document.createElement('a'); a.href = 'https://example.invalid/sahte-tik';"
                                     "document.body.appendChild(a); a.click();"),
                         "navigation refused: https://example.invalid/sahte-tik (not clicked)"));
  ASSERT_TRUE(eval_until(page_script("var m = document.createElement('meta'); m.httpEquiv = 'refresh';"
                                     "m.content = '0;url=https://example.invalid/yenile'; document.head.appendChild(m);"),
                         "navigation refused: https://example.invalid/yenile (not clicked)"));
  ASSERT_TRUE(eval_until(R"JS(
    document.addEventListener('securitypolicyviolation', function (e) {
      console.log('T blocked ' + e.violatedDirective + ' ' + e.blockedURI);
    });
    setTimeout(function () {
      var f = document.createElement('form'); f.method = 'post'; f.action = 'https://example.invalid/form';
      document.body.appendChild(f); f.submit();
    }, 1100);
  )JS", "T blocked form-action"));

  // Now a person clicks a link that covers the window.
  ASSERT_TRUE(eval_until(R"JS(
    var l = document.createElement('a'); l.href = 'https://example.invalid/tiklandi'; l.textContent = 'tıkla';
    l.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;display:block;z-index:2147483647;background:#fff';
    document.body.appendChild(l);
    requestAnimationFrame(function () { requestAnimationFrame(function () { console.log('T link-shown'); }); });
  )JS", "T link-shown"));
  ASSERT_TRUE(eventually([&] {
    if (p_->saw("opener: https://example.invalid/tiklandi") || p_->gone()) return true;
    p_->x_command(kXClick + " Vellano");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return p_->saw("opener: https://example.invalid/tiklandi");
  })) << p_->log();
  EXPECT_TRUE(p_->saw("navigation refused: https://example.invalid/tiklandi (clicked)")) << p_->log();

  const std::string log = p_->log();
  for (const char* never : {"betik", "sahte-tik", "yenile", "form"}) {
    EXPECT_EQ(log.find(std::string("opener: https://example.invalid/") + never), std::string::npos) << never;
  }
}

// The photo scheme in the running program: an image inside a watched root and the data
// folder's own profile picture load; an image elsewhere does not.
TEST_F(ShellWindowTest, PhotoSchemeServesTheStudioFoldersAndTheProfilePicture) {
  const fs::path root = make_temp_dir("kök") / "Arşiv";
  fs::create_directories(root);
  const fs::path outside = make_temp_dir("dışarı");
  const fs::path data = home_ / ".local/share/Vellano";
  // One 1 × 1 picture, copied to the three places.
  const fs::path pixel = make_temp_dir("piksel") / "p.png";
  ASSERT_EQ(run_command("convert -size 1x1 xc:red '" + pixel.string() + "'"), 0);
  for (const fs::path& to : {root / "düğün.png", outside / "gizli.png", data / "profile-avatar.png"}) {
    fs::copy_file(pixel, to);
  }
  const fs::path db = data / "vellano.db";
  ASSERT_EQ(run_command("sqlite3 '" + db.string() + "' \"INSERT INTO watched_roots (id, path, added_at) VALUES "
                        "('r1', '" + root.string() + "', 'x')\""),
            0);

  auto load = [&](const std::string& tag, const fs::path& path) {
    json p = path.string();
    return eval_until("(function () { var i = new Image();"
                      "i.onload = function () { console.log('T " + tag + "=loaded ' + i.naturalWidth); };"
                      "i.onerror = function () { console.log('T " + tag + "=refused'); };"
                      "i.src = window.__VELLANO_BRIDGE__.localFileUrl(" + p.dump() + "); })();",
                      "T " + tag + "=");
  };
  ASSERT_TRUE(load("root", root / "düğün.png"));
  ASSERT_TRUE(load("profile", data / "profile-avatar.png"));
  ASSERT_TRUE(load("outside", outside / "gizli.png"));
  EXPECT_TRUE(p_->saw("T root=loaded 1")) << p_->log();
  EXPECT_TRUE(p_->saw("T profile=loaded 1")) << p_->log();
  EXPECT_TRUE(p_->saw("T outside=refused")) << p_->log();
}

// Web storage outlives the program; a window manager's close and SIGTERM both end it
// with status 0 and leave none of its processes behind; its web folder is private.
TEST(ShellWindow, StorageOutlivesTheProgramAndBothExitsAreClean) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path home = make_temp_dir("home");
  {
    Program p(home, x.display());
    ASSERT_TRUE(p.wait_for(kReadyLine)) << p.log();
    ASSERT_TRUE(p.wait_page()) << p.log();
    p.eval("localStorage.setItem('vellano-window-test', 'kalıcı değer'); console.log('T stored');");
    ASSERT_TRUE(p.wait_for("T stored")) << p.log();
    ASSERT_EQ(p.x_command(kWmClose + " Vellano"), 0);
    EXPECT_EQ(p.wait(), 0) << p.log();
    expect_no_survivors(p.pgid());
  }
  {
    Program again(home, x.display());
    ASSERT_TRUE(again.wait_for(kReadyLine)) << again.log();
    ASSERT_TRUE(again.wait_page()) << again.log();
    again.eval("console.log('T stored=' + localStorage.getItem('vellano-window-test'));");
    ASSERT_TRUE(again.wait_for("T stored=")) << again.log();
    EXPECT_TRUE(again.saw("T stored=kalıcı değer")) << again.log();
    kill(again.pid(), SIGTERM);
    EXPECT_EQ(again.wait(), 0) << again.log();
    expect_no_survivors(again.pgid());
  }
  struct stat st {};
  ASSERT_EQ(stat((home / ".local/share/Vellano/webview").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The front end in the real window: a fresh home opens the first-run wizard; once
// onboarding is complete the application shows the dashboard under the status bar; no
// script error reaches the console; the window manager's close ends it with status 0.
TEST(ShellWindow, FreshHomeShowsTheWizardThenTheApplication) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path home = make_temp_dir("home");
  Program p(home, x.display());
  ASSERT_TRUE(p.wait_for(kReadyLine)) << p.log();
  ASSERT_TRUE(p.wait_page()) << p.log();
  // Asked until the gate has decided (its read and its fall-back timer run first).
  auto shows = [&](const std::string& text, const std::string& tag) {
    return eventually([&] {
      if (p.saw("T " + tag) || p.gone()) return true;
      p.eval("if (document.body && document.body.innerText.includes(" + json(text).dump() + ")) console.log('T " + tag + "');");
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return p.saw("T " + tag);
    }) && p.saw("T " + tag);
  };
  ASSERT_TRUE(shows("Adım 1 / 8", "wizard")) << p.log();
  p.eval("window.__VELLANO_BRIDGE__.invoke('complete_onboarding', {}).then(function () {"
         " console.log('T onboarded'); location.reload(); });");
  ASSERT_TRUE(p.wait_for("T onboarded")) << p.log();
  ASSERT_TRUE(shows("Dashboard", "dashboard")) << p.log();
  p.eval("console.log('T bar=' + (document.querySelector('[data-testid=tunnel-bar]') ? 'yes' : 'no'));");
  ASSERT_TRUE(p.wait_for("T bar=")) << p.log();
  EXPECT_TRUE(p.saw("T bar=yes")) << p.log();
  EXPECT_FALSE(p.saw("CONSOLE JS ERROR")) << p.log();
  EXPECT_FALSE(p.saw("Vellano açılamadı")) << p.log();
  ASSERT_EQ(p.x_command(kWmClose + " Vellano"), 0);
  EXPECT_EQ(p.wait(), 0) << p.log();
  expect_no_survivors(p.pgid());
}

// The work-type change asks the system's own dialog before it erases the register. Enter,
// Space and Escape pressed on the freshly opened dialog cancel it and every job stays;
// with the focus moved on purpose to "Sıfırla ve devam et", the same Enter runs the reset,
// which shows that the keys reach the dialog.
TEST(ShellWindow, WorkTypeConfirmationCancelsOnEnterSpaceAndEscape) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path home = make_temp_dir("home");
  Program p(home, x.display());
  ASSERT_TRUE(p.wait_for(kReadyLine)) << p.log();
  ASSERT_TRUE(p.wait_page()) << p.log();

  // A small register of weekend jobs with venues that repeat.
  p.eval(R"JS(
    var b = window.__VELLANO_BRIDGE__;
    var names = [['Ayse', 'Mehmet'], ['Zeynep', 'Emre'], ['Elif', 'Burak'], ['Fatma', 'Ali'], ['Merve', 'Can'], ['Esra', 'Murat']];
    var venues = ['Kösk Bahce', 'Deniz Kizi Salonu', 'Kösk Bahce'];
    b.invoke('complete_onboarding', {}).then(function () {
      var made = [];
      for (var i = 0; i < 12; ++i) {
        var n = names[i % names.length];
        made.push(b.invoke('create_wedding', { input: {
          date: '2026-0' + (5 + (i % 4)) + '-' + String(10 + i),
          venue: venues[i % venues.length], bride_name: n[0], groom_name: n[1],
          email_primary: n[0].toLowerCase() + i + '@example.com', phone_primary: '0555 123 45 ' + String(10 + i) } }));
      }
      return Promise.all(made);
    }).then(function () { console.log('T jobs-made'); location.hash = '#/settings'; location.reload(); },
            function (e) { console.log('T jobs-failed ' + e); });
  )JS");
  ASSERT_TRUE(p.wait_for("T jobs-made")) << p.log();

  // The dialog's window, found by its title.
  auto dialog_id = [&] { return window_with_title(p, "Alanı değiştir ve sıfırla"); };
  auto dialog_shown = [&] { return window_shown(p, dialog_id()); };
  int opened = 0;
  // Chooses another work type and presses "Kaydet" in the page; the native dialog opens.
  auto open_confirmation = [&]() -> ::testing::AssertionResult {
    const std::string tag = "T save-pressed-" + std::to_string(++opened);
    const bool pressed = eventually([&] {
      if (p.saw(tag) || p.gone()) return true;
      p.eval(R"JS(
        (function () {
          var sel = document.getElementById('set-workspace_preset');
          var save = document.querySelector('[data-testid=settings-save]');
          if (!sel || !save || window.__saving) return;
          window.__saving = true;
          sel.value = 'photo';
          sel.dispatchEvent(new Event('change', { bubbles: true }));
          requestAnimationFrame(function () { requestAnimationFrame(function () {
            save.click(); window.__saving = false; console.log(')JS" + tag + R"JS(');
          }); });
        })();
      )JS");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return p.saw(tag);
    }) && p.saw(tag);
    if (!pressed) return ::testing::AssertionFailure() << "no settings screen:\n" << p.log();
    if (!eventually(dialog_shown)) {
      std::string windows;
      p.x_command("xwininfo -root -tree", &windows);
      return ::testing::AssertionFailure() << "no dialog among:\n" << windows << "\n" << p.log();
    }
    return ::testing::AssertionSuccess();
  };
  // Gives the dialog the keyboard and types `keys` as a person would (XTEST).
  auto press = [&](const std::string& keys) {
    const std::string id = dialog_id();
    if (id.empty()) return -1;
    return p.x_command("timeout 20 xdotool windowfocus --sync " + id + " key --delay 100 " + keys);
  };
  int asked = 0;
  auto job_count = [&]() -> int {
    const std::string tag = "T count-" + std::to_string(++asked) + "=";
    // Asked again until answered: a question sent while the page reloads is lost with it.
    const bool answered = eventually([&] {
      if (p.saw(tag) || p.gone()) return true;
      p.eval("if (window.__VELLANO_BRIDGE__) window.__VELLANO_BRIDGE__.invoke('list_weddings', {})"
             ".then(function (l) { console.log('" + tag + "' + l.length); });");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return p.saw(tag);
    }, 90) && p.saw(tag);
    if (!answered) return -1;
    const std::string log = p.log();
    return std::atoi(log.c_str() + log.find(tag) + tag.size());
  };
  ASSERT_EQ(job_count(), 12);

  for (const char* key : {"Return", "space", "Escape"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(open_confirmation());
    // On a loaded machine a key sent as the dialog takes the focus may be lost; the same
    // key is sent again until one closes the dialog, and whichever did, it cancelled.
    ASSERT_TRUE(eventually([&] {
      press(key);
      return eventually([&] { return dialog_id().empty(); }, 5);
    }, 90)) << "the dialog stayed open";
    EXPECT_EQ(job_count(), 12);
  }

  ASSERT_TRUE(open_confirmation());
  ASSERT_EQ(press("shift+Tab Return"), 0);
  ASSERT_TRUE(eventually([&] { return !dialog_shown(); })) << "the dialog stayed open";
  EXPECT_TRUE(eventually([&] { return job_count() == 0; })) << p.log();
  EXPECT_FALSE(p.saw("CONSOLE JS ERROR")) << p.log();
}

// "Geri Yükle" opens the system's file chooser under its Turkish title, as the desktop
// shows it in the window list; Escape closes it and nothing is restored.
TEST(ShellWindow, RestoreChooserOpensUnderItsTurkishTitle) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path home = make_temp_dir("home");
  Program p(home, x.display());
  ASSERT_TRUE(p.wait_for(kReadyLine)) << p.log();
  ASSERT_TRUE(p.wait_page()) << p.log();
  p.eval("window.__VELLANO_BRIDGE__.invoke('complete_onboarding', {}).then(function () {"
         " console.log('T onboarded'); location.hash = '#/settings'; location.reload(); });");
  ASSERT_TRUE(p.wait_for("T onboarded")) << p.log();

  auto chooser_id = [&] { return window_with_title(p, "Yedek Dosyası Seçin"); };
  auto shown = [&] { return window_shown(p, chooser_id()); };
  // Pressed once the general tab is there (the page reloads first).
  const bool pressed = eventually([&] {
    if (p.saw("T restore-pressed") || p.gone()) return true;
    p.eval(R"JS(
      (function () {
        var b = Array.prototype.find.call(document.querySelectorAll('button'), function (e) {
          return e.textContent.trim() === 'Geri Yükle';
        });
        if (b) { b.click(); console.log('T restore-pressed'); }
      })();
    )JS");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return p.saw("T restore-pressed");
  }) && p.saw("T restore-pressed");
  ASSERT_TRUE(pressed) << p.log();
  if (!eventually(shown)) {
    std::string windows;
    p.x_command("xwininfo -root -tree", &windows);
    FAIL() << "no chooser titled «Yedek Dosyası Seçin» among:\n" << windows << "\n" << p.log();
  }
  ASSERT_TRUE(eventually([&] {
    const std::string id = chooser_id();
    if (id.empty()) return true;
    p.x_command("timeout 20 xdotool windowfocus --sync " + id + " key Escape");
    return eventually([&] { return chooser_id().empty(); }, 5);
  }, 90)) << "the chooser stayed open";
  // Cancelled: no confirmation follows, the program goes on.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string tree;
  ASSERT_EQ(p.x_command("xwininfo -root -tree", &tree), 0);
  EXPECT_EQ(tree.find("Yedeği geri yükle"), std::string::npos) << tree;
  EXPECT_FALSE(p.gone()) << p.log();
  EXPECT_FALSE(p.saw("CONSOLE JS ERROR")) << p.log();
}

// The page walked with the keyboard in the real window: keys typed into the program's
// window as a person types them (XTEST), and what holds the keyboard read back from the
// page. Every question is asked again until the page answers it, since a screen draws
// after the key that changed it.
class KeyboardWalk {
 public:
  explicit KeyboardWalk(Program& p) : p_(p) {}

  // The value of a JavaScript expression (made a string), read from the console line.
  // Empty when the page gave no answer.
  std::string value(const std::string& expr) {
    const std::string tag = "T v" + std::to_string(++asked_) + "=";
    const bool answered = eventually([&] {
      if (p_.saw(tag) || p_.gone()) return true;
      p_.eval("try { console.log('" + tag + "' + String(" + expr + ")); } catch (e) {}");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return p_.saw(tag);
    }) && p_.saw(tag);
    if (!answered) return {};
    const std::string log = p_.log();
    const auto from = log.find(tag) + tag.size();
    return log.substr(from, log.find('\n', from) - from);
  }

  // Waits until the expression holds.
  ::testing::AssertionResult until(const std::string& condition, int seconds = 60) {
    std::string last;
    if (eventually([&] { return (last = value("!!(" + condition + ")")) == "true" || p_.gone(); }, seconds) && last == "true") {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "never held: " << condition << "\n" << log();
  }

  // The program's log without the walk's own questions and answers.
  std::string log() const {
    std::istringstream in(p_.log());
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.find("CONSOLE LOG T v") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // Runs a statement in the page once: asked again until the page answers, it is run
  // until one asking has run it through without throwing, and by no asking after that.
  ::testing::AssertionResult run(const std::string& statement) {
    const std::string mark = "window.__walkRan" + std::to_string(++ran_);
    return until("(function () { if (!" + mark + ") { " + statement + "; " + mark + " = true; } return true; })()");
  }

  // Gives the program's window the keyboard and sends it keys (xdotool's names) or text.
  int keys(const std::string& names) { return to_window("key --delay 120 " + names); }
  int type(const std::string& text) { return to_window("type --delay 60 " + shell_quote(text)); }

  // What holds the keyboard: "row-testid:id" inside a row, else "tag:name"; "body" when
  // nothing does. Asked until it is `want` or the bound passes; the last answer is kept.
  std::string focus_becomes(const std::string& want, int seconds = 20) {
    std::string seen;
    eventually([&] { return (seen = value(kFocused)) == want || p_.gone(); }, seconds);
    return seen;
  }

  // A top-level window of the program with this title is shown (a native dialog).
  bool dialog_shown(const std::string& title) {
    return eventually([&] { return window_shown(p_, window_with_title(p_, title)); });
  }
  // Keys to such a dialog, sent again until the dialog has gone (a key sent as the dialog
  // takes the focus can be lost on a loaded machine).
  bool answer_dialog(const std::string& title, const std::string& names) {
    return eventually([&] {
      const std::string id = window_with_title(p_, title);
      if (id.empty()) return true;
      p_.x_command("timeout 20 xdotool windowfocus --sync " + id + " key --delay 150 " + names);
      return eventually([&] { return window_with_title(p_, title).empty(); }, 5);
    }, 90);
  }

 private:
  static constexpr const char* kFocused =
      "(function () { var a = document.activeElement; if (!a || a === document.body) return 'body';"
      " var row = a.closest('[data-testid][data-id]');"
      " if (row) return row.getAttribute('data-testid') + ':' + row.getAttribute('data-id');"
      " return a.tagName.toLowerCase() + ':' + (a.getAttribute('aria-label') || a.textContent.trim()); })()";

  static std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }

  int to_window(const std::string& what) {
    const std::string id = window_with_title(p_, "Vellano");
    if (id.empty()) return -1;
    return p_.x_command("timeout 60 xdotool windowfocus --sync " + id + " " + what);
  }

  Program& p_;
  int asked_ = 0;
  int ran_ = 0;
};

// A program on its own X server and home, onboarded, its page loaded.
struct OnboardedWindow {
  XServer x;
  fs::path home = make_temp_dir("home");
  std::unique_ptr<Program> p;

  ::testing::AssertionResult start() {
    if (x.display().empty()) return ::testing::AssertionFailure() << "Xvfb did not start";
    p = std::make_unique<Program>(home, x.display());
    if (!p->wait_for(kReadyLine) || !p->wait_page()) return ::testing::AssertionFailure() << p->log();
    p->eval("window.__VELLANO_BRIDGE__.invoke('complete_onboarding', {}).then(function () {"
            " console.log('T onboarded'); location.reload(); });");
    if (!p->wait_for("T onboarded")) return ::testing::AssertionFailure() << p->log();
    // The reloaded page with the application drawn: what runs before it dies with the old page.
    const bool drawn = eventually([&] {
      if (p->saw("T app-drawn") || p->gone()) return true;
      p->eval("if (performance.getEntriesByType('navigation')[0].type === 'reload' && window.__VELLANO_BRIDGE__ &&"
              " document.querySelector('[data-testid=main-area]')) console.log('T app-drawn');");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return p->saw("T app-drawn");
    }) && p->saw("T app-drawn");
    if (!drawn) return ::testing::AssertionFailure() << p->log();
    return ::testing::AssertionSuccess();
  }
};

// The page's JavaScript for the first element matching `selector` whose label (or, without
// one, its text) is `name`.
std::string element(const std::string& selector, const std::string& name) {
  return "Array.prototype.find.call(document.querySelectorAll(" + json(selector).dump() + "), function (e) {"
         " return (e.getAttribute('aria-label') || e.textContent.trim()) === " + json(name).dump() + "; })";
}

// «Yeni sohbet» pressed with Return hands the keyboard to the new thread's input: the
// sentence typed then lands there, and its spaces make no more threads. Typed at once
// after the press, before the thread is made, the keys make no second thread either.
TEST(ShellWindow, NewAssistantThreadTakesTheTypedSentence) {
  OnboardedWindow w;
  ASSERT_TRUE(w.start());
  KeyboardWalk walk(*w.p);
  const std::string sentence = "Bu ay kaç teslimat yaptık ve bekleyen mesaj var mı?";
  const std::string threads = "window.__threads";
  auto count_threads = [&] {
    walk.run("window.__threads = 'asked'; window.__VELLANO_BRIDGE__.invoke('list_assistant_threads_cmd', {})"
             ".then(function (l) { window.__threads = String(l.length); })");
    walk.until(threads + " !== 'asked'");
    return walk.value(threads);
  };
  const std::string header_button = element("button", "Yeni sohbet");

  ASSERT_TRUE(walk.run("location.hash = '#/assistant'"));
  ASSERT_TRUE(walk.until(header_button + " && !" + header_button + ".disabled"));
  ASSERT_TRUE(walk.run(header_button + ".focus()"));
  ASSERT_EQ(walk.keys("Return"), 0);
  EXPECT_EQ(walk.focus_becomes("input:Mesaj"), "input:Mesaj");
  ASSERT_EQ(walk.type(sentence), 0);
  EXPECT_TRUE(walk.until("document.activeElement.value === " + json(sentence).dump(), 20))
      << walk.value("document.activeElement.value");
  EXPECT_EQ(count_threads(), "1");
  EXPECT_EQ(walk.value("document.querySelectorAll('[data-testid=thread]').length"), "1");

  ASSERT_TRUE(walk.run(header_button + ".focus()"));
  ASSERT_EQ(walk.keys("Return space space"), 0);
  EXPECT_EQ(walk.focus_becomes("input:Mesaj"), "input:Mesaj");
  EXPECT_EQ(count_threads(), "2");
  EXPECT_FALSE(w.p->saw("CONSOLE JS ERROR")) << w.p->log();
}

// Every confirmed removal made with the keyboard leaves it on the row that took the
// removed row's place (the one before it when it was the last, the list's heading when
// none is left): a message, a conversation, a file, a job (also one far down the windowed
// register), a watched root. A cancelled
// «Klasör Ekle» chooser and a finished restore give it back to their button.
TEST(ShellWindow, KeyboardFollowsEveryRemovalRestoreAndChooser) {
  OnboardedWindow w;
  ASSERT_TRUE(w.start());
  KeyboardWalk walk(*w.p);
  Program& p = *w.p;

  // A job folder of four photos, two archive roots, and a backup taken before anything
  // is removed.
  const fs::path folder = make_temp_dir("arşiv") / "2026_06_06 Elif Burak";
  fs::create_directories(folder);
  const fs::path pixel = make_temp_dir("piksel") / "p.jpg";
  ASSERT_EQ(run_command("convert -size 8x8 xc:teal '" + pixel.string() + "'"), 0);
  for (const char* name : {"DSC_0101.jpg", "DSC_0102.jpg", "DSC_0103.jpg", "DSC_0104.jpg"}) fs::copy_file(pixel, folder / name);
  const fs::path root_a = make_temp_dir("kök") / "Dugunler_2025";
  const fs::path root_b = make_temp_dir("kök") / "Dugunler_2026";
  fs::create_directories(root_a);
  fs::create_directories(root_b);
  const fs::path backup = make_temp_dir("yedek") / "vellano-yedek.zip";
  ASSERT_TRUE(walk.run(
      "var b = window.__VELLANO_BRIDGE__; window.__made = 'wait';"
      "function job(date, bride, groom, extra) { var input = { date: date, venue: 'Kösk Bahçe', bride_name: bride,"
      "  groom_name: groom, email_primary: bride.toLowerCase() + '.' + groom.toLowerCase() + '@gmail.com',"
      "  phone_primary: '0532 123 45 67' }; for (var k in extra) input[k] = extra[k];"
      "  return b.invoke('create_wedding', { input: input }); }"
      "job('2026-06-13', 'Ayse', 'Mehmet', {}).then(function () {"
      "  return job('2026-06-06', 'Elif', 'Burak', { folder_path: " + json(folder.string()).dump() + " }); })"
      ".then(function (j) { return b.invoke('scan_wedding_folder', { weddingId: j.id }); })"
      ".then(function () { return job('2026-05-30', 'Zeynep', 'Emre', {}); })"
      ".then(function () { return b.invoke('add_watched_root', { path: " + json(root_a.string()).dump() + " }); })"
      ".then(function () { return b.invoke('add_watched_root', { path: " + json(root_b.string()).dump() + " }); })"
      ".then(function () { return b.invoke('export_backup_cmd', { destPath: " + json(backup.string()).dump() + " }); })"
      ".then(function () { window.__made = 'yes'; }, function (e) { window.__made = 'failed ' + e; })"));
  ASSERT_TRUE(walk.until("window.__made !== 'wait'"));
  ASSERT_EQ(walk.value("window.__made"), "yes");
  ASSERT_TRUE(fs::exists(backup));
  // Three conversations (the newest first), each with a customer's mail (an e-mail
  // conversation without one is not listed), and three messages in the newest.
  const fs::path db = w.home / ".local/share/Vellano/vellano.db";
  ASSERT_EQ(run_command("sqlite3 '" + db.string() + "' \""
                        "INSERT INTO message_sessions (id, channel, sender_id, state, created_at, updated_at) VALUES"
                        " ('s1', 'email', 'ayse.yilmaz@gmail.com', 'IDLE', '2026-05-03T10:00:00Z', '2026-05-03T10:00:00Z'),"
                        " ('s2', 'email', 'mehmet.kaya@hotmail.com', 'IDLE', '2026-05-02T10:00:00Z', '2026-05-02T10:00:00Z'),"
                        " ('s3', 'email', 'zeynep_demir@yahoo.com', 'IDLE', '2026-05-01T10:00:00Z', '2026-05-01T10:00:00Z');"
                        "INSERT INTO messages (id, session_id, direction, content, created_at) VALUES"
                        " ('m1', 's1', 'inbound', 'merhaba fotolar ne zaman hazir olur', '2026-05-03T09:00:00Z'),"
                        " ('m2', 's1', 'outbound', 'Bu hafta içinde gönderiyoruz.', '2026-05-03T09:05:00Z'),"
                        " ('m3', 's1', 'inbound', 'tesekkurler', '2026-05-03T09:07:00Z'),"
                        " ('m4', 's2', 'inbound', 'albüm baskisi da yapiyor musunuz', '2026-05-02T09:00:00Z'),"
                        " ('m5', 's3', 'inbound', 'fiyat alabilir miyim', '2026-05-01T09:00:00Z');\""),
            0);

  // Presses the control with Return and answers the page's own confirmation with Tab
  // (from its cancel button, the default, to the removal) and Return.
  auto press_and_confirm = [&](const std::string& control) -> ::testing::AssertionResult {
    if (auto r = walk.until(control); !r) return r;
    if (auto r = walk.run(control + ".focus()"); !r) return r;
    if (walk.keys("Return") != 0) return ::testing::AssertionFailure() << "xdotool failed";
    if (auto r = walk.until("document.querySelector('[data-testid=confirm-dialog]') && "
                            "document.querySelector('[data-testid=confirm-dialog]').contains(document.activeElement)");
        !r) {
      return r;
    }
    if (walk.keys("Tab Return") != 0) return ::testing::AssertionFailure() << "xdotool failed";
    return walk.until("!document.querySelector('[data-testid=confirm-dialog]')");
  };
  auto in_row = [](const std::string& row, const std::string& id, const std::string& label) {
    return "(function () { var r = Array.prototype.find.call(document.querySelectorAll('[data-testid=" + row + "]'),"
           " function (e) { return e.getAttribute('data-id') === " + json(id).dump() + "; });"
           " return r && Array.prototype.find.call(r.querySelectorAll('button'), function (e) {"
           " return (e.getAttribute('aria-label') || e.textContent.trim()) === " + json(label).dump() + "; }); })()";
  };
  // The ids of the rows of this test id, in the page's order.
  auto ids = [&](const std::string& row) {
    std::vector<std::string> out;
    std::istringstream in(walk.value("Array.prototype.map.call(document.querySelectorAll('[data-testid=" + row + "]'),"
                                     " function (e) { return e.getAttribute('data-id'); }).join(',')"));
    for (std::string id; std::getline(in, id, ',');) out.push_back(id);
    return out;
  };
  using Ids = std::vector<std::string>;

  {
    SCOPED_TRACE("messages and conversations");
    ASSERT_TRUE(walk.run("location.hash = '#/messages'"));
    ASSERT_TRUE(walk.until("document.querySelectorAll('[data-testid=session-row]').length === 3"));
    EXPECT_EQ(ids("session-row"), (Ids{"s1", "s2", "s3"}));
    ASSERT_TRUE(walk.run("document.querySelector('[data-testid=session-row][data-id=s1] button').click()"));
    ASSERT_TRUE(walk.until("document.querySelectorAll('[data-testid=message]').length === 3"));
    ASSERT_TRUE(press_and_confirm(in_row("message", "m2", "Mesajı sil")));
    EXPECT_EQ(walk.focus_becomes("message:m3"), "message:m3");
    ASSERT_TRUE(press_and_confirm(in_row("message", "m3", "Mesajı sil")));
    EXPECT_EQ(walk.focus_becomes("message:m1"), "message:m1");
    ASSERT_TRUE(press_and_confirm(in_row("message", "m1", "Mesajı sil")));
    // The last one gone: the conversation's header, which names the sender.
    EXPECT_EQ(walk.focus_becomes("div:ayse.yilmaz@gmail.com"), "div:ayse.yilmaz@gmail.com");
    EXPECT_EQ(walk.value("document.activeElement.getAttribute('data-testid')"), "open-sender");

    ASSERT_TRUE(press_and_confirm(in_row("session-row", "s2", "Konuşmayı sil")));
    EXPECT_EQ(walk.focus_becomes("session-row:s3"), "session-row:s3");
    ASSERT_TRUE(press_and_confirm(in_row("session-row", "s3", "Konuşmayı sil")));
    EXPECT_EQ(walk.focus_becomes("session-row:s1"), "session-row:s1");
    ASSERT_TRUE(press_and_confirm(in_row("session-row", "s1", "Konuşmayı sil")));
    EXPECT_EQ(walk.focus_becomes("h1:Mesajlar"), "h1:Mesajlar");
  }

  {
    SCOPED_TRACE("files and a job");
    ASSERT_TRUE(walk.run("location.hash = '#/weddings'"));
    ASSERT_TRUE(walk.until("document.querySelectorAll('[data-testid=job-card]').length === 3"));
    // Newest first: the job with the files is the middle one.
    const Ids jobs = ids("job-card");
    ASSERT_EQ(jobs.size(), 3u);
    ASSERT_TRUE(walk.run("location.hash = '#/weddings/' + encodeURIComponent(" + json(jobs[1]).dump() + ")"));
    ASSERT_TRUE(walk.until(element("[role=tab]", "Dosyalar (4)")));
    ASSERT_TRUE(walk.run(element("[role=tab]", "Dosyalar (4)") + ".click()"));
    ASSERT_TRUE(walk.until("document.querySelectorAll('[data-testid=file-tile]').length === 4"));
    const Ids files = ids("file-tile");
    ASSERT_EQ(files.size(), 4u);
    ASSERT_TRUE(press_and_confirm(in_row("file-tile", files[1], "Kaldır")));
    EXPECT_EQ(walk.focus_becomes("file-tile:" + files[2]), "file-tile:" + files[2]);
    ASSERT_TRUE(press_and_confirm(in_row("file-tile", files[3], "Kaldır")));
    EXPECT_EQ(walk.focus_becomes("file-tile:" + files[2]), "file-tile:" + files[2]);

    // The job in the middle: the list comes back with the keyboard on the one after it.
    ASSERT_TRUE(press_and_confirm(element("button", "Sil")));
    ASSERT_TRUE(walk.until("location.hash === '#/weddings'"));
    EXPECT_EQ(walk.focus_becomes("job-card:" + jobs[2]), "job-card:" + jobs[2]);

    // Far down a register of sixty weekends the card in its place is not drawn until the
    // list is scrolled to it.
    ASSERT_TRUE(walk.run(
        "var b = window.__VELLANO_BRIDGE__; window.__far = 'wait'; var made = [];"
        "var names = [['Fatma', 'Ali'], ['Merve', 'Can'], ['Esra', 'Murat'], ['Elif', 'Emre']];"
        "var next = function (i) { if (i === 60) { window.__far = made; return; }"
        "  var d = new Date(Date.UTC(2025, 11, 27) - i * 7 * 86400000).toISOString().slice(0, 10);"
        "  var n = names[i % names.length];"
        "  b.invoke('create_wedding', { input: { date: d, venue: i % 2 ? 'Deniz Kızı Salonu' : 'Kösk Bahçe',"
        "    bride_name: n[0], groom_name: n[1], email_primary: n[0].toLowerCase() + i + '@gmail.com',"
        "    phone_primary: '0532 123 45 67' } }).then(function (j) { made.push(j.id); next(i + 1); },"
        "    function (e) { window.__far = 'failed ' + e; }); };"
        "next(0)"));
    ASSERT_TRUE(walk.until("Array.isArray(window.__far)")) << walk.value("window.__far");
    const std::string far = walk.value("window.__far[49]");
    const std::string in_its_place = walk.value("window.__far[50]");
    ASSERT_TRUE(walk.run("location.hash = '#/weddings/' + encodeURIComponent(" + json(far).dump() + ")"));
    ASSERT_TRUE(walk.until("document.querySelector('[data-testid=job-title]')"));
    ASSERT_TRUE(press_and_confirm(element("button", "Sil")));
    ASSERT_TRUE(walk.until("location.hash === '#/weddings'"));
    EXPECT_EQ(walk.focus_becomes("job-card:" + in_its_place), "job-card:" + in_its_place);
  }

  {
    SCOPED_TRACE("roots and the folder chooser");
    ASSERT_TRUE(walk.run("location.hash = '#/disks'"));
    ASSERT_TRUE(walk.until("document.querySelectorAll('[data-testid=watched-root]').length === 2"));
    const Ids roots = ids("watched-root");
    ASSERT_EQ(roots.size(), 2u);
    ASSERT_TRUE(walk.run(in_row("watched-root", roots[0], "İzlemeyi kaldır") + ".focus()"));
    ASSERT_EQ(walk.keys("Return"), 0);
    ASSERT_TRUE(walk.dialog_shown("İzlemeyi kaldır")) << p.log();
    // The system's dialog opens on «İptal»; Shift+Tab reaches «Kaldır».
    ASSERT_TRUE(walk.answer_dialog("İzlemeyi kaldır", "shift+Tab Return"));
    ASSERT_TRUE(walk.until("document.querySelectorAll('[data-testid=watched-root]').length === 1"));
    EXPECT_EQ(walk.focus_becomes("watched-root:" + roots[1]), "watched-root:" + roots[1]);

    const std::string add = element("button", "Klasör Ekle");
    ASSERT_TRUE(walk.run(add + ".focus()"));
    ASSERT_EQ(walk.keys("Return"), 0);
    ASSERT_TRUE(walk.dialog_shown("İzlenecek klasörü seçin")) << p.log();
    ASSERT_TRUE(walk.answer_dialog("İzlenecek klasörü seçin", "Escape"));
    EXPECT_EQ(walk.focus_becomes("button:Klasör Ekle"), "button:Klasör Ekle");
  }

  {
    SCOPED_TRACE("a restore");
    ASSERT_TRUE(walk.run("location.hash = '#/settings'"));
    const std::string restore = element("button", "Geri Yükle");
    ASSERT_TRUE(walk.until(restore));
    ASSERT_TRUE(walk.run(restore + ".focus()"));
    ASSERT_EQ(walk.keys("Return"), 0);
    ASSERT_TRUE(walk.dialog_shown("Yedek Dosyası Seçin")) << p.log();
    // The chooser's location field takes the path typed.
    ASSERT_TRUE(eventually([&] {
      const std::string id = window_with_title(p, "Yedek Dosyası Seçin");
      if (id.empty()) return true;
      p.x_command("timeout 30 xdotool windowfocus --sync " + id + " key --delay 150 ctrl+l type --delay 30 " +
                  json(backup.string()).dump());
      p.x_command("timeout 20 xdotool windowfocus --sync " + id + " key --delay 300 Return");
      return eventually([&] { return window_with_title(p, "Yedek Dosyası Seçin").empty(); }, 5);
    }, 90)) << "the chooser stayed open";
    ASSERT_TRUE(walk.dialog_shown("Yedeği geri yükle")) << p.log();
    ASSERT_TRUE(walk.answer_dialog("Yedeği geri yükle", "shift+Tab Return"));
    ASSERT_TRUE(walk.until("document.body.innerText.indexOf('Yedek geri yüklendi') >= 0"));
    EXPECT_EQ(walk.focus_becomes("button:Geri Yükle"), "button:Geri Yükle");
  }
  EXPECT_FALSE(p.saw("CONSOLE JS ERROR")) << p.log();
}

TEST(ShellWindow, CrashedWebProcessReloadsThePage) {
  XServer x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  const fs::path home = make_temp_dir("home");
  Program p(home, x.display());
  ASSERT_TRUE(p.wait_for(kReadyLine)) << p.log();
  ASSERT_TRUE(p.wait_page()) << p.log();
  p.eval("window.__beforeCrash = true; console.log('T marked');");
  ASSERT_TRUE(p.wait_for("T marked")) << p.log();

  std::vector<pid_t> web;
  ASSERT_TRUE(eventually([&] { return !(web = web_processes(p.pid())).empty(); })) << p.log();
  for (pid_t pid : web) kill(pid, SIGKILL);
  ASSERT_TRUE(p.wait_for(kPageEnded)) << p.log();
  EXPECT_TRUE(p.saw("Sayfa işlemi sonlandı (çöktü)")) << p.log();

  // A fresh page (without the mark) on the app origin, with a working bridge.
  ASSERT_TRUE(eventually([&] {
    if (p.saw("T reloaded") || p.gone()) return true;
    p.eval("if (!window.__beforeCrash && window.__VELLANO_BRIDGE__ && document.readyState === 'complete') {"
           "  window.__beforeCrash = true;"
           "  window.__VELLANO_BRIDGE__.invoke('get_app_version', {}).then(function (v) {"
           "    console.log('T reloaded ' + location.href.split('#')[0] + ' ' + v); });"
           "}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return p.saw("T reloaded");
  })) << p.log();
  ASSERT_TRUE(p.wait_for("T reloaded ")) << p.log();
  EXPECT_TRUE(p.saw("T reloaded app://main/index.html " VELLANO_VERSION)) << p.log();
  EXPECT_TRUE(eventually([&] {
    auto now = web_processes(p.pid());
    return std::none_of(now.begin(), now.end(),
                        [&](pid_t pid) { return std::find(web.begin(), web.end(), pid) != web.end(); });
  })) << "a killed web process is still there";

  kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.log();
  expect_no_survivors(p.pgid());
}

TEST(ShellWindow, NoDisplayEndsWithStatus101AndOneLine) {
  const fs::path home = make_temp_dir("home");
  Program p(home, "");
  EXPECT_EQ(p.wait(), 101);
  const std::string log = p.log();
  EXPECT_NE(log.find("Pencere açılamadı"), std::string::npos) << log;
  EXPECT_EQ(log.find(kReadyLine), std::string::npos) << log;
  expect_no_survivors(p.pgid());
}

TEST(ShellWindow, StartScriptUsesXvfbRunWithoutADisplay) {
  const fs::path home = make_temp_dir("home");
  const fs::path log = make_temp_dir("log") / "start.log";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  const std::string script = std::string(VELLANO_SOURCE_DIR) + "/scripts/start.sh";
  pid_t pid = spawn({"/bin/bash", script, kExe}, home_env(home), log);
  ASSERT_TRUE(eventually([&] { return slurp(log).find(kReadyLine) != std::string::npos; })) << slurp(log);

  // The program itself gets the exit request; xvfb-run then ends with its status.
  pid_t program = -1;
  for (pid_t member : live_members(pid)) {
    if (fs::read_symlink(fs::path("/proc") / std::to_string(member) / "exe").string() == fs::canonical(kExe)) {
      program = member;
    }
  }
  ASSERT_GT(program, 0);
  kill(program, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_EQ(exit_status(st), 0) << slurp(log);
  expect_no_survivors(pid);
}

}  // namespace
}  // namespace vellano::testing
