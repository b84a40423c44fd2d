#include "platform/sandbox.hpp"

#include <cstdio>
#include <cstdlib>

#if __has_include(<sys/resource.h>)
#include <sys/resource.h>
#endif

namespace {

std::optional<std::uint64_t> ReadAddressSpaceLimit() {
#if __has_include(<sys/resource.h>)
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return static_cast<std::uint64_t>(limit.rlim_cur);
    }
#endif
    return std::nullopt;
}

// Read by the confinement just before its filter goes on, and kept: set
// (to a limit or to none) once that has happened.
std::optional<std::optional<std::uint64_t>> limitWhenConfined;

}  // namespace

std::optional<std::uint64_t> AddressSpaceLimit() {
    return limitWhenConfined ? *limitWhenConfined : ReadAddressSpaceLimit();
}

#ifdef __linux__

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

// The Landlock ABI the kernel offers, 0 for none.
long LandlockAbi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : abi;
}

// Every file-system right the kernel's ABI knows of: whatever is handled
// and not allowed below is refused.
std::uint64_t HandledRights(long abi) {
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;  // ABI 1: execute to make_sym
    if (abi >= 2) rights |= std::uint64_t{1} << 13;                 // refer
    if (abi >= 3) rights |= std::uint64_t{1} << 14;                 // truncate
    if (abi >= 5) rights |= std::uint64_t{1} << 15;                 // ioctl on devices
    return rights;
}

[[noreturn]] void RefuseToServe(const char* what, const std::string& path) {
    std::fprintf(stderr, "zipcgi: cannot confine the worker: %s%s%s\n", what, path.empty() ? "" : ": ",
                 path.c_str());
    std::fflush(stderr);
    _exit(1);
}

// Set once Landlock holds this process beneath the archive roots.
bool confinedToRoots = false;

// Files open for reading beneath `roots` and nowhere else; nothing is
// written, made, removed or executed anywhere.
void RestrictToRoots(const std::vector<std::string>& roots, long abi) {
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = HandledRights(abi);
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) RefuseToServe("landlock_create_ruleset failed", "");
    std::vector<std::string> beneath = roots;
#ifdef ZIPCGI_SANITIZED
    // The leak check at exit lists the process's threads and reads its
    // maps, beneath its own /proc entry.
    beneath.push_back("/proc/" + std::to_string(getpid()));
#endif
    for (const std::string& root : beneath) {
        const int folder = open(root.c_str(), O_PATH | O_CLOEXEC);
        struct stat status {};
        if (folder < 0 || fstat(folder, &status) != 0) RefuseToServe("cannot open the archive root", root);
        landlock_path_beneath_attr rule{};
        rule.allowed_access = LANDLOCK_ACCESS_FS_READ_FILE | (S_ISDIR(status.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
        rule.parent_fd = folder;
        const long added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
        close(folder);
        if (added != 0) RefuseToServe("landlock_add_rule failed", root);
    }
    // Landlock, like seccomp, binds an unprivileged process only once it
    // can gain no privileges.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) RefuseToServe("PR_SET_NO_NEW_PRIVS failed", "");
    if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) RefuseToServe("landlock_restrict_self failed", "");
    close(ruleset);
    confinedToRoots = true;
}

// What a worker does before its seccomp filter: no sibling reads its
// memory, and its opens stay beneath the archive roots where it can.
void ConfineToReading(const std::vector<std::string>& roots) {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) RefuseToServe("PR_SET_DUMPABLE failed", "");
    if (!roots.empty()) {
        if (const long abi = LandlockAbi(); abi > 0) RestrictToRoots(roots, abi);
    }
}

}  // namespace

// Landlock's TCP rules came with ABI 4 (Linux 6.7), after the headers of
// Debian 12 (Linux 6.1): their structures and values as the kernel's
// uapi has them. Only binding and connecting are handled: files stay as
// the seccomp filter has them.
bool RestrictConnectsTo(std::uint16_t port) {
    struct NetRuleset {
        std::uint64_t handledAccessFs;
        std::uint64_t handledAccessNet;
    };
    struct __attribute__((packed)) NetPortRule {
        std::uint64_t allowedAccess;
        std::uint64_t port;
    };
    constexpr std::uint64_t kBindTcp = 1u << 0, kConnectTcp = 1u << 1;
    constexpr int kRuleNetPort = 2;
    if (LandlockAbi() < 4) return false;
    const NetRuleset attributes{0, kBindTcp | kConnectTcp};
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) return false;
    const NetPortRule rule{kConnectTcp, port};
    const bool restricted = syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &rule, 0) == 0 &&
                            prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                            syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    close(ruleset);
    return restricted;
}

bool OutsideArchiveRoots(const char* path) {
    // Landlock refuses an open with EACCES, as the file's mode does; the
    // mode alone is what access() checks (Landlock does not take part), so
    // a file this user could read was refused for where it lies.
    return confinedToRoots && access(path, R_OK) == 0;
}

bool CheckServingConfinement(const std::vector<std::string>& roots, bool rootsGiven) {
    for (const std::string& root : roots) {
        if (access(root.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "zipcgi: the archive root %s cannot be opened: %s\n", root.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    if (roots.empty()) {
        std::fprintf(stderr, "zipcgi: ZIPCGI_ARCHIVE_ROOTS is %s: workers may open any file this user may read\n",
                     rootsGiven ? "set but names no folder" : "not set");
    } else if (LandlockAbi() == 0) {
        std::fprintf(stderr,
                     "zipcgi: the kernel has no Landlock: workers may open any file this user may read, "
                     "not only beneath ZIPCGI_ARCHIVE_ROOTS\n");
    }
    return true;
}


#else

namespace {
void ConfineToReading(const std::vector<std::string>&) {}
}  // namespace

bool RestrictConnectsTo(std::uint16_t) { return false; }

bool OutsideArchiveRoots(const char*) { return false; }

bool CheckServingConfinement(const std::vector<std::string>&, bool) { return true; }

#endif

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
static_assert(PidSlotIsTheOnlyPlaceholder(sandbox_filter::kFetching, sandbox_filter::kFetchingPidSlot),
              "the generated filter has no single place for the pid");
static_assert(PidSlotIsTheOnlyPlaceholder(sandbox_filter::kServingFetching, sandbox_filter::kServingFetchingPidSlot),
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
    // The decoders' memory budget is a share of this limit, wanted once
    // the filter would refuse the call that reads it.
    limitWhenConfined = ReadAddressSpaceLimit();
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Refuse("PR_SET_NO_NEW_PRIVS failed");
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &installed) != 0) Refuse("PR_SET_SECCOMP failed");
    confined = true;
}

}  // namespace

bool ConfinementBuiltIn() { return true; }

void ConfineToAnswering() {
    if (!confined) Confine(sandbox_filter::kAnswering, sandbox_filter::kAnsweringPidSlot);
}

void ConfineToFetching(std::uint16_t port) {
    if (confined) return;
    RestrictConnectsTo(port);
    Confine(sandbox_filter::kFetching, sandbox_filter::kFetchingPidSlot);
}

void ConfineToServing(const std::vector<std::string>& roots, std::optional<std::uint16_t> fetching) {
    ConfineToReading(roots);
    if (fetching) {
        RestrictConnectsTo(*fetching);
        Confine(sandbox_filter::kServingFetching, sandbox_filter::kServingFetchingPidSlot);
        return;
    }
    Confine(sandbox_filter::kServing, sandbox_filter::kServingPidSlot);
}

#else

// Windows, or a build without libseccomp: nothing to install.
bool ConfinementBuiltIn() { return false; }
void ConfineToAnswering() {}
void ConfineToFetching(std::uint16_t port) { RestrictConnectsTo(port); }
void ConfineToServing(const std::vector<std::string>& roots, std::optional<std::uint16_t> fetching) {
    ConfineToReading(roots);
    if (fetching) RestrictConnectsTo(*fetching);
}

#endif
