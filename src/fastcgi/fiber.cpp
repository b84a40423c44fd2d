#include "fastcgi/fiber.hpp"

#include <array>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZIPCGI_FIBER_ANNOTATIONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIPCGI_FIBER_ANNOTATIONS 1
#endif
#endif
#ifdef ZIPCGI_FIBER_ANNOTATIONS
#include <dlfcn.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if ZIPCGI_FIBER_SWITCH
// Saves the registers a call must keep (and the floating-point control
// words) on the current stack, stores its pointer at `save`, and goes on
// where `load` was saved: what swapcontext does but for the signal mask,
// which the fibers never change, and whose two calls to the kernel (a
// third for getcontext) were a fifth of a small answer's system calls.
extern "C" void zipcgi_fiber_switch(void** save, void* load);
asm(R"(
    .text
    .globl zipcgi_fiber_switch
    .type zipcgi_fiber_switch, @function
    .hidden zipcgi_fiber_switch
zipcgi_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size zipcgi_fiber_switch, .-zipcgi_fiber_switch
)");
#endif

namespace fastcgi {
namespace {

// The fiber being started or run (makecontext passes no pointer).
Fiber* running = nullptr;

#ifdef ZIPCGI_FIBER_ANNOTATIONS
// The sanitizer's frames are larger.
constexpr std::size_t kStack = std::size_t{2} << 20;
#else
constexpr std::size_t kStack = std::size_t{512} << 10;
#endif

#if defined(ZIPCGI_FIBER_ANNOTATIONS) && !ZIPCGI_FIBER_SWITCH
// The C library's own swapcontext, past the sanitizer's wrapper: the
// switches are annotated (below), and the wrapper only adds a warning on
// standard error, the server's error log. Found before any request.
using SwapContext = int (*)(ucontext_t*, const ucontext_t*);
const SwapContext swapContext = [] {
    void* found = dlsym(RTLD_NEXT, "swapcontext");
    return found != nullptr ? reinterpret_cast<SwapContext>(found) : &swapcontext;
}();
#elif !ZIPCGI_FIBER_SWITCH
constexpr auto swapContext = &swapcontext;
#endif


// Stacks of fibers that ended, kept for the next ones: a request then
// costs no mapping, and the pages it touches are already there.
constexpr std::size_t kKept = 16;
std::array<void*, kKept> kept{};
std::size_t keptCount = 0;

}  // namespace

std::size_t Fiber::StackSize() { return kStack; }

Fiber::Fiber(std::function<void()> run) : run_(std::move(run)) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // One page below the stack stays inaccessible: an overflow faults
    // instead of writing over other memory.
    mapped_ = kStack + page;
    void* memory = nullptr;
    if (keptCount > 0) {
        memory = kept[--keptCount];
    } else {
        memory = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                      -1, 0);
        if (memory == MAP_FAILED) return;
        if (mprotect(memory, page, PROT_NONE) != 0) {
            munmap(memory, mapped_);
            return;
        }
    }
#if ZIPCGI_FIBER_SWITCH
    // What zipcgi_fiber_switch pops, from the lowest address: the control
    // words (MXCSR and the x87 control word at their defaults), six
    // registers, then the address it returns to, Entry, above which a
    // return address that is never taken leaves the stack aligned as at a
    // call.
    auto* top = reinterpret_cast<std::uintptr_t*>(static_cast<char*>(memory) + page + kStack);
    top[-1] = 0;
    top[-2] = reinterpret_cast<std::uintptr_t>(&Fiber::Entry);
    for (int slot = 3; slot <= 8; ++slot) top[-slot] = 0;
    top[-9] = 0x1F80 | std::uintptr_t{0x037F} << 32;
    stackPointer_ = &top[-9];
#else
    if (getcontext(&context_) != 0) {
        munmap(memory, mapped_);
        return;
    }
#endif
    stack_ = memory;
#ifdef ZIPCGI_FIBER_ANNOTATIONS
    // A stack used before (or memory mapped where one was) may still be
    // marked as that stack's frames. The guard page stays inaccessible.
    __asan_unpoison_memory_region(static_cast<char*>(memory) + page, kStack);
#endif
#if !ZIPCGI_FIBER_SWITCH
    context_.uc_stack.ss_sp = static_cast<char*>(memory) + page;
    context_.uc_stack.ss_size = kStack;
    context_.uc_link = nullptr;
    makecontext(&context_, &Fiber::Entry, 0);
#endif
}

Fiber::~Fiber() {
    if (stack_ == nullptr) return;
    if (keptCount < kKept) {
        kept[keptCount++] = stack_;
    } else {
        munmap(stack_, mapped_);
    }
}

void Fiber::Entry() {
    Fiber* self = running;
#ifdef ZIPCGI_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(nullptr, &self->callerBottom_, &self->callerSize_);
#endif
    try {
        self->run_();
    } catch (...) {
        // An answer's failure is its own: the loop goes on.
    }
    self->finished_ = true;
    self->SwitchOut(true);
}

void Fiber::Resume() {
    if (finished_ || stack_ == nullptr) return;
    Fiber* outer = running;
    running = this;
#ifdef ZIPCGI_FIBER_ANNOTATIONS
    void* loopFakeStack = nullptr;
    __sanitizer_start_switch_fiber(&loopFakeStack, static_cast<char*>(stack_) + (mapped_ - kStack), kStack);
#endif
#if ZIPCGI_FIBER_SWITCH
    zipcgi_fiber_switch(&callerPointer_, stackPointer_);
#else
    swapContext(&caller_, &context_);
#endif
#ifdef ZIPCGI_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(loopFakeStack, nullptr, nullptr);
#endif
    running = outer;
}

void Fiber::SwitchOut(bool last) {
#ifdef ZIPCGI_FIBER_ANNOTATIONS
    // A fiber that ends leaves no record of its stack behind.
    __sanitizer_start_switch_fiber(last ? nullptr : &fakeStack_, callerBottom_, callerSize_);
#else
    (void)last;
#endif
#if ZIPCGI_FIBER_SWITCH
    zipcgi_fiber_switch(&stackPointer_, callerPointer_);
#else
    swapContext(&context_, &caller_);
#endif
#ifdef ZIPCGI_FIBER_ANNOTATIONS
    __sanitizer_finish_switch_fiber(fakeStack_, &callerBottom_, &callerSize_);
#endif
}

void Fiber::Yield() {
    if (running != nullptr) running->SwitchOut(false);
}

}  // namespace fastcgi
