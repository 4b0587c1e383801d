/*
 * Reads JSON lines from a FIFO on the main loop and turns them into calls on a TestControlTarget,
 * and provides a launcher that logs URIs instead of opening them.
 */
#include "platform/shell/test_control.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "support/log.h"

namespace vellano::platform::shell {

Launcher recording_launcher() {
  // open_with stays empty, which file_opener_for answers with false.
  Launcher l;
  l.open_uri = [](const std::string& uri) { support::log_line("opener: {}", uri); };
  l.show_items = [](const std::vector<std::string>&) { return false; };
  return l;
}

void watch_test_control(const std::filesystem::path& fifo, TestControlTarget target) {
  ::unlink(fifo.c_str());
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    support::log_line("Test denetim kanalı açılamadı");
    return;
  }
  // The reading end comes first: a non-blocking open for writing fails with ENXIO while a FIFO has
  // no reader. On success both ends stay open.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Our own writer end keeps the FIFO from reporting end-of-file between test writers.
  int keep = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 || keep < 0) {
    support::log_line("Test denetim kanalı açılamadı");
    if (fd >= 0) ::close(fd);
    if (keep >= 0) ::close(keep);
    return;
  }
  GIOChannel* ch = g_io_channel_unix_new(fd);
  // With no encoding set, lines arrive as raw bytes and the JSON parser judges them.
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  // Has to live as long as the watch, which stays because its callback returns G_SOURCE_CONTINUE.
  auto* held = new TestControlTarget(std::move(target));
  g_io_add_watch(ch, G_IO_IN, [](GIOChannel* c, GIOCondition, gpointer data) -> gboolean {
    auto* t = static_cast<TestControlTarget*>(data);
    gchar* line = nullptr;
    gsize len = 0;
    while (g_io_channel_read_line(c, &line, &len, nullptr, nullptr) == G_IO_STATUS_NORMAL && line) {
      std::string text(line, len);
      g_free(line);
      line = nullptr;
      // With exceptions off, a malformed line gives a discarded value, which is not an object and
      // is skipped.
      auto cmd = nlohmann::json::parse(text, nullptr, false);
      if (!cmd.is_object()) continue;
      if (cmd.contains("emit") && cmd["emit"].is_string()) {
        std::string name = cmd["emit"].get<std::string>();
        nlohmann::ordered_json payload = cmd.value("payload", nlohmann::json());
        t->emit(name, payload);
      } else if (cmd.contains("eval") && cmd["eval"].is_string()) {
        t->eval(cmd["eval"].get<std::string>());
      } else if (cmd.value("record_opener", false)) {
        t->replace_launcher(recording_launcher());
        support::log_line("opener: recording");
      }
    }
    return G_SOURCE_CONTINUE;
  }, held);
}

}  // namespace vellano::platform::shell
