#pragma once
// A fake desktop service on the session bus, answering on a thread of its own: the
// shell calls it whenever it likes, also while the test waits for a window or a page.
#include <gio/gio.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace cvl::e2e {

template <class Peer>
class PeerThread {
 public:
  template <class... Args>
  explicit PeerThread(Args&&... args)
      : ctx_(g_main_context_new()), loop_(g_main_loop_new(ctx_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    Run([&] { peer_ = std::make_unique<Peer>(address != nullptr ? address : "", args...); });
  }
  ~PeerThread() {
    Run([&] { peer_.reset(); });
    g_main_loop_quit(loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Runs `f` with the peer on its thread and waits for it.
  void Run(const std::function<void()>& f) {
    struct Job {
      const std::function<void()>* f;
      std::promise<void> done;
    } job{&f, {}};
    auto finished = job.done.get_future();
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          auto* j = static_cast<Job*>(p);
          (*j->f)();
          j->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    finished.wait();
  }
  Peer& peer() { return *peer_; }

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace cvl::e2e
