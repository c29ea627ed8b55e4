#include "host/gtk/ui_thread.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace cvl::host::gtk {

UiThread ui_thread;

void UiThread::AssertHeld() const {
  if (IsCurrent()) return;
  std::fputs("界面线程之外碰了界面\n", stderr);
  std::abort();
}

UiQueue::UiQueue() {
  ui_thread.id_ = std::this_thread::get_id();
}

UiQueue::~UiQueue() {
  ui_thread.AssertHeld();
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
    queued.swap(queue_);
  }
  for (auto& c : queued) {
    c->task();
    Release(*c);
  }
}

void UiQueue::Finish() {
  std::deque<std::shared_ptr<Call>> queued;
  {
    MutexLock l(mu_);
    phase_ = Phase::Done;
    queued.swap(queue_);
  }
  for (auto& c : queued) Release(*c);
}

void UiQueue::Quit() {
  {
    MutexLock l(mu_);
    quit_requested_ = true;
    if (phase_ != Phase::Running) return;
  }
  g_idle_add(
      [](gpointer self) -> gboolean {
        auto* ui = static_cast<UiQueue*>(self);
        ui_thread.AssertHeld();
        if (ui->loop_ != nullptr) g_main_loop_quit(ui->loop_);
        return G_SOURCE_REMOVE;
      },
      this);
}

bool UiQueue::IsShuttingDown() {
  MutexLock l(mu_);
  return quit_requested_ || phase_ == Phase::Stopping || phase_ == Phase::Done;
}

bool UiQueue::Stopped() {
  MutexLock l(mu_);
  return phase_ == Phase::Stopping || phase_ == Phase::Done;
}

void UiQueue::RunAndWait(Task t) {
  if (ui_thread.IsCurrent()) {
    t();
    return;
  }
  Enqueue(std::move(t), true);
}

void UiQueue::Post(Task t) {
  Enqueue(std::move(t), false);
}

void UiQueue::Enqueue(Task t, bool wait) {
  auto call = std::make_shared<Call>();
  call->task = std::move(t);
  {
    MutexLock l(mu_);
    if (phase_ == Phase::Stopping || phase_ == Phase::Done) return;
    queue_.push_back(call);
    if (!drain_armed_) {
      drain_armed_ = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, Drain, this, nullptr);
    }
  }
  if (!wait) return;
  MutexLock l(call->mu);
  call->cv.Wait(call->mu, [&]() NO_THREAD_SAFETY_ANALYSIS { return call->done; });
}

void UiQueue::Release(Call& c) {
  MutexLock l(c.mu);
  c.done = true;
  c.cv.NotifyAll();
}

int UiQueue::Drain(void* self) {
  auto* ui = static_cast<UiQueue*>(self);
  for (;;) {
    std::shared_ptr<Call> call;
    {
      MutexLock l(ui->mu_);
      if (ui->queue_.empty()) {
        ui->drain_armed_ = false;
        return G_SOURCE_REMOVE;
      }
      call = std::move(ui->queue_.front());
      ui->queue_.pop_front();
    }
    call->task();
    Release(*call);
  }
}

}  // namespace cvl::host::gtk
