/*
 * Matches a page call against a fixed list of names, reads its JSON arguments and routes it to a
 * dialog or to the opener. Arguments are parsed on the calling thread, so a bad value is answered
 * before a dialog appears or a worker starts. Dialog outcomes arrive in callbacks that shape the
 * page's value with the *_answer functions. Opener calls go through run_off_main, which replies
 * with null on success or with the exception's text.
 */
#include "platform/shell/builtins.h"

#include <gio/gio.h>

#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "platform/shell/bridge_shim.h"
#include "support/error.h"

namespace vellano::platform::shell {
namespace {

using nlohmann::json;

// A name added here without a branch in call_shell_command would be run as a reveal, since the
// last branch there tests nothing.
constexpr std::array<const char*, 6> kAllowed = {
    "plugin:dialog|open",      "plugin:dialog|save",
    "plugin:dialog|message",   "plugin:opener|open_path",
    "plugin:opener|open_url",  "plugin:opener|reveal_item_in_dir",
};

support::CommandReply ok(json value) {
  support::CommandReply r;
  r.ok = true;
  r.value = nlohmann::ordered_json(std::move(value));
  return r;
}

support::CommandReply failed(std::string text) {
  support::CommandReply r;
  r.error = std::move(text);
  return r;
}

std::string required_text(const json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string()) {
    throw support::Error(std::string("Eksik ya da geçersiz değer: ") + key);
  }
  return it->get<std::string>();
}

// The page may not choose the program a file or link opens with.
void refuse_with(const json& args) {
  // A null counts as absent: {"with": null} passes, while {"with": ""} is refused.
  auto it = args.is_object() ? args.find("with") : args.end();
  if (it != args.end() && !it->is_null()) throw support::Error("Belirli bir uygulamayla açma desteklenmiyor");
}

// "path" is looked up when "paths" is absent, so {"paths": null, "path": "/a"} throws. Either key
// may hold one string or a list, and an empty list gives an empty result without an error.
std::vector<std::string> reveal_paths(const json& args) {
  std::vector<std::string> paths;
  auto it = args.is_object() ? args.find("paths") : args.end();
  if (it == args.end()) it = args.is_object() ? args.find("path") : args.end();
  if (it != args.end() && it->is_string()) {
    paths.push_back(it->get<std::string>());
  } else if (it != args.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) throw support::Error("Eksik ya da geçersiz değer: paths");
      paths.push_back(p.get<std::string>());
    }
  } else {
    throw support::Error("Eksik ya da geçersiz değer: paths");
  }
  return paths;
}

// Opener work may block (D-Bus, process start): it runs on a GLib worker thread.
void run_off_main(std::function<support::CommandReply()> work, support::ReplyFn done) {
  struct Job {
    std::function<support::CommandReply()> work;
    support::ReplyFn done;
  };
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  // The task owns the Job and deletes it when its last reference goes. g_task_run_in_thread takes
  // a reference of its own, so the unref below cannot free the Job while the worker uses it.
  g_task_set_task_data(task, new Job{std::move(work), std::move(done)},
                       [](gpointer p) { delete static_cast<Job*>(p); });
  g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    support::CommandReply reply;
    // The catch in call_shell_command guards another thread and cannot see what the work throws,
    // so the failed reply is made here.
    try {
      reply = job->work();
    } catch (const std::exception& e) {
      reply = failed(e.what());
    }
    job->done(std::move(reply));
    g_task_return_boolean(t, TRUE);
  });
  g_object_unref(task);
}

}  // namespace

bool is_shell_command(const std::string& cmd) { return cmd.rfind("plugin:", 0) == 0; }

bool is_allowed_shell_command(const std::string& cmd) {
  for (const char* a : kAllowed) {
    if (cmd == a) return true;
  }
  return false;
}

std::string refused_shell_command_text(const std::string& cmd) { return refusal_text(cmd); }

void call_shell_command(ShellServices& s, const std::string& cmd, const json& args, support::ReplyFn done) {
  if (!is_allowed_shell_command(cmd)) {
    done(failed(refused_shell_command_text(cmd)));
    return;
  }
  try {
    if (cmd == "plugin:dialog|open") {
      OpenRequest req = parse_open_args(args);
      // The callback may run after this call has returned, so it holds copies; open_answer needs
      // req.multiple to shape the value.
      s.dialogs->open(req, [req, done](std::optional<std::vector<std::string>> paths) {
        done(ok(open_answer(req, paths)));
      });
    } else if (cmd == "plugin:dialog|save") {
      SaveRequest req = parse_save_args(args);
      s.dialogs->save(req, [done](std::optional<std::string> path) { done(ok(save_answer(path))); });
    } else if (cmd == "plugin:dialog|message") {
      MessageRequest req = parse_message_args(args);
      s.dialogs->message(req, [req, done](int index) { done(ok(message_answer(req, index))); });
    } else if (cmd == "plugin:opener|open_path") {
      std::string path = required_text(args, "path");
      refuse_with(args);
      Launcher launcher = s.launcher;
      // The launcher and the scopes function are copied so that the worker does not touch `s`.
      // scopes() is called on the worker, and if it throws, its text becomes the reply.
      auto scopes = s.open_path_scopes;
      run_off_main(
          [launcher, scopes, path] {
            open_path(launcher, scopes(), path);
            return ok(nullptr);
          },
          done);
    } else if (cmd == "plugin:opener|open_url") {
      std::string url = required_text(args, "url");
      refuse_with(args);
      Launcher launcher = s.launcher;
      run_off_main(
          [launcher, url] {
            open_url(launcher, url);
            return ok(nullptr);
          },
          done);
    } else {
      std::vector<std::string> paths = reveal_paths(args);
      Launcher launcher = s.launcher;
      run_off_main(
          [launcher, paths] {
            reveal_items(launcher, paths);
            return ok(nullptr);
          },
          done);
    }
  } catch (const std::exception& e) {
    done(failed(e.what()));
  }
}

}  // namespace vellano::platform::shell
