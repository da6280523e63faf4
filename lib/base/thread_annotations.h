// Lock annotations that clang checks with -Wthread-safety, named as Abseil and
// LevelDB name theirs: GUARDED_BY marks a field read and written only with the
// named mutex held, REQUIRES a function that expects it held, and so on. Under
// GCC, which has no lock analysis, they expand to nothing. Only types marked
// CAPABILITY (the Mutex and SharedMutex of lib/base/mutex.h) can be named.
#pragma once

#if defined(__clang__)
#define ORVELLA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ORVELLA_THREAD_ANNOTATION(x)
#endif

// Types.
#define CAPABILITY(name) ORVELLA_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY ORVELLA_THREAD_ANNOTATION(scoped_lockable)

// Data.
#define GUARDED_BY(mu) ORVELLA_THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) ORVELLA_THREAD_ANNOTATION(pt_guarded_by(mu))
#define ACQUIRED_BEFORE(...) ORVELLA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVELLA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions.
#define REQUIRES(...) ORVELLA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) ORVELLA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVELLA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) ORVELLA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) ORVELLA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) ORVELLA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) ORVELLA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVELLA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  ORVELLA_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVELLA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) ORVELLA_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) ORVELLA_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) ORVELLA_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say beside it why it is safe.
#define NO_THREAD_SAFETY_ANALYSIS ORVELLA_THREAD_ANNOTATION(no_thread_safety_analysis)
