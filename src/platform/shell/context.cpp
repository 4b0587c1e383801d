/*
 * Fills the application context from constants and the embedded asset index, either directly or on
 * a dedicated thread that the caller waits for. The threaded form carries the result or the error
 * text back in a ContextJob and throws on the calling side.
 */
#include "platform/shell/context.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string>

#include "platform/shell/app_scheme.h"
#include "support/error.h"

namespace vellano::platform::shell {
namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;

struct ContextJob {
  AppContext context;
  std::string error;
  bool ok = false;
};

void* build_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = build_app_context();
    // Set last, so a throw from the build leaves it false. The catches below keep exceptions
    // inside the thread, where an escaping one would end the process.
    job->ok = true;
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "bilinmeyen hata";
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context() {
  AppContext ctx;
  ctx.version = VELLANO_VERSION;
  ctx.window.url = kEntryUrl;
  ctx.assets = assets::list();
  bool has_entry = std::any_of(ctx.assets.begin(), ctx.assets.end(),
                               [](const assets::AssetInfo& a) { return a.path == "/index.html"; });
  if (!has_entry) throw support::Error("gömülü arayüzde /index.html yok");
  return ctx;
}

AppContext build_app_context_on_own_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    started = pthread_attr_setstacksize(&attr, kContextStackBytes) == 0 &&
              pthread_create(&thread, &attr, build_on_thread, &job) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) throw support::Error("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app-context");
  // The thread writes to `job` in this stack frame, so the join must come before `job` is read or
  // the function leaves.
  pthread_join(thread, nullptr);
  if (!job.ok) throw support::Error("failed to create the generated application context: " + job.error);
  return std::move(job.context);
}

}  // namespace vellano::platform::shell
