#include "app/bridge.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "app/commands.h"

namespace vellano::app {

namespace {

constexpr const char* kUnknownFailureText = "bilinmeyen hata";
constexpr const char* kPoolRefusedText = "iş havuzu durduruldu";

CommandReply ok_reply(nlohmann::ordered_json value) {
  CommandReply r;
  r.ok = true;
  r.value = std::move(value);
  return r;
}

CommandReply error_reply(std::string text) {
  CommandReply r;
  r.ok = false;
  r.error = std::move(text);
  return r;
}

std::string labelled(std::string_view label, const std::string& reason) {
  return fmt::format(fmt::runtime(label), reason);
}

// The reply is called exactly once; a reply callback that throws must not take the
// command thread or a pool worker down.
void deliver(const ReplyFn& on_reply, CommandReply reply) {
  try {
    on_reply(std::move(reply));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Komut yanıtı iletilemedi: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Komut yanıtı iletilemedi\n");
  }
}

// A synchronous command: its own error (an argument error included) answers with the
// outermost message.
CommandReply run_sync(const Command& cmd, CommandContext& ctx, const nlohmann::json& args) {
  try {
    Args a(args, cmd.name);
    return ok_reply(cmd.run(ctx, a));
  } catch (const std::exception& e) {
    return error_reply(e.what());
  } catch (...) {
    return error_reply(kUnknownFailureText);
  }
}

// A long command's arguments, read before the pool is asked: an argument error is the
// answer (outermost message) and no work is made.
std::optional<LongWork> prepare_long(const Command& cmd, const nlohmann::json& args, const ReplyFn& on_reply) {
  try {
    Args a(args, cmd.name);
    return cmd.prepare(a);
  } catch (const std::exception& e) {
    deliver(on_reply, error_reply(e.what()));
  } catch (...) {
    deliver(on_reply, error_reply(labelled(cmd.failure_label, kUnknownFailureText)));
  }
  return std::nullopt;
}

// A long command's job: an error thrown by the work answers with its outermost message;
// only a failure that is no error of the work gets the command's label.
CommandReply run_long(const Command& cmd, const LongWork& work, CommandContext& ctx) {
  try {
    return ok_reply(work(ctx));
  } catch (const std::exception& e) {
    return error_reply(e.what());
  } catch (...) {
    return error_reply(labelled(cmd.failure_label, kUnknownFailureText));
  }
}

}  // namespace

Bridge::Bridge(AppState state, std::shared_ptr<EventSink> events, std::size_t pool_threads, ExitCallback exit)
    : state_(std::move(state)), events_(std::move(events)), exit_(std::move(exit)), pool_(pool_threads) {
  command_thread_ = std::thread([this] { command_loop(); });
}

Bridge::~Bridge() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (command_thread_.joinable()) command_thread_.join();
  pool_.stop();
}

void Bridge::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void Bridge::command_loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

bool dispatch(Bridge& bridge, const std::string& name, nlohmann::json args, ReplyFn on_reply) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;

  if (cmd->cls == CommandClass::Sync) {
    bridge.post([&bridge, cmd, args = std::move(args), on_reply = std::move(on_reply)] {
      CommandContext ctx{bridge.state(), bridge.events(), bridge.exit()};
      deliver(on_reply, run_sync(*cmd, ctx, args));
    });
    return true;
  }

  std::optional<LongWork> work = prepare_long(*cmd, args, on_reply);
  if (!work) return true;
  auto reply = std::make_shared<ReplyFn>(std::move(on_reply));
  auto state = std::make_shared<AppState>(bridge.state().clone_for_background());
  auto events = bridge.events();
  bool queued = bridge.pool().submit(
      [cmd, work = std::move(*work), reply, state, events, exit = bridge.exit()] {
        CommandContext ctx{*state, events, exit};
        deliver(*reply, run_long(*cmd, work, ctx));
      },
      [cmd, reply](const std::string& reason) {
        deliver(*reply, error_reply(labelled(cmd->failure_label, reason)));
      });
  if (!queued) deliver(*reply, error_reply(labelled(cmd->failure_label, kPoolRefusedText)));
  return true;
}

CommandReply invoke(Bridge& bridge, const std::string& name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<CommandReply>>();
  auto future = promise->get_future();
  bool handled = dispatch(bridge, name, std::move(args),
                          [promise](CommandReply r) { promise->set_value(std::move(r)); });
  if (!handled) return error_reply(unknown_command_text(name));
  return future.get();
}

}  // namespace vellano::app
