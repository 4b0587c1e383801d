/*
 * Builds the command rows through which the front end reaches the assistant's threads, its chat
 * and the AI connection test. A short row makes its call at once and turns the result into JSON. A
 * long row only copies its arguments into a closure and returns it; the AI request happens when
 * that closure is run with a context. The storage calls receive the database object and not a
 * connection, so test_ai is the one place here that takes the lock itself.
 */
#include "commands/assistant.h"

#include "ai/assistant.h"
#include "ai/client.h"
#include "ai/memory.h"
#include "ai/open_export.h"
#include "tunnel/status_reader.h"

namespace vellano::commands {

namespace {

using C = CommandContext;
namespace mem = ai::memory;

nlohmann::ordered_json threads_json(const std::vector<mem::AssistantThread>& threads) {
  // Starts as an array so that an empty list answers []; a default-made JSON value would answer
  // null.
  auto out = nlohmann::ordered_json::array();
  for (const auto& t : threads) out.push_back(mem::to_json(t));
  return out;
}

}  // namespace

CommandList assistant_rows() {
  return {
      sync("list_assistant_threads_cmd", {},
           [](C& c, const Args&) { return threads_json(mem::list_threads(*c.state.db, mem::kListLimit)); }),
      sync("create_assistant_thread_cmd", {key("title", Kind::Text, Optional)},
           [](C& c, const Args& a) {
             return mem::to_json(mem::create_thread(*c.state.db, a.opt_text("title").value_or(mem::kNewThreadTitle)));
           }),
      sync("delete_assistant_thread_cmd", {key("threadId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             mem::delete_thread(*c.state.db, a.text("threadId"));
             return nothing();
           }),
      sync("get_studio_assistant_history", {key("threadId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             auto out = nlohmann::ordered_json::array();
             for (const auto& m : mem::load_chat_history(*c.state.db, a.text("threadId"), mem::kHistoryLimit)) {
               out.push_back(mem::to_json(m));
             }
             return out;
           }),
      sync("activate_assistant_thread_cmd", {key("threadId", Kind::Text, Required)},
           [](C& c, const Args& a) {
             mem::set_active_thread_id(*c.state.db, a.text("threadId"));
             return nothing();
           }),
      sync("clear_all_assistant_threads_cmd", {},
           [](C& c, const Args&) {
             mem::clear_all_threads(*c.state.db);
             return nothing();
           }),
      sync("get_active_assistant_thread_id_cmd", {},
           [](C& c, const Args&) {
             auto id = mem::get_active_thread_id(*c.state.db);
             // The id is optional: without an active thread the answer is nothing(), not an empty
             // text.
             return id ? nlohmann::ordered_json(*id) : nothing();
           }),
      sync("open_assistant_export_cmd", {key("path", Kind::Text, Required)},
           [](C&, const Args& a) {
             return ai::open_export::to_json(ai::open_export::open_assistant_export(ai::open_export::export_opener(), a.text("path")));
           }),
      sync("open_assistant_pdf_cmd", {key("path", Kind::Text, Required)},
           [](C&, const Args& a) {
             // Makes the same call as the row above, so a change in how exports are opened has to
             // suit both commands.
             return ai::open_export::to_json(ai::open_export::open_assistant_export(ai::open_export::export_opener(), a.text("path")));
           }),
      long_running("studio_assistant_chat", "Asistan işlemi tamamlanamadı: {}",
                   {key("message", Kind::Text, Required), key("threadId", Kind::Text, Optional)},
                   [](const Args& a) -> LongWork {
                     // The texts are captured by value because `a` is only a reference and the
                     // closure runs after this function has returned.
                     return [message = a.text("message"), thread = a.opt_text("threadId")](C& c) {
                       return nlohmann::ordered_json(ai::assistant::ask_studio_assistant(
                           *c.state.ai, *c.state.db, tunnel::status_reader(c.state.tunnel), message, thread));
                     };
                   }),
      long_running("test_ai", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) { return nlohmann::ordered_json(settings::test_ai(c.state)); };
                   }),
  };
}

}  // namespace vellano::commands

namespace vellano::commands::settings {

std::string test_ai(state::AppState& state) {
  vellano::settings::AppSettings s;
  {
    // The guard ends with this block, before the test is handed the same database; `s` is declared
    // outside so that the settings outlive the lock.
    auto g = state.db->lock();
    s = ai::client::load_ai_settings(g.conn());
  }
  return state.ai->test_ai_connection(s, *state.db);
}

}  // namespace vellano::commands::settings
