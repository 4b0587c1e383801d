// The command bridge: the front end calls a command by name with one JSON object of
// arguments and gets back a JSON value or an error text.
//
// dispatch() never blocks its caller: synchronous commands run in arrival order on one
// command thread; long commands run on the blocking pool. The window calls dispatch from
// the GTK main thread and hands the reply back to the main loop itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "support/bridge_types.h"
#include "support/thread_pool.h"

namespace vellano::app {

using support::CommandReply;
using support::EventSink;
using support::ReplyFn;

// Ends the program with a code (start-up hands ExitSwitch::request; tests a recorder).
// Callable from any thread; an empty one does nothing.
using ExitCallback = std::function<void(int code)>;

// The command handler: the shared state, the event sink the commands publish to, the
// command thread for synchronous commands (a pool of one worker, so they run one at a
// time in arrival order) and the blocking pool for long ones.
class Bridge {
 public:
  static constexpr std::size_t kDefaultPoolThreads = 4;

  // Starts the command thread and a blocking pool of `pool_threads` workers. `exit` is
  // what the commands that end the program call; `stop` is the program's stop, under
  // which a command waiting on the network gives up.
  Bridge(state::AppState state, std::shared_ptr<EventSink> events,
         std::size_t pool_threads = kDefaultPoolThreads, ExitCallback exit = {}, std::stop_token stop = {});
  // Runs the synchronous commands still queued, stops the pool (a long command still
  // queued there is answered with its failure label) and joins the threads.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  state::AppState& state() { return state_; }
  const std::shared_ptr<EventSink>& events() const { return events_; }
  const ExitCallback& exit() const { return exit_; }
  // The blocking pool of the long commands. Stopping it makes later long commands answer
  // with their failure label.
  support::ThreadPool& pool() { return pool_; }
  // The exit's end of the bridge: takes no more commands, drops the queued ones and
  // waits for running ones until `deadline`. Returns whether every thread was joined;
  // on false the bridge must be left alive.
  bool stop_until(std::chrono::steady_clock::time_point deadline);

 private:
  friend bool dispatch(Bridge&, const std::string&, nlohmann::json, ReplyFn);

  state::AppState state_;
  std::shared_ptr<EventSink> events_;
  ExitCallback exit_;
  support::ThreadPool pool_;
  support::ThreadPool command_thread_;
};

// Returns false when `name` is not a command: the call is not handled and on_reply is
// never called. Otherwise on_reply is called exactly once: on the command thread or a
// pool thread, or before dispatch returns when a long command's arguments cannot be read
// or the pool refuses its job.
bool dispatch(Bridge& bridge, const std::string& name, nlohmann::json args, ReplyFn on_reply);

// Blocking form for tests and the test server: waits for the reply. An unknown name gives
// a reply with ok = false and the unknown-command text ("command {name} not found"). Must
// not be called from the command thread or from a pool job (it would wait for itself).
CommandReply invoke(Bridge& bridge, const std::string& name, nlohmann::json args);

}  // namespace vellano::app
