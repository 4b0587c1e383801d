// A test-only HTTP server for the browser tests: the embedded front end, the bridge shim
// and the program's command table on 127.0.0.1, so that a headless browser can drive the
// same page the window shows.
//
// It prints one line, the page's address http://127.0.0.1:PORT/?token=TOKEN, and serves
// until its standard input closes (the test runner ends) or it is killed. The data folder
// comes from HOME / XDG_DATA_HOME as in the program; the runner points them at a fresh
// temporary folder. Neither the customer download server nor the messaging poller runs.
//
//   GET  /?token=T, /index.html?token=T   the entry page with the shim's script tag
//   GET  /__shim.js?token=T               the shim bound to the HTTP transport
//   POST /__bridge?token=T                one bridge message -> one reply envelope
//   GET  /__events?token=T                the page's events (server-sent events)
//   POST /__test/emit?token=T             {"event","payload"} through the core's event
//                                         sink; answers {"streams": n}
//   POST /__test/wait_blocked?token=T     returns once a test_long_command "block" job runs
//   POST /__test/release?token=T          lets blocked test_long_command jobs end
//   POST /__test/dialog?token=T           queues the answer of the next open, save or
//                                         message dialog: a path, a list of paths, null
//                                         (cancelled) or the label of the pressed button
//   GET  /__test/shell?token=T            the dialog and opener requests seen so far, as
//                                         the shell's own parse_* functions read them, and
//                                         each exit a command asked for ({"cmd":"exit"})
//
// Arguments: --update-base URL makes the update check ask URL instead of the built-in
// vendor address (tests pass a stub on 127.0.0.1). The page's CSP is the window's, built
// from the stored `service_url` and the built-in address each time the entry page is
// served, so a reload after a save sees the new address as a restart would.
//
//   GET  /__test/calls?token=T            every command the page sent, in order, as
//                                         {"cmd", "args", "answered"} (core and shell
//                                         commands; answered once its reply is written)
//   POST /__test/hold?token=T             {"command"}: that command still runs, but its
//                                         replies wait until /__test/unhold {"command"}
//   POST /__test/launcher?token=T         {"file_manager": bool}: whether a file manager
//                                         answers the reveal requests (default true)
//   POST /__test/runner?token=T           {"fail": bool}: whether the assistant's report
//                                         opener fails at every step (default false)
//   GET  /__test/launches?token=T         what reached the recording launcher, in order:
//                                         {"kind": "open_uri"|"show_items"|"runner", ...}
//   POST /__test/tunnel?token=T           {"ready": bool, "error"?, "message"?}: the tunnel
//                                         status; ready means the customer server's own
//                                         http://127.0.0.1:PORT address; answers the status
//
// Dialogs are answered from the queue (an empty queue cancels). open_url, open_path and
// reveal_item_in_dir run the shell's real checks and hand what they accept to a recording
// launcher, so nothing is started; the assistant's report opener goes through the same
// launcher. The customer download server runs on a free port of its own.
//   GET  anything else                    the embedded asset, or 404
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <set>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/open_export.h"
#include "app/bridge.h"
#include "app/commands.h"
#include "app/events.h"
#include "app/loop.h"
#include "app/state.h"
#include "branding/paths.h"
#include "commands/testing.h"
#include "commands/updates.h"
#include "db/database.h"
#include "delivery/server.h"
#include "mail/services.h"
#include "platform/assets.h"
#include "platform/data_dir.h"
#include "platform/secret_store.h"
#include "platform/shell/bridge_shim.h"
#include "platform/shell/builtins.h"
#include "platform/shell/dialogs.h"
#include "platform/shell/opener.h"
#include "support/uuid.h"
#include "tunnel/manager.h"
#include "tunnel/public_base.h"

namespace {

using namespace vellano;
using OJson = nlohmann::ordered_json;

constexpr std::size_t kMaxHeader = 64 * 1024;
constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The open event streams; a stream whose write fails is closed and dropped.
class EventStreams : public app::EventSink {
 public:
  void add(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(fd);
  }

  void emit(const std::string& name, const OJson& payload) override { broadcast(name, payload); }

  int broadcast(const std::string& name, const OJson& payload) {
    std::string data = OJson{{"event", name}, {"payload", payload}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string frame = "data: " + data + "\n\n";
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> alive;
    for (int fd : fds_) {
      if (send_all(fd, frame)) {
        alive.push_back(fd);
      } else {
        ::close(fd);
      }
    }
    fds_ = std::move(alive);
    return static_cast<int>(fds_.size());
  }

  // The streams still open after the last event.
  int open_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(fds_.size());
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::string body;
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<Request> read_request(int fd) {
  std::string buf;
  char chunk[8192];
  std::size_t header_end;
  while ((header_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeader) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  Request req;
  std::string head = buf.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= query.size()) {
      std::size_t amp = query.find('&', pos);
      if (amp == std::string::npos) amp = query.size();
      std::string pair = query.substr(pos, amp - pos);
      std::size_t eq = pair.find('=');
      if (eq != std::string::npos) req.query[pair.substr(0, eq)] = pair.substr(eq + 1);
      pos = amp + 1;
    }
  }
  std::size_t content_length = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string header = head.substr(pos, end - pos);
    std::size_t colon = header.find(':');
    if (colon != std::string::npos && lower(header.substr(0, colon)) == "content-length") {
      content_length = std::strtoul(header.c_str() + colon + 1, nullptr, 10);
    }
    pos = end + 2;
  }
  if (content_length > kMaxBody) return std::nullopt;
  req.body = buf.substr(header_end + 4);
  while (req.body.size() < content_length) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    req.body.append(chunk, static_cast<std::size_t>(n));
  }
  req.body.resize(content_length);
  return req;
}

// What the page asked of the shell, and the queued dialog answers.
class ShellRecorder {
 public:
  void queue(nlohmann::json answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(answer));
  }

  // The next queued answer; none means the dialog was cancelled.
  std::optional<nlohmann::json> next() {
    std::lock_guard<std::mutex> lock(mu_);
    if (answers_.empty()) return std::nullopt;
    nlohmann::json a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  void record(nlohmann::json entry) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(std::move(entry));
  }

  nlohmann::json seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::deque<nlohmann::json> answers_;
  nlohmann::json seen_ = nlohmann::json::array();
};

// The commands the page sent, and the commands whose replies are held back.
class CallLog {
 public:
  // Returns the call's place in the log.
  std::size_t record(const std::string& cmd, const nlohmann::json& args) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back({{"cmd", cmd}, {"args", args}, {"answered", false}});
    return calls_.size() - 1;
  }

  void answered(std::size_t call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_[call]["answered"] = true;
  }

  nlohmann::json calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  void hold(const std::string& cmd) {
    std::lock_guard<std::mutex> lock(mu_);
    held_.insert(cmd);
  }

  void unhold(const std::string& cmd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_.erase(cmd);
    }
    cv_.notify_all();
  }

  // Returns once the command is not held (at once when it never was).
  void wait_released(const std::string& cmd) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !held_.contains(cmd); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
  nlohmann::json calls_ = nlohmann::json::array();
};

// The desktop side of opening, recorded: nothing is started. Whether a file manager
// answers and whether a program starts are set by the test.
class LaunchRecorder {
 public:
  void set_file_manager(bool answers) {
    std::lock_guard<std::mutex> lock(mu_);
    file_manager_ = answers;
  }

  void set_runner_fails(bool fails) {
    std::lock_guard<std::mutex> lock(mu_);
    runner_fails_ = fails;
  }

  nlohmann::json launches() {
    std::lock_guard<std::mutex> lock(mu_);
    return launches_;
  }

  platform::shell::Launcher launcher(const std::shared_ptr<LaunchRecorder>& self) {
    platform::shell::Launcher l;
    l.open_uri = [self](const std::string& uri) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->launches_.push_back({{"kind", "open_uri"}, {"uri", uri}});
    };
    l.show_items = [self](const std::vector<std::string>& uris) {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->launches_.push_back({{"kind", "show_items"}, {"uris", uris}, {"answered", self->file_manager_}});
      return self->file_manager_;
    };
    l.open_with = [self](const std::string& desktop_id, const std::string& uri) {
      std::lock_guard<std::mutex> lock(self->mu_);
      bool started = !self->runner_fails_;
      self->launches_.push_back({{"kind", "open_with"}, {"desktop_id", desktop_id}, {"uri", uri}, {"started", started}});
      return started;
    };
    return l;
  }

  // The assistant's report opener: each step records itself and fails while the runner
  // is set to fail (then no program, not even the file manager, can be started for it).
  ai::open_export::ExportOpener export_opener(const std::shared_ptr<LaunchRecorder>& self) {
    auto step = [self](const char* name, const std::string& path, const std::string& desktop_id) {
      std::lock_guard<std::mutex> lock(self->mu_);
      bool started = !self->runner_fails_;
      nlohmann::json entry = {{"kind", "runner"}, {"step", name}, {"path", path}, {"started", started}};
      if (!desktop_id.empty()) entry["desktop_id"] = desktop_id;
      self->launches_.push_back(std::move(entry));
      return started;
    };
    ai::open_export::ExportOpener o;
    o.open_with = [step](const std::string& id, const std::string& path) { return step("open_with", path, id); };
    o.open_default = [step](const std::string& path) { return step("open_default", path, ""); };
    o.reveal = [step](const std::string& path) { return step("reveal", path, ""); };
    return o;
  }

 private:
  std::mutex mu_;
  bool file_manager_ = true;
  bool runner_fails_ = false;
  nlohmann::json launches_ = nlohmann::json::array();
};

nlohmann::json filters_json(const std::vector<platform::shell::FileFilter>& filters) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

const char* kind_name(platform::shell::MessageKind k) {
  switch (k) {
    case platform::shell::MessageKind::warning:
      return "warning";
    case platform::shell::MessageKind::error:
      return "error";
    default:
      return "info";
  }
}

std::optional<std::vector<std::string>> paths_from(const std::optional<nlohmann::json>& a) {
  if (!a || a->is_null()) return std::nullopt;
  if (a->is_string()) return std::vector<std::string>{a->get<std::string>()};
  std::vector<std::string> out;
  if (a->is_array()) {
    for (const auto& p : *a) {
      if (p.is_string()) out.push_back(p.get<std::string>());
    }
  }
  return out;
}

// The shell commands the page may call, answered without a window. The answer is the
// reply envelope the page receives.
std::string shell_call(ShellRecorder& rec, const platform::shell::Launcher& recording, const std::string& cmd,
                       const nlohmann::json& args) {
  namespace sh = platform::shell;
  app::CommandReply reply;
  try {
    if (cmd == "plugin:dialog|open") {
      sh::OpenRequest req = sh::parse_open_args(args);
      rec.record({{"cmd", cmd},
                  {"title", req.title},
                  {"defaultPath", req.default_path},
                  {"directory", req.directory},
                  {"multiple", req.multiple},
                  {"filters", filters_json(req.filters)}});
      reply.ok = true;
      reply.value = OJson::parse(sh::open_answer(req, paths_from(rec.next())).dump());
    } else if (cmd == "plugin:dialog|save") {
      sh::SaveRequest req = sh::parse_save_args(args);
      rec.record({{"cmd", cmd}, {"title", req.title}, {"defaultPath", req.default_path}, {"filters", filters_json(req.filters)}});
      auto a = rec.next();
      std::optional<std::string> path;
      if (a && a->is_string()) path = a->get<std::string>();
      reply.ok = true;
      reply.value = OJson::parse(sh::save_answer(path).dump());
    } else if (cmd == "plugin:dialog|message") {
      sh::MessageRequest req = sh::parse_message_args(args);
      nlohmann::json labels = nlohmann::json::array();
      for (const auto& b : req.buttons) labels.push_back(b.label);
      rec.record({{"cmd", cmd},
                  {"title", req.title},
                  {"message", req.message},
                  {"kind", kind_name(req.kind)},
                  {"buttons", labels},
                  {"dismiss", req.dismiss_answer}});
      auto a = rec.next();
      int pressed = -1;
      if (a && a->is_string()) {
        for (std::size_t i = 0; i < req.buttons.size(); ++i) {
          if (req.buttons[i].label == a->get<std::string>() || req.buttons[i].answer == a->get<std::string>()) {
            pressed = static_cast<int>(i);
            break;
          }
        }
      }
      reply.ok = true;
      reply.value = OJson::parse(sh::message_answer(req, pressed).dump());
    } else if (cmd == "plugin:opener|open_url") {
      std::string url = args.is_object() && args.contains("url") && args["url"].is_string()
                            ? args["url"].get<std::string>()
                            : std::string();
      nlohmann::json entry = {{"cmd", cmd}, {"url", url}, {"launched", nullptr}};
      sh::Launcher launcher = recording;
      launcher.open_uri = [&entry, &recording](const std::string& uri) {
        entry["launched"] = uri;
        recording.open_uri(uri);
      };
      try {
        sh::open_url(launcher, url);
      } catch (...) {
        rec.record(entry);
        throw;
      }
      rec.record(entry);
      reply.ok = true;
      reply.value = nullptr;
    } else if (cmd == "plugin:opener|open_path" || cmd == "plugin:opener|reveal_item_in_dir") {
      // The same argument rules and checks as the window's shell.
      rec.record({{"cmd", cmd}, {"args", args}});
      sh::ShellServices services;
      services.launcher = recording;
      services.open_path_scopes = [] { return sh::current_open_path_scopes(); };
      auto promise = std::make_shared<std::promise<support::CommandReply>>();
      auto answer = promise->get_future();
      sh::call_shell_command(services, cmd, args, [promise](support::CommandReply r) { promise->set_value(std::move(r)); });
      support::CommandReply r = answer.get();
      reply.ok = r.ok;
      reply.value = r.value;
      reply.error = r.error;
    } else {
      rec.record({{"cmd", cmd}});
      reply.error = fmt::format("Bu komut tarayıcı testinde çalışmaz: {}", cmd);
    }
  } catch (const std::exception& e) {
    reply.error = e.what();
  }
  return platform::shell::reply_envelope(reply);
}

struct Server {
  std::shared_ptr<ShellRecorder> shell = std::make_shared<ShellRecorder>();
  std::shared_ptr<db::DbMutex> db;
  std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
  std::shared_ptr<LaunchRecorder> launches = std::make_shared<LaunchRecorder>();
  platform::shell::Launcher launcher;
  std::shared_ptr<delivery::DownloadServer> download_server;
  std::shared_ptr<tunnel::TunnelManager> tunnel;
  std::string token;
  // Rebuilt when the entry page is served; read by every response.
  mutable std::mutex csp_mu;
  mutable std::string csp;
  std::shared_ptr<app::Bridge> bridge;
  std::shared_ptr<app::EventHub> hub;
  std::shared_ptr<EventStreams> streams;
};

void respond(int fd, int status, std::string_view type, std::string_view body, const Server& s) {
  std::string csp;
  {
    std::lock_guard<std::mutex> lock(s.csp_mu);
    csp = s.csp;
  }
  const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 404 ? "Not Found" : "Bad Request";
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nContent-Security-Policy: {}\r\n"
      "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n",
      status, reason, type, body.size(), csp);
  if (send_all(fd, head)) send_all(fd, body);
}

// The same order of decisions as the window's message handler.
// call is set to the command's place in the call log, once it has one.
std::string bridge_call(const Server& s, const std::string& text, std::optional<std::size_t>& call) {
  platform::shell::BridgeMessage msg;
  try {
    msg = platform::shell::parse_message(text);
  } catch (const std::exception& e) {
    app::CommandReply bad;
    bad.error = e.what();
    return platform::shell::reply_envelope(bad);
  }
  call = s.calls->record(msg.cmd, msg.args);
  std::string envelope;
  if (platform::shell::is_shell_command(msg.cmd)) {
    if (!platform::shell::is_allowed_shell_command(msg.cmd)) return platform::shell::refusal_envelope(msg.cmd);
    envelope = shell_call(*s.shell, s.launcher, msg.cmd, msg.args);
  } else {
    auto promise = std::make_shared<std::promise<app::CommandReply>>();
    auto answer = promise->get_future();
    if (!app::dispatch(*s.bridge, msg.cmd, std::move(msg.args),
                       [promise](app::CommandReply r) { promise->set_value(std::move(r)); })) {
      return platform::shell::refusal_envelope(msg.cmd);
    }
    envelope = platform::shell::reply_envelope(answer.get());
  }
  // The command has run; a held one's reply waits for its release.
  s.calls->wait_released(msg.cmd);
  return envelope;
}

std::optional<std::string> command_of(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("command") || !j["command"].is_string()) return std::nullopt;
  return j["command"].get<std::string>();
}

std::optional<bool> flag_of(const std::string& body, const char* key) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(key) || !j[key].is_boolean()) return std::nullopt;
  return j[key].get<bool>();
}

#ifdef VELLANO_TEST_BUILD
OJson set_tunnel(const Server& s, const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  tunnel::TunnelStatus status;
  bool ready = j.is_object() && j.contains("ready") && j["ready"].is_boolean() && j["ready"].get<bool>();
  if (ready) {
    status.running = true;
    status.ready = true;
    status.url = fmt::format("http://127.0.0.1:{}", s.download_server->port());
    status.message = tunnel::kReadyText;
    status.provider = "cloudflared";
  }
  if (j.is_object() && j.contains("error") && j["error"].is_string()) status.error = j["error"].get<std::string>();
  if (j.is_object() && j.contains("message") && j["message"].is_string()) status.message = j["message"].get<std::string>();
  s.tunnel->set_status_for_tests(status);
  tunnel::emit_status(s.hub.get(), status);
  return tunnel::to_json(status);
}
#endif

void serve(int fd, const Server& s) {
  auto req = read_request(fd);
  if (!req) {
    ::close(fd);
    return;
  }
  auto token = req->query.find("token");
  bool authorised = token != req->query.end() && token->second == s.token;
  const std::string& path = req->path;

  if (path == "/__bridge" || path == "/__events" || path == "/__shim.js" || path.starts_with("/__test/") ||
      path == "/" || path == "/index.html") {
    if (!authorised) {
      respond(fd, 403, "text/plain", "token", s);
      ::close(fd);
      return;
    }
  }

  if (req->method == "POST" && path == "/__bridge") {
    std::optional<std::size_t> call;
    respond(fd, 200, "application/json", bridge_call(s, req->body, call), s);
    if (call) s.calls->answered(*call);
  } else if (req->method == "GET" && path == "/__events") {
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "Connection: keep-alive\r\n\r\n: open\n\n";
    if (send_all(fd, head)) {
      s.streams->add(fd);
      return;  // the stream keeps the socket
    }
  } else if (req->method == "POST" && path == "/__test/emit") {
    auto j = nlohmann::json::parse(req->body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("event") || !j["event"].is_string()) {
      respond(fd, 400, "text/plain", "event", s);
    } else {
      std::string name = j["event"].get<std::string>();
      OJson payload = j.contains("payload") ? OJson::parse(j["payload"].dump()) : OJson();
      s.hub->emit(name, payload);
      respond(fd, 200, "application/json", OJson{{"streams", s.streams->open_count()}}.dump(), s);
    }
  } else if (req->method == "POST" && path == "/__test/dialog") {
    auto j = nlohmann::json::parse(req->body, nullptr, false);
    if (j.is_discarded()) {
      respond(fd, 400, "text/plain", "answer", s);
    } else {
      s.shell->queue(std::move(j));
      respond(fd, 200, "application/json", "null", s);
    }
  } else if (req->method == "GET" && path == "/__test/shell") {
    respond(fd, 200, "application/json", s.shell->seen().dump(), s);
  } else if (req->method == "GET" && path == "/__test/calls") {
    respond(fd, 200, "application/json", s.calls->calls().dump(), s);
  } else if (req->method == "GET" && path == "/__test/launches") {
    respond(fd, 200, "application/json", s.launches->launches().dump(), s);
  } else if (req->method == "POST" && (path == "/__test/hold" || path == "/__test/unhold")) {
    auto cmd = command_of(req->body);
    if (!cmd) {
      respond(fd, 400, "text/plain", "command", s);
    } else {
      if (path == "/__test/hold") {
        s.calls->hold(*cmd);
      } else {
        s.calls->unhold(*cmd);
      }
      respond(fd, 200, "application/json", "null", s);
    }
  } else if (req->method == "POST" && path == "/__test/launcher") {
    auto answers = flag_of(req->body, "file_manager");
    if (!answers) {
      respond(fd, 400, "text/plain", "file_manager", s);
    } else {
      s.launches->set_file_manager(*answers);
      respond(fd, 200, "application/json", "null", s);
    }
  } else if (req->method == "POST" && path == "/__test/runner") {
    auto fails = flag_of(req->body, "fail");
    if (!fails) {
      respond(fd, 400, "text/plain", "fail", s);
    } else {
      s.launches->set_runner_fails(*fails);
      respond(fd, 200, "application/json", "null", s);
    }
#ifdef VELLANO_TEST_BUILD
  } else if (req->method == "POST" && path == "/__test/tunnel") {
    respond(fd, 200, "application/json", set_tunnel(s, req->body).dump(), s);
  } else if (req->method == "POST" && path == "/__test/wait_blocked") {
    commands::testing::wait_blocked_test_commands(1);
    respond(fd, 200, "application/json", "null", s);
  } else if (req->method == "POST" && path == "/__test/release") {
    commands::testing::release_blocked_test_commands();
    respond(fd, 200, "application/json", "null", s);
#endif
  } else if (req->method == "GET" && path == "/__shim.js") {
    respond(fd, 200, "text/javascript", platform::shell::http_script(s.token), s);
  } else if (req->method == "GET") {
    auto asset = platform::assets::lookup(path);
    if (!asset) {
      respond(fd, 404, "text/plain", "not found", s);
    } else if (asset->content_type == "text/html") {
      try {
        std::string fresh = app::content_security_policy(*s.db);
        std::lock_guard<std::mutex> lock(s.csp_mu);
        s.csp = std::move(fresh);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "test_server: csp: %s\n", e.what());
      }
      std::string html = asset->body;
      std::size_t head = html.find("<head>");
      std::string tag = fmt::format("<script src=\"/__shim.js?token={}\"></script>", s.token);
      if (head != std::string::npos) html.insert(head + 6, tag);
      respond(fd, 200, asset->content_type, html, s);
    } else {
      respond(fd, 200, asset->content_type, asset->body, s);
    }
  } else {
    respond(fd, 400, "text/plain", "method", s);
  }
  ::close(fd);
}

std::string new_token() {
  std::string t = support::new_uuid_v4() + support::new_uuid_v4();
  std::erase(t, '-');
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::optional<std::string> update_base;
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      if (a == "--update-base" && i + 1 < argc) {
        update_base = argv[++i];
      } else {
        std::fprintf(stderr, "test_server: unknown argument %s\n", argv[i]);
        return 2;
      }
    }
    auto db_path = branding::resolve_db_path();
    platform::data_dir::create_private_dir(db_path.parent_path());
    platform::secret_store::set_data_folder(db_path.parent_path());
    auto shared_db = std::make_shared<db::DbMutex>(db::Database(db_path.string()));
    app::Services services = app::build_services(shared_db, new_token());
    // The customer server on a free port of 127.0.0.1's machine, in place of the fixed one.
    services.state.download_server =
        std::make_shared<delivery::DownloadServer>(services.state.download_secret, services.slot,
                                                    mail::web_verifier(services.slot), 0);
    delivery::DownloadServer::bind_app_state(services.slot, services.state.clone_for_background());
    services.state.download_server->start();
    for (int i = 0; i < 500 && !services.state.download_server->listening(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!services.state.download_server->listening()) {
      std::fprintf(stderr, "test_server: the customer server did not start\n");
      return 1;
    }
#ifdef VELLANO_TEST_BUILD
    tunnel::testing::accept_loopback_bases(true);
    tunnel::testing::set_tunnel_wait(std::chrono::milliseconds(600), std::chrono::milliseconds(200));
#endif

    auto server = std::make_shared<Server>();
    server->db = shared_db;
    server->download_server = services.state.download_server;
    server->tunnel = services.state.tunnel;
    server->launcher = server->launches->launcher(server->launches);
    ai::open_export::set_export_opener(server->launches->export_opener(server->launches));
    server->token = new_token();
    server->csp = app::content_security_policy(*shared_db);
    server->streams = std::make_shared<EventStreams>();
    server->hub = std::make_shared<app::EventHub>();
    server->hub->attach(server->streams);
#ifdef VELLANO_TEST_BUILD
    if (update_base) {
      updater::UpdaterConfig config = commands::updates::current_updater_config(services.state);
      config.builtin_base = *update_base;
      commands::updates::testing::override_config(std::move(config));
    }
#endif
    // A command that ends the program (install, update) is recorded instead.
    std::weak_ptr<ShellRecorder> recorder = server->shell;
    auto record_exit = [recorder](int code) {
      if (auto r = recorder.lock()) r->record({{"cmd", "exit"}, {"code", code}});
    };
    server->bridge = std::make_shared<app::Bridge>(services.state.clone_for_background(), server->hub,
                                                   app::Bridge::kDefaultPoolThreads, record_exit);

    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("test_server: listen");
      return 1;
    }
    std::printf("http://127.0.0.1:%u/?token=%s\n", ntohs(addr.sin_port), server->token.c_str());
    std::fflush(stdout);

    std::thread([] {
      char c;
      while (::read(STDIN_FILENO, &c, 1) > 0) {
      }
      std::_Exit(0);
    }).detach();

    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::thread([fd, server] { serve(fd, *server); }).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_server: %s\n", e.what());
    return 1;
  }
}
