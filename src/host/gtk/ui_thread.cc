/*
 * Runs tasks from other threads on the GLib main loop's thread, through a locked queue that an
 * idle source drains. The expected order is Begin, Loop, Stop, Finish. The phase decides the fate
 * of a task: queued before Stop it runs, afterwards it is refused, and a waiter is woken either
 * way.
 */
#include "host/gtk/ui_thread.h"

#include <glib.h>

namespace cvl::host::gtk {

namespace {
constexpr const char* kNotRun = "界面线程已停，这项工作没有运行";
}

ThreadRole ui_thread("界面线程之外碰了界面");

UiQueue::UiQueue() {
  ui_thread.BindToThisThread();
}

UiQueue::~UiQueue() {
  ui_thread.AssertHeld();
  {
    // The phase changes before the queue is dropped; the other way round, a call could slip in
    // between and its waiter would never wake.
    MutexLock l(mu_);
    phase_ = Phase::Done;
  }
  DropAll();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
}

bool UiQueue::Begin() {
  {
    MutexLock l(mu_);
    if (quit_requested_) return false;
    phase_ = Phase::Running;
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  return true;
}

void UiQueue::Loop() {
  g_main_loop_run(loop_);
}

void UiQueue::Stop() {
  std::deque<std::shared_ptr<Call>> queued;
  {
    MutexLock l(mu_);
    phase_ = Phase::Stopping;
    // Swapped under the lock that sets the phase, so a call is either in this batch or refused.
    queued.swap(queue_);
  }
  for (auto& c : queued) {
    c->task();
    Release(*c, true);
  }
}

void UiQueue::Finish() {
  {
    MutexLock l(mu_);
    phase_ = Phase::Done;
  }
  DropAll();
}

void UiQueue::DropAll() {
  std::deque<std::shared_ptr<Call>> queued;
  {
    MutexLock l(mu_);
    queued.swap(queue_);
    // Sources run only on this thread, so none is running now.
    if (drain_source_ != 0) g_source_remove(drain_source_);
    if (quit_source_ != 0) g_source_remove(quit_source_);
    drain_source_ = quit_source_ = 0;
  }
  for (auto& c : queued) Release(*c, false);
}

void UiQueue::Quit() {
  MutexLock l(mu_);
  quit_requested_ = true;
  if (phase_ != Phase::Running || quit_source_ != 0) return;
  quit_source_ = g_idle_add(QuitLoop, this);
}

int UiQueue::QuitLoop(void* self) {
  auto* ui = static_cast<UiQueue*>(self);
  ui_thread.AssertHeld();
  {
    MutexLock l(ui->mu_);
    ui->quit_source_ = 0;
  }
  if (ui->loop_ != nullptr) g_main_loop_quit(ui->loop_);
  return G_SOURCE_REMOVE;
}

bool UiQueue::IsShuttingDown() {
  MutexLock l(mu_);
  return quit_requested_ || phase_ == Phase::Stopping || phase_ == Phase::Done;
}

bool UiQueue::Stopped() {
  MutexLock l(mu_);
  return phase_ == Phase::Stopping || phase_ == Phase::Done;
}

Status UiQueue::RunAndWait(Task t) {
  // Waiting here would deadlock, since only this thread drains the queue.
  if (ui_thread.IsHeld()) {
    t();
    return Ok();
  }
  return Enqueue(std::move(t), true);
}

void UiQueue::Post(Task t) {
  (void)Enqueue(std::move(t), false);
}

Status UiQueue::Enqueue(Task t, bool wait) {
  auto call = std::make_shared<Call>();
  call->task = std::move(t);
  {
    MutexLock l(mu_);
    if (phase_ == Phase::Stopping || phase_ == Phase::Done) return Error(kNotRun);
    queue_.push_back(call);
    // One pending source serves the whole queue. Default priority keeps tasks from waiting behind
    // redraws, as an ordinary idle source would.
    if (drain_source_ == 0)
      drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, Drain, this, nullptr);
  }
  if (!wait) return Ok();
  MutexLock l(call->mu);
  call->cv.Wait(call->mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return call->done; });
  if (!call->ran) return Error(kNotRun);
  return Ok();
}

void UiQueue::Release(Call& c, bool ran) {
  MutexLock l(c.mu);
  c.done = true;
  c.ran = ran;
  c.cv.NotifyAll();
}

int UiQueue::Drain(void* self) {
  auto* ui = static_cast<UiQueue*>(self);
  ui_thread.AssertHeld();
  for (;;) {
    std::shared_ptr<Call> call;
    {
      MutexLock l(ui->mu_);
      if (ui->queue_.empty()) {
        // Cleared under the lock that saw the queue empty, so the next Enqueue adds a new source.
        ui->drain_source_ = 0;
        return G_SOURCE_REMOVE;
      }
      call = std::move(ui->queue_.front());
      ui->queue_.pop_front();
    }
    // Runs without the lock, so a task may itself post more work.
    call->task();
    Release(*call, true);
  }
}

}  // namespace cvl::host::gtk
