// Lock contracts that the compiler checks: clang's thread-safety analysis
// (-Wthread-safety) reads these attributes; every other compiler sees
// nothing, so they never change code, layout or exported names.
//
//   class CAPABILITY("mutex") SimpleLock { void Lock() ACQUIRE(); ... };
//   int m_count GUARDED_BY(m_lock);      // read or written only under m_lock
//   void Drain() REQUIRES(m_lock);       // the caller holds m_lock
//   void Flush() EXCLUDES(m_lock);       // the caller must not hold it
//
// NO_THREAD_SAFETY_ANALYSIS turns the analysis off for one function; say in
// a line beside it why the analysis cannot follow that function.
#pragma once

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) QV_THREAD_ANNOTATION(capability(x))
// A guard type that takes a lock in its constructor and releases it in its
// destructor.
#define SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
// The member is used only with the lock held.
#define GUARDED_BY(x) QV_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is used only with the lock held.
#define PT_GUARDED_BY(x) QV_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller holds the lock(s).
#define REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes the lock(s) and returns with them held.
#define ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases the lock(s) the caller held.
#define RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `x` (a try-lock).
#define TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define EXCLUDES(...) QV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the lock is held, so the analysis
// may take it as held from there on.
#define ASSERT_CAPABILITY(x) QV_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock.
#define RETURN_CAPABILITY(x) QV_THREAD_ANNOTATION(lock_returned(x))
// The analysis skips this function.
#define NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)
