#include "app/loop.h"
#include "app/run.h"
#include "platform/shell/window.h"

// The program runs in its window; the core alone (tests, the headless loop) knows no GTK.
int main() {
  return vellano::app::run([](vellano::app::LoopHooks& hooks) {
    return vellano::app::run_window_loop(hooks, vellano::platform::shell::run_window);
  });
}
