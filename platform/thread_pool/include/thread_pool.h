#pragma once

// The platform's thread-pool library: threads that each run one entry
// function, reached through handles.
//
// A handle stands for one logical thread, with its own id, priority level
// and exit code, from its creation until ThreadPoolCloseThread. Closing a
// handle does not stop the thread; a thread runs to the end of its entry
// function whether or not a handle is still open.
//
// Behind the handles the library keeps a few idle system threads (at most
// ThreadPoolIdleThreadLimit, each for ThreadPoolIdleMilliseconds) and gives a
// new logical thread to one of them before it starts another, so a logical
// thread may run on a system thread that ran others before it. Every logical
// thread starts with every signal blocked and at the process's scheduling.
// What a system thread carries from one logical thread to the next is its
// thread-local data (C++ thread_local values and POSIX thread-specific
// values): their destructors run when the system thread ends, which is at
// the latest when the library is unloaded. At unload the idle system
// threads are stopped and joined; one that still runs a logical thread is
// left to finish it on its own, since a wait for it could last forever at
// process exit. In a child made by fork the parent's system threads are
// gone, and the child starts threads of its own.
//
// Failures. Each call with an error-size out-parameter sets it to 0 on
// success; on failure it sets it to the size of a serialized error (the byte
// form in which the system's errors travel) and returns the value given in
// its comment. ThreadPoolReadError then copies those bytes out, on the same
// calling thread. A null error-size pointer is allowed and learns nothing.
// Creation reports running out of memory as a null handle; the other calls
// may throw std::bad_alloc when there is no memory for an error report.
//
// Every function may be called from any thread, also on one handle at once,
// except that a handle must not be used during or after its
// ThreadPoolCloseThread. No function may be called while the library is
// being unloaded.

#include <cstdint>

// The library's functions are its only exports.
#define THREAD_POOL_API __attribute__((visibility("default")))

extern "C" {

// One logical thread; opaque.
struct ThreadPoolThread;

// Runs on the new thread with the argument given at creation; its result is
// the thread's exit code. It must not throw.
typedef uint32_t (*ThreadPoolEntry)(void* argument);

// Priority levels: 0 lowest, 1 below normal, 2 normal, 3 highest. The level
// is kept with the thread and reported back; threads run at the process's
// own scheduling whatever their level.
enum { ThreadPoolHighestLevel = 3 };

enum {
  ThreadPoolIdleThreadLimit = 16,
  ThreadPoolIdleMilliseconds = 5000,
};

// Codes of the errors that this library reports (its own facility 0x7E0).
enum : uint32_t {
  ThreadPoolErrorInvalidHandle = 0x07E00001,  // a null handle was passed
  ThreadPoolErrorWaitForItself = 0x07E00002,  // a thread waited without limit for its own end
};

// Starts a logical thread that runs entry(argument); its exit code is all
// ones until entry returns. Null when entry is null, the level is above
// ThreadPoolHighestLevel, or no system thread could be had; the caller owns
// the handle and releases it with ThreadPoolCloseThread.
THREAD_POOL_API ThreadPoolThread* ThreadPoolCreateThread(ThreadPoolEntry entry, void* argument,
                                                         uint32_t level);

// The same for a thread that runs under the identity of the creating thread.
// On this platform a thread's identity is the process's, which every thread
// of the process shares, so the new thread has it from its start.
THREAD_POOL_API ThreadPoolThread* ThreadPoolCreateImpersonatedThread(ThreadPoolEntry entry,
                                                                     void* argument,
                                                                     uint32_t level);

// Releases the handle (null is ignored). The thread itself goes on.
THREAD_POOL_API void ThreadPoolCloseThread(ThreadPoolThread* thread);

// Non-zero when the thread has ended, waiting up to the given milliseconds
// for it; 0 when it still runs then, and 0 on failure.
THREAD_POOL_API int ThreadPoolWaitForThreadExit(ThreadPoolThread* thread, uint32_t milliseconds,
                                                uint32_t* errorSize);

// Waits until the thread has ended. Fails at once, instead of waiting
// forever, when the thread itself calls it while it runs.
THREAD_POOL_API void ThreadPoolInfiniteWaitForThreadExit(ThreadPoolThread* thread,
                                                         uint32_t* errorSize);

// The POSIX id (pthread_self) of the system thread that runs or ran the
// thread; 0 on failure. A system thread runs one logical thread at a time,
// so two running threads never share an id; a thread that has ended may
// share it with a later one.
THREAD_POOL_API uint64_t ThreadPoolGetThreadId(ThreadPoolThread* thread, uint32_t* errorSize);

// The level given at creation; 0 on failure.
THREAD_POOL_API uint32_t ThreadPoolGetPriority(ThreadPoolThread* thread, uint32_t* errorSize);

// The entry function's result, all ones while it runs; kept until the handle
// is closed. All ones on failure.
THREAD_POOL_API uint32_t ThreadPoolGetExitCode(ThreadPoolThread* thread, uint32_t* errorSize);

// Copies the serialized error of the calling thread's last failed call on
// this handle into buffer and answers non-zero. Answers 0, copying nothing,
// when the calling thread's last call on any handle did not fail, was made
// on another handle, or size is smaller than the error size it reported.
THREAD_POOL_API int ThreadPoolReadError(ThreadPoolThread* thread, uint8_t* buffer, uint32_t size);

// Test controls.

// The next count creations (of either kind, on any thread) fail.
THREAD_POOL_API void ThreadPoolTestingFailCreations(uint32_t count);
// The next call that reports errors (on any thread, with any handle) fails
// with these bytes as its serialized error, whatever they hold; size 0
// cancels a failure not yet used.
THREAD_POOL_API void ThreadPoolTestingFailNextCall(const uint8_t* error, uint32_t size);

}  // extern "C"
