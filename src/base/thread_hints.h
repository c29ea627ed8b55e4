#pragma once
// Hints to the system's scheduler for the calling thread.

namespace cvl {

// Asks for the calling thread to be woken at its deadlines promptly even while the
// machine is busy: for a thread that sleeps most of the time and runs briefly at a
// fixed rate (a frame loop). It asks only for what any process may have (short time
// slices and precise timers, no real-time class), so it cannot starve the rest of the
// machine. Best effort: false when the system refused or offers nothing of the kind.
bool PreferPromptWakeups();

// Names the calling thread for the system's tools (`top -H`, `/proc`, debuggers), so a
// thread's share of the processor can be told from the others'. The system keeps the
// first 15 bytes.
void NameThisThread(const char* name);

}  // namespace cvl
