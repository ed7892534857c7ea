#pragma once
// Handing work to the main thread (the application object's thread) from any thread.
//
// One rule for every caller:
// - from another thread, the work is queued on the main thread's event loop, in the order of
//   posting;
// - on the main thread itself, the caller chooses (see MainThreadPolicy): relays whose caller
//   wants the effect at once run it before returning; notices that must not re-enter their
//   caller, or must stay in order with notices posted from other threads, are queued;
// - without an application object there is no event loop to hand work to: the calling thread
//   counts as the main thread and the work runs at once.

#include <functional>

namespace TKMainThread {

enum class MainThreadPolicy {
    RunNow, // already on the main thread: run before returning
    Queue,  // already on the main thread: queue behind what is queued
};

// Whether the calling thread is the main thread (true without an application object).
bool isCurrent();

// Runs fn on the main thread without waiting for it.
void post(std::function<void()> fn, MainThreadPolicy onMainThread);

// Runs fn on the main thread and returns once it has run (directly when already there). The
// main thread must not be waiting for the calling thread meanwhile.
void runAndWait(std::function<void()> fn);

} // namespace TKMainThread
