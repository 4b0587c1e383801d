// The application context: the fixed description from which the window is built (the
// program's identity, the window's attributes, the page's origin) and the index of the
// embedded front end. Nothing in it is read from disk or from settings.
#pragma once

#include <string>
#include <vector>

#include "platform/assets.h"

namespace vellano::platform::shell {

struct WindowConfig {
  std::string title = "Vellano";
  int width = 1280;
  int height = 800;
  int min_width = 1024;
  int min_height = 700;
  std::string background = "#f4f6f8";
  std::string url;  // the entry page on the app origin
};

struct AppContext {
  std::string product_name = "Vellano";
  std::string short_name = "vellano";
  std::string version;
  std::string identifier = "com.vellano.studio";
  std::string description = "Vellano - Müşteri dosya teslim sistemi";
  WindowConfig window;
  std::vector<assets::AssetInfo> assets;  // the embedded files, in path order
};

// Builds the context. Throws support::Error when the embedded table has no entry page.
// Any thread.
AppContext build_app_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Throws
// support::Error "unable to create thread with 8MiB stack" when that thread cannot be
// made, and one saying so when the build fails; the program ends on either.
AppContext build_app_context_on_own_thread();

}  // namespace vellano::platform::shell
