// The shell's entry point: wires the real clock, the task pool and the window host
// into the application and turns its outcome into the exit code.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "app/signals.h"
#include "base/clock.h"
#include "base/log.h"
#include "host/selfupdate/swap.h"
#include "host/xdg/folders.h"

#ifdef CVL_HAVE_GTK
#include "host/gtk/gtk_host.h"
#else
#include "host/memory/memory_host.h"
#endif

int main(int argc, char** argv) {
  using namespace cvl;

  // Started as the updater's swap process: swap the program and start it, before
  // anything else of this process starts (no threads, no files, no display).
  if (std::optional<int> swapped = host::selfupdate::RunSwapIfAsked()) return *swapped;

  SystemClock clock;
  ThreadPool pool(4, "cvl-tasks");
  // The host's page-message tasks call into the host, so they get a pool of their own
  // that is emptied while the host still exists.
  auto host_pool = std::make_unique<ThreadPool>(2, "cvl-host-tasks");

  app::Deps deps;
  deps.clock = &clock;
  deps.tasks = &pool;
  deps.cache_folder = host::xdg::UserCacheFolder;
  deps.ports = app::BuiltInPorts();
  deps.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
#ifdef CVL_HAVE_GTK
  deps.host = [&host_pool, &clock](host::AppOptions opts) {
    return host::gtk::NewApplication(std::move(opts), *host_pool, clock);
  };
#else
  // A build without a desktop host runs headless on the in-memory host: the event
  // loop, settings, bridge and timers are real, there are just no windows to show.
  deps.host = [&host_pool](host::AppOptions opts) -> Result<std::unique_ptr<host::Application> > {
    return std::unique_ptr<host::Application>(
        std::make_unique<host::memory::MemoryApplication>(std::move(opts), *host_pool));
  };
#endif

  int code = 0;
  {
    app::DesktopApp desktop(std::move(deps));
    std::unique_ptr<app::SignalWatcher> watcher;
    if (auto w = app::SignalWatcher::Start([&desktop](int) { desktop.EndLoop(); }); w.ok()) {
      watcher = std::move(*w);
    }

    Status run = desktop.Run();
    host_pool.reset();
    if (!run.ok()) {
      // Standard error as well as the log: whoever started the program sees why it
      // ended at once (a hung first instance, a missing display).
      Logger(std::make_shared<StderrSink>(), &clock)
          .Error("桌面版没能启动", {{"error", run.error()}});
      if (Logger* log = desktop.logger()) log->Error("桌面版没能启动", {{"error", run.error()}});
      code = 1;
    }
    watcher.reset();
  }
  return code;
}
