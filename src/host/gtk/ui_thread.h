#pragma once
// The UI thread: the GLib main loop of the thread that made the application, the
// work other threads queue for it, and the phases of its run.
#include <deque>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "host/host.h"

typedef struct _GMainLoop GMainLoop;

namespace cvl::host::gtk {

class UiThread {
 public:
  // The calling thread becomes the UI thread.
  UiThread();
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }

  // --- run phases, UI thread ---
  // Enters the running phase, unless a quit came first (then false).
  bool Begin();
  // Turns the loop until Quit.
  void Loop();
  // The loop has ended: work already queued runs now; what comes later is dropped,
  // so no caller can wait on a loop that no longer turns.
  void Stop();
  // Nothing runs on the UI thread any more: the last waiters are released.
  void Finish();

  // --- any thread ---
  void Quit();
  bool IsShuttingDown();
  // Whether the loop has stopped taking work.
  bool Stopped();
  void RunAndWait(Task t);
  void Post(Task t);

 private:
  enum class Phase { Before, Running, Stopping, Done };
  struct Call {
    Task task;
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
  };
  void Enqueue(Task t, bool wait);
  static int Drain(void* self);
  static void Release(Call& c);

  const std::thread::id id_;
  GMainLoop* loop_ = nullptr;  // UI thread only

  Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::Before;
  bool quit_requested_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Call>> queue_ GUARDED_BY(mu_);
  bool drain_armed_ GUARDED_BY(mu_) = false;
};

}  // namespace cvl::host::gtk
