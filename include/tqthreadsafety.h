// Lock rules the compiler checks.  Under clang these expand to its
// thread-safety attributes and the clang trees build with -Wthread-safety as
// an error; under any other compiler they expand to nothing.
//
//   TQMutex mu_;
//   int count_ TQ_GUARDED_BY(mu_);           // read and written only under mu_
//   void Bump() TQ_REQUIRES(mu_);             // the caller holds mu_
//
//   TQLockGuard hold(mu_);                    // mu_ held for the scope
//
// TQ_NO_THREAD_SAFETY_ANALYSIS is the escape for the few functions whose
// locking the analysis cannot follow (a lock taken in one function and given
// back in another, a field read lock-free on purpose); each use says why.
#pragma once

#if defined(__clang__)
#define TQ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TQ_THREAD_ANNOTATION(x)
#endif

// On a lock type: it is a capability ("mutex" or "rwlock").
#define TQ_CAPABILITY(x) TQ_THREAD_ANNOTATION(capability(x))
// On a scoped hold type (TQLockGuard): it holds what its constructor takes.
#define TQ_SCOPED_CAPABILITY TQ_THREAD_ANNOTATION(scoped_lockable)
// On a field: read and written only with the lock held.
#define TQ_GUARDED_BY(x) TQ_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is used only with the lock held.
#define TQ_PT_GUARDED_BY(x) TQ_THREAD_ANNOTATION(pt_guarded_by(x))
// On a function: the caller holds the lock (exclusively / at least shared).
#define TQ_REQUIRES(...) TQ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TQ_REQUIRES_SHARED(...) TQ_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes the lock and returns holding it.
#define TQ_ACQUIRE(...) TQ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TQ_ACQUIRE_SHARED(...) TQ_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns `x`.
#define TQ_TRY_ACQUIRE(...) TQ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it gives back a lock the caller held.
#define TQ_RELEASE(...) TQ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TQ_RELEASE_SHARED(...) TQ_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TQ_RELEASE_GENERIC(...) TQ_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define TQ_EXCLUDES(...) TQ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks at run time that the lock is held.
#define TQ_ASSERT_CAPABILITY(x) TQ_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the lock named.
#define TQ_RETURN_CAPABILITY(x) TQ_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips its body.
#define TQ_NO_THREAD_SAFETY_ANALYSIS TQ_THREAD_ANNOTATION(no_thread_safety_analysis)
