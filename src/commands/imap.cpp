#include "commands/imap.h"

#include "db/database.h"
#include "mail/poller.h"
#include "settings/settings.h"

namespace vellano::commands::settings {

std::string test_imap(state::AppState& state) {
  vellano::settings::AppSettings settings;
  {
    auto guard = state.db->lock();
    settings = vellano::settings::load_settings(guard.conn());
  }
  return mail::poller::test_imap(settings);
}

}  // namespace vellano::commands::settings

namespace vellano::commands {

CommandList imap_rows() {
  using C = CommandContext;
  return {
      // On the pool: a slow mail server would hold every synchronous command.
      long_running("test_imap", "İşlem iptal: {}", {},
                   [](const Args&) -> LongWork {
                     return [](C& c) { return nlohmann::ordered_json(settings::test_imap(c.state)); };
                   }),
  };
}

}  // namespace vellano::commands
