// An answer that runs on a stack of its own, so that it can stop in the
// middle of a write when its connection has no room and go on later, while
// the worker's event loop serves other connections. The responders stay
// as they are: they write, and the write waits by switching back to the
// loop.
#pragma once

#include <cstddef>
#include <functional>

#include <ucontext.h>

// x86-64 Linux switches with a few instructions of its own (fiber.cpp);
// elsewhere swapcontext does.
#if defined(__x86_64__) && defined(__linux__)
#define ZIPCGI_FIBER_SWITCH 1
#else
#define ZIPCGI_FIBER_SWITCH 0
#endif

namespace fastcgi {

class Fiber {
public:
    // `run` is called on the fiber's stack at the first Resume.
    explicit Fiber(std::function<void()> run);
    // Only once finished: the stack holds the answer's objects until then.
    ~Fiber();
    Fiber(const Fiber&) = delete;
    Fiber& operator=(const Fiber&) = delete;

    // False when no stack could be had: the fiber cannot run.
    bool usable() const { return stack_ != nullptr; }

    // Runs the fiber until it yields or ends.
    void Resume();
    bool finished() const { return finished_; }

    // From inside the running fiber: back to where Resume was called.
    static void Yield();

    // The stack each fiber reserves: its pages cost memory only once used.
    static std::size_t StackSize();

private:
    static void Entry();
    void SwitchOut(bool last);

    std::function<void()> run_;
    void* stack_ = nullptr;
    std::size_t mapped_ = 0;
#if ZIPCGI_FIBER_SWITCH
    void* stackPointer_ = nullptr;   // where the fiber goes on
    void* callerPointer_ = nullptr;  // where Resume goes on
#else
    ucontext_t context_{};
    ucontext_t caller_{};
#endif
    bool finished_ = false;
    void* fakeStack_ = nullptr;  // the sanitizer's record of this stack
    const void* callerBottom_ = nullptr;
    std::size_t callerSize_ = 0;
};

}  // namespace fastcgi
