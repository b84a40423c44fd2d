#include "platform/sandbox.hpp"

#ifdef ZIPCGI_SECCOMP

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

// valgrind runs the program's system calls on its behalf, and a filter would
// bind valgrind's own as well: its code cache needs executable memory, its
// exit removes files. So under valgrind the filter is left out (natively
// RUNNING_ON_VALGRIND is 0: it is a sequence of no-op instructions that only
// valgrind's CPU answers).
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

// The rules, compiled by libseccomp at build time (make_sandbox_filter.cpp
// holds them and says why each is there).
#include "platform/sandbox_filter.inc"

namespace {

// The pid goes into the one comparison that holds the placeholder; checked
// here, when the program is compiled, rather than on every request.
template <std::size_t Size>
constexpr bool PidSlotIsTheOnlyPlaceholder(const sock_filter (&program)[Size], std::size_t slot) {
    std::size_t found = 0;
    for (const sock_filter& instruction : program) found += instruction.k == sandbox_filter::kPidPlaceholder ? 1 : 0;
    return found == 1 && slot < Size && program[slot].k == sandbox_filter::kPidPlaceholder &&
           program[slot].code == (BPF_JMP | BPF_JEQ | BPF_K);
}
static_assert(PidSlotIsTheOnlyPlaceholder(sandbox_filter::kAnswering, sandbox_filter::kAnsweringPidSlot),
              "the generated filter has no single place for the pid");
static_assert(PidSlotIsTheOnlyPlaceholder(sandbox_filter::kServing, sandbox_filter::kServingPidSlot),
              "the generated filter has no single place for the pid");

[[noreturn]] void Refuse(const char* what) {
    // No answer at all beats an answer from an unconfined parser.
    std::fprintf(stderr, "zipcgi: cannot confine the process: %s\n", what);
    std::fflush(stderr);
    _exit(1);
}

// Set once the FastCGI loop is confined: each request's own confinement
// then has nothing to add (a second filter would refuse what the loop needs).
bool confined = false;

template <std::size_t Size>
void Confine(const sock_filter (&rules)[Size], std::size_t pidSlot) {
    if (RUNNING_ON_VALGRIND) return;

    // tgkill is allowed for this process only: its pid goes where the
    // build left a placeholder (see make_sandbox_filter.cpp).
    std::array<sock_filter, Size> program;
    std::copy(std::begin(rules), std::end(rules), program.begin());
    program[pidSlot].k = static_cast<std::uint32_t>(getpid());

    // What seccomp_load() does with libseccomp's defaults: no new
    // privileges (which also lets an unprivileged process install a
    // filter), then the filter for this thread.
    const sock_fprog installed = {static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Refuse("PR_SET_NO_NEW_PRIVS failed");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &installed) != 0) Refuse("PR_SET_SECCOMP failed");
    confined = true;
}

}  // namespace

bool ConfinementBuiltIn() { return true; }

void LoadLocalTimeZone() {
    // localtime() reads TZ's zone file the first time only, but with TZ
    // unset looks at /etc/localtime again on every call (glibc), which the
    // filter would refuse, leaving UTC. Naming the very same file makes the
    // first read the only one.
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    const std::time_t now = std::time(nullptr);
    std::localtime(&now);
}

void ConfineToAnswering() {
    if (!confined) Confine(sandbox_filter::kAnswering, sandbox_filter::kAnsweringPidSlot);
}

void ConfineToServing() {
    // The process's zone serves every request (a request's TZ is not read).
    LoadLocalTimeZone();
    Confine(sandbox_filter::kServing, sandbox_filter::kServingPidSlot);
}

#else

// Windows, or a build without libseccomp: nothing to install.
bool ConfinementBuiltIn() { return false; }
void LoadLocalTimeZone() {}
void ConfineToAnswering() {}
void ConfineToServing() {}

#endif
