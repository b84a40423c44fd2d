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
constexpr bool PidSlotIsTheOnlyPlaceholder() {
    using namespace sandbox_filter;
    std::size_t found = 0;
    for (const sock_filter& instruction : kProgram) found += instruction.k == kPidPlaceholder ? 1 : 0;
    return found == 1 && kPidSlot < std::size(kProgram) && kProgram[kPidSlot].k == kPidPlaceholder &&
           kProgram[kPidSlot].code == (BPF_JMP | BPF_JEQ | BPF_K);
}
static_assert(PidSlotIsTheOnlyPlaceholder(), "the generated filter has no single place for the pid");

[[noreturn]] void Refuse(const char* what) {
    // No answer at all beats an answer from an unconfined parser.
    std::fprintf(stderr, "zipcgi: cannot confine the process: %s\n", what);
    std::fflush(stderr);
    _exit(1);
}

}  // namespace

bool ConfinementBuiltIn() { return true; }

void ConfineToAnswering() {
    // The Date header converts the time with localtime(), which reads TZ's
    // zone file the first time only, but with TZ unset looks at
    // /etc/localtime again on every call (glibc), which the filter would
    // refuse, leaving UTC. Naming the very same file makes the first read
    // the only one.
    setenv("TZ", ":/etc/localtime", 0);
    tzset();
    const std::time_t now = std::time(nullptr);
    std::localtime(&now);
    if (RUNNING_ON_VALGRIND) return;

    // tgkill is allowed for this process only: its pid goes where the
    // build left a placeholder (see make_sandbox_filter.cpp).
    using namespace sandbox_filter;
    std::array<sock_filter, std::size(kProgram)> program;
    std::copy(std::begin(kProgram), std::end(kProgram), program.begin());
    program[kPidSlot].k = static_cast<std::uint32_t>(getpid());

    // What seccomp_load() does with libseccomp's defaults: no new
    // privileges (which also lets an unprivileged process install a
    // filter), then the filter for this thread.
    const sock_fprog installed = {static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Refuse("PR_SET_NO_NEW_PRIVS failed");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &installed) != 0) Refuse("PR_SET_SECCOMP failed");
}

#else

// Windows, or a build without libseccomp: nothing to install.
bool ConfinementBuiltIn() { return false; }
void ConfineToAnswering() {}

#endif
