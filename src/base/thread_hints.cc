#include "base/thread_hints.h"

#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace cvl {

namespace {

// The scheduler's per-thread attributes, in the layout the kernel reads.
struct SchedAttributes {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;  // for a normal thread: the time slice it asks for
  std::uint64_t deadline;
  std::uint64_t period;
};

// A slice this short puts the thread's turn ahead of the busy threads' at each wakeup,
// while the thread keeps its ordinary share. Far longer than one frame's work
// needs, but the least the kernel grants is 100 µs.
constexpr std::uint64_t kSliceNs = 200'000;

}  // namespace

bool PreferPromptWakeups() {
  bool any = false;
  // Its timed waits end at the deadline, not up to 50 µs after it.
  if (prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0) any = true;
#if defined(SYS_sched_getattr) && defined(SYS_sched_setattr)
  // The thread's own attributes (its niceness among them) stay; only the slice changes,
  // and only for a thread of the normal class.
  SchedAttributes a{};
  if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) == 0 && a.policy == SCHED_OTHER) {
    a.size = sizeof a;
    a.runtime = kSliceNs;
    // Kernels without custom slices ignore the runtime of a normal thread.
    if (syscall(SYS_sched_setattr, 0, &a, 0) == 0) any = true;
  }
#endif
  return any;
}

void NameThisThread(const char* name) {
  char shortName[16]{};
  for (size_t i = 0; i + 1 < sizeof shortName && name[i] != '\0'; ++i) shortName[i] = name[i];
  (void)pthread_setname_np(pthread_self(), shortName);
}

}  // namespace cvl
