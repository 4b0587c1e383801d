/*
 * Joins the command rows of the separate areas into one table, checks them on the way in, and
 * answers lookups by name. The table is a function-local static that does not change once joined,
 * so the lookup index can hold pointers into it. The checks made at the join are what later calls
 * lean on: find_command refuses names by length alone, and failure_text cuts a label at its
 * placeholder without testing that there is one.
 */
#include "app/commands.h"

#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "commands/assistant.h"
#include "commands/backup.h"
#include "commands/conversation.h"
#include "commands/dashboard.h"
#include "commands/delivery.h"
#include "commands/imap.h"
#include "commands/install.h"
#include "commands/logs.h"
#include "commands/media.h"
#include "commands/messages.h"
#include "commands/reports.h"
#include "commands/roots.h"
#include "commands/settings.h"
#include "commands/shell.h"
#include "commands/testing.h"
#include "commands/tunnel.h"
#include "commands/updates.h"
#include "commands/wedding.h"
#include "commands/whatsapp.h"
#include "settings/settings.h"
#include "support/error.h"
#include "wedding/placeholders.h"

namespace vellano::app {

namespace {

// Both bounds count bytes, not characters. The error text in join_command_lists spells the two
// numbers out, so change them together.
constexpr std::size_t kMinNameLength = 7;
constexpr std::size_t kMaxNameLength = 34;

// Each area's rows, in table order. A new area adds its one line here.
std::vector<CommandList> area_lists() {
  std::vector<CommandList> lists;
  lists.push_back(commands::job_rows());
  lists.push_back(commands::media_rows());
  lists.push_back(commands::root_rows());
  lists.push_back(commands::delivery_rows());
  lists.push_back(commands::tunnel_rows());
  lists.push_back(commands::settings_rows());
  lists.push_back(commands::log_rows());
  lists.push_back(commands::report_rows());
  lists.push_back(commands::backup_rows());
  lists.push_back(commands::shell_rows());
  lists.push_back(commands::install_rows());
  lists.push_back(commands::update_rows());
  lists.push_back(commands::assistant_rows());
  lists.push_back(commands::imap_rows());
  lists.push_back(commands::whatsapp_rows());
  lists.push_back(commands::conversation_rows());
  lists.push_back(commands::message_rows());
  lists.push_back(commands::dashboard_rows());
#ifdef VELLANO_TEST_BUILD
  lists.push_back(commands::test_rows());
#endif
  return lists;
}

void check_label(const Command& cmd) {
  const std::string_view label = cmd.label();
  const std::size_t at = label.find("{}");
  // The first "{}" must exist, with no brace after it or before it. For "{{}" the match is at 1
  // and the text before it is "{", so the label is refused; "{} {}" fails on the brace found from
  // position 2 on.
  const bool one_placeholder = at != std::string_view::npos &&
                               label.find_first_of("{}", at + 2) == std::string_view::npos &&
                               label.substr(0, at).find_first_of("{}") == std::string_view::npos;
  if (!one_placeholder) {
    throw support::Error(fmt::format("`{}` komutunun hata etiketi tek bir {{}} içermeli: \"{}\"", cmd.name, label));
  }
}

}  // namespace

CommandList join_command_lists(std::vector<CommandList> lists) {
  CommandList table;
  std::unordered_set<std::string_view> names;
  for (CommandList& list : lists) {
    for (Command& cmd : list) {
      if (cmd.name.size() < kMinNameLength || cmd.name.size() > kMaxNameLength) {
        throw support::Error(fmt::format("Komut adı 7 ile 34 karakter arasında olmalı: `{}`", cmd.name));
      }
      if (!names.insert(cmd.name).second) {
        throw support::Error(fmt::format("Komut tablosunda `{}` iki kez var", cmd.name));
      }
      // Checked before the row is moved into the table, since `cmd` must not be read after that.
      // Synchronous rows skip the check because their errors are answered without a label.
      if (cmd.cls() == CommandClass::Long) check_label(cmd);
      table.push_back(std::move(cmd));
    }
  }
  return table;
}

// Initialisation of the static is thread-safe. If the join throws, the table stays unset and the
// next call tries the join again.
const CommandList& command_table() {
  static const CommandList table = join_command_lists(area_lists());
  return table;
}

void check_command_table() { (void)command_table(); }

const Command* find_command(std::string_view name) {
  // Built on the first lookup, whatever the name. The stored pointers stay valid because the table
  // is const and its rows never move again.
  static const std::unordered_map<std::string_view, const Command*> index = [] {
    std::unordered_map<std::string_view, const Command*> m;
    for (const Command& c : command_table()) m.emplace(c.name, &c);
    return m;
  }();
  // No row outside these lengths can be in the table, so such a name is turned away without
  // hashing it.
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

// Needs a long command whose label passed check_label; without a "{}" `at` would be npos and the
// cuts below would be meaningless. With the label "Save: {}." and the reason "disk full", `at` is
// 6 and the result is "Save: disk full.".
std::string failure_text(const Command& cmd, std::string_view reason) {
  const std::string_view label = cmd.label();
  const std::size_t at = label.find("{}");
  std::string out(label.substr(0, at));
  out.append(reason);
  out.append(label.substr(at + 2));
  return out;
}

nlohmann::ordered_json command_table_json() {
  // ordered_json keeps insertion order, so rows come out in table order and the fields in the
  // order they are set here.
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const Command& cmd : command_table()) {
    nlohmann::ordered_json row;
    row["name"] = cmd.name;
    row["class"] = cmd.cls() == CommandClass::Sync ? "sync" : "long";
    row["label"] = cmd.cls() == CommandClass::Long ? nlohmann::ordered_json(cmd.label()) : nlohmann::ordered_json(nullptr);
    row["keys"] = nlohmann::ordered_json::array();
    for (const commands::CommandKey& k : cmd.keys) {
      const std::string_view kind = commands::kind_name(k.kind);
      nlohmann::ordered_json entry;
      entry["name"] = k.name;
      entry["kind"] = kind.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(kind);
      entry["required"] = k.required();
      row["keys"].push_back(std::move(entry));
    }
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["commands"] = std::move(rows);
  out["placeholder_email"] = vellano::wedding::placeholders::kEmail;
  out["placeholder_phone"] = vellano::wedding::placeholders::kPhone;
  out["default_service_url"] = settings::kDefaultServiceUrl;
  return out;
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("command {} not found", name);
}

}  // namespace vellano::app
