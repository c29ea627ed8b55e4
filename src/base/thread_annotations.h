/*
 * Gives short names to clang's thread-safety attributes, all built through CVL_TSA.
 */
#pragma once
// Lock annotations checked by clang's -Wthread-safety; they vanish on other compilers.

#if defined(__clang__)
#define CVL_TSA(x) __attribute__((x))
#else
// Expands to nothing, so annotated code still builds here, but unchecked.
#define CVL_TSA(x)
#endif

#define CAPABILITY(x) CVL_TSA(capability(x))
#define SCOPED_CAPABILITY CVL_TSA(scoped_lockable)
#define GUARDED_BY(x) CVL_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) CVL_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) CVL_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) CVL_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) CVL_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) CVL_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CVL_TSA(release_capability(__VA_ARGS__))
// The first argument is the return value that means the lock was taken, as in TRY_ACQUIRE(true).
#define TRY_ACQUIRE(...) CVL_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) CVL_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) CVL_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) CVL_TSA(lock_returned(x))
// Turns the check off for one function body; annotations on its declaration still bind callers.
#define NO_THREAD_SAFETY_ANALYSIS CVL_TSA(no_thread_safety_analysis)
