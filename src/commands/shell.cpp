#include "commands/shell.h"

namespace vellano::commands {

CommandList shell_rows() {
  return {
      sync("get_app_version", {}, [](CommandContext&, const Args&) { return nlohmann::ordered_json(VELLANO_VERSION); }),
  };
}

}  // namespace vellano::commands
