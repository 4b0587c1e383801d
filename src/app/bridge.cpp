#include "app/bridge.h"

#include <exception>
#include <future>
#include <optional>
#include <utility>

#include "app/commands.h"
#include "support/log.h"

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

// The reply is called exactly once; a reply callback that throws must not take the
// command thread or a pool worker down.
void deliver(const ReplyFn& on_reply, CommandReply reply) {
  try {
    on_reply(std::move(reply));
  } catch (const std::exception& e) {
    support::log_line("Komut yanıtı iletilemedi: {}", e.what());
  } catch (...) {
    support::log_line("Komut yanıtı iletilemedi");
  }
}

// A synchronous command: its own error (an argument error included) answers with the
// outermost message.
CommandReply run_sync(const Command& cmd, CommandContext& ctx, const nlohmann::json& args) {
  try {
    Args a(args, cmd.name, cmd.keys);
    return ok_reply(std::get<SyncBody>(cmd.body).run(ctx, a));
  } catch (const std::exception& e) {
    return error_reply(e.what());
  } catch (...) {
    return error_reply(kUnknownFailureText);
  }
}

// A long command's arguments, read before the pool is asked: an argument error is the
// answer (outermost message) and no work is made. Anything else thrown here is the job
// failing and gets the label.
std::optional<LongWork> prepare_long(const Command& cmd, const nlohmann::json& args, const ReplyFn& on_reply) {
  try {
    Args a(args, cmd.name, cmd.keys);
    return std::get<LongBody>(cmd.body).prepare(a);
  } catch (const support::Error& e) {
    deliver(on_reply, error_reply(e.what()));
  } catch (const std::exception& e) {
    deliver(on_reply, error_reply(failure_text(cmd, e.what())));
  } catch (...) {
    deliver(on_reply, error_reply(failure_text(cmd, kUnknownFailureText)));
  }
  return std::nullopt;
}

// A long command's job: the work's own error (support::Error, the database's included)
// answers with its outermost message; any other failure (out of memory, a JSON type
// error, a thrown non-exception) is the job failing and answers with the command's label.
CommandReply run_long(const Command& cmd, const LongWork& work, CommandContext& ctx) {
  try {
    return ok_reply(work(ctx));
  } catch (const support::Error& e) {
    return error_reply(e.what());
  } catch (const std::exception& e) {
    return error_reply(failure_text(cmd, e.what()));
  } catch (...) {
    return error_reply(failure_text(cmd, kUnknownFailureText));
  }
}

}  // namespace

Bridge::Bridge(state::AppState state, std::shared_ptr<EventSink> events, std::size_t pool_threads, ExitCallback exit,
               std::stop_token stop)
    : state_(std::move(state)),
      events_(std::move(events)),
      exit_(std::move(exit)),
      pool_(pool_threads, stop),
      command_thread_(1, stop) {}

bool Bridge::stop_until(std::chrono::steady_clock::time_point deadline) {
  const bool commands = command_thread_.stop_until(deadline);
  const bool pool = pool_.stop_until(deadline);
  return commands && pool;
}

Bridge::~Bridge() {
  command_thread_.drain();
  pool_.stop();
}

bool dispatch(Bridge& bridge, const std::string& name, nlohmann::json args, ReplyFn on_reply) {
  const Command* cmd = find_command(name);
  if (!cmd) return false;

  if (cmd->cls() == CommandClass::Sync) {
    auto reply = std::make_shared<ReplyFn>(std::move(on_reply));
    bool queued = bridge.command_thread_.submit(
        [&bridge, cmd, args = std::move(args), reply] {
          CommandContext ctx{bridge.state(), bridge.events(), bridge.exit()};
          deliver(*reply, run_sync(*cmd, ctx, args));
        },
        [reply](const std::string& reason) { deliver(*reply, error_reply(reason)); });
    if (!queued) deliver(*reply, error_reply(kPoolRefusedText));
    return true;
  }

  std::optional<LongWork> work = prepare_long(*cmd, args, on_reply);
  if (!work) return true;
  auto reply = std::make_shared<ReplyFn>(std::move(on_reply));
  auto state = std::make_shared<state::AppState>(bridge.state().clone_for_background());
  auto events = bridge.events();
  bool queued = bridge.pool().submit(
      [cmd, work = std::move(*work), reply, state, events, exit = bridge.exit()] {
        CommandContext ctx{*state, events, exit};
        deliver(*reply, run_long(*cmd, work, ctx));
      },
      [cmd, reply](const std::string& reason) {
        deliver(*reply, error_reply(failure_text(*cmd, reason)));
      });
  if (!queued) deliver(*reply, error_reply(failure_text(*cmd, kPoolRefusedText)));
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
