#include "commands/shell.h"

#include "branding/installation.h"

namespace vellano::commands {

CommandList shell_rows() {
  return {
      sync("get_app_version", {}, [](CommandContext&, const Args&) { return nlohmann::ordered_json(VELLANO_VERSION); }),
      // Reads (or, the first time, writes) a small file: off the command thread.
      long_running("get_installation_id", "Kurulum kimliği okunamadı: {}", {},
                   [](const Args&) -> LongWork {
                     return [](CommandContext&) { return nlohmann::ordered_json(branding::installation_id()); };
                   }),
  };
}

}  // namespace vellano::commands
