#pragma once
// A thread role: "the thread that runs the toolkit", "the task that owns the pet". Not a
// lock, since nothing waits for it, but a capability all the same, so the lock analysis
// checks that what is marked GUARDED_BY(role) or REQUIRES(role) is touched only where
// the role is held. At run time the role knows the thread that holds it, and AssertHeld
// ends the process on any other: state owned by one thread and touched by a second is
// corrupt by then, and the crash names the place.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/thread_annotations.h"

namespace cvl {

class CAPABILITY("role") ThreadRole {
 public:
  // `misuse` is what the process prints before it ends on a thread without the role.
  explicit ThreadRole(const char* misuse) : misuse_(misuse) {}
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  bool IsHeld() const { return holder_.load() == std::this_thread::get_id(); }

  // For code that some other part calls on the role's thread (a signal handler, a task
  // the role's loop runs): tells the analysis the role is held, and checks it.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
    if (!IsHeld()) Misused();
  }

  // The calling thread holds the role from now on, for good: the thread a role belongs to
  // for the life of the process (the toolkit's). A later call moves it.
  void BindToThisThread() { holder_.store(std::this_thread::get_id()); }

 private:
  friend class ThreadRoleScope;

  [[noreturn]] void Misused() const {
    std::fputs(misuse_, stderr);
    std::fputc('\n', stderr);
    std::abort();
  }

  const char* const misuse_;
  std::atomic<std::thread::id> holder_{};
};

// Holds a role on the calling thread for a scope: a task's thread while it runs, the
// thread that cleans up after the task has ended. Taking a role another thread holds
// ends the process. Nesting on one thread is fine; the outer hold stays.
class SCOPED_CAPABILITY ThreadRoleScope {
 public:
  explicit ThreadRoleScope(ThreadRole& role) ACQUIRE(role) : role_(role) {
    std::thread::id me = std::this_thread::get_id();
    std::thread::id before{};
    if (!role_.holder_.compare_exchange_strong(before, me) && before != me) role_.Misused();
    before_ = before;
  }
  ~ThreadRoleScope() RELEASE() { role_.holder_.store(before_); }
  ThreadRoleScope(const ThreadRoleScope&) = delete;
  ThreadRoleScope& operator=(const ThreadRoleScope&) = delete;

 private:
  ThreadRole& role_;
  std::thread::id before_;
};

}  // namespace cvl
