#pragma once
// The UI thread: the GLib main loop of the thread that made the application, the
// work other threads queue for it, and the phases of its run.
#include <atomic>
#include <deque>
#include <memory>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_role.h"
#include "host/host.h"

typedef struct _GMainLoop GMainLoop;

namespace cvl::host::gtk {

// The role of the thread that runs GTK: what is marked GUARDED_BY(ui_thread) or
// REQUIRES(ui_thread) is touched on that thread only, and the compiler checks it. Code
// that the toolkit calls (signal handlers, idle sources, tasks queued for the UI thread)
// takes the role with AssertHeld. GTK has one main context a process, and so one UI
// thread: the one that made the UiQueue.
extern ThreadRole ui_thread;

class UiQueue {
 public:
  // The calling thread becomes the UI thread.
  UiQueue();
  // UI thread. What is still queued is dropped and its waiters released with an
  // error; no source of ours stays in the main context.
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // --- run phases ---
  // Enters the running phase, unless a quit came first (then false).
  bool Begin() REQUIRES(ui_thread);
  // Turns the loop until Quit.
  void Loop() REQUIRES(ui_thread);
  // The loop has ended: work already queued runs now; what comes later is dropped,
  // so no caller can wait on a loop that no longer turns.
  void Stop() REQUIRES(ui_thread);
  // Nothing runs on the UI thread any more: what is still queued is dropped, its
  // waiters released with an error, and every later call fails at once. Also what
  // Run does when it returns before the loop turned.
  void Finish() REQUIRES(ui_thread);

  // --- any thread ---
  void Quit();
  bool IsShuttingDown();
  // Whether the loop has stopped taking work.
  bool Stopped();
  // An error when `t` did not run: the UI thread takes no more work.
  Status RunAndWait(Task t);
  void Post(Task t);

 private:
  enum class Phase { Before, Running, Stopping, Done };
  struct Call {
    Task task;
    Mutex mu;
    CondVar cv;
    bool done GUARDED_BY(mu) = false;
    bool ran GUARDED_BY(mu) = false;
  };
  Status Enqueue(Task t, bool wait);
  static int Drain(void* self);
  static int QuitLoop(void* self);
  static void Release(Call& c, bool ran);
  // Drops the queue, releasing its waiters, and removes our sources.
  void DropAll() REQUIRES(ui_thread);

  GMainLoop* loop_ GUARDED_BY(ui_thread) = nullptr;

  Mutex mu_;
  Phase phase_ GUARDED_BY(mu_) = Phase::Before;
  bool quit_requested_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Call>> queue_ GUARDED_BY(mu_);
  // The idle sources that drain the queue and quit the loop, while pending.
  unsigned drain_source_ GUARDED_BY(mu_) = 0;
  unsigned quit_source_ GUARDED_BY(mu_) = 0;
};

}  // namespace cvl::host::gtk
