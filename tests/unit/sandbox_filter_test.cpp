// The generated seccomp programs run, instruction by instruction, over every
// system call number, and what they allow compared with the rules meant:
// a call allowed by mistake (a rule wider than written, a number mixed up)
// shows here even when no test makes that call.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sandbox_filter.inc"

namespace {

// Written into each program before it runs and used by the tgkill rule, so both sides agree
// without the real process id.
constexpr std::uint32_t kPid = 4242;

// A classic BPF machine as the kernel runs a seccomp filter: every
// instruction class libseccomp emits; anything else throws.
template <std::size_t Size>
std::uint32_t Run(const sock_filter (&rules)[Size], std::size_t pidSlot, const seccomp_data& data) {
    // A copy, because the shared rules are const and the instruction at pidSlot needs its constant
    // replaced by the pid.
    std::array<sock_filter, Size> program;
    std::copy(std::begin(rules), std::end(rules), program.begin());
    program[pidSlot].k = kPid;
    // Unsigned 32-bit registers wrap around as in the kernel's machine, and start at zero.
    std::uint32_t a = 0;
    std::uint32_t x = 0;
    std::array<std::uint32_t, BPF_MEMWORDS> memory{};
    // Filters load 32 bits at a time, so a 64-bit argument takes two loads: the low half of
    // args[0] is at offset 16, its high half at 20.
    const auto word = [&](std::uint32_t offset) {
        if (offset + 4 > sizeof data || offset % 4 != 0) throw std::runtime_error("a load outside seccomp_data");
        std::uint32_t value = 0;
        std::memcpy(&value, reinterpret_cast<const char*>(&data) + offset, 4);
        return value;
    };
    // Jump offsets count from the next instruction, which the loop's own ++pc provides: at 5, a
    // jump of 2 goes on at 8. Offsets are unsigned, so execution only moves forward and the loop
    // ends.
    for (std::size_t pc = 0; pc < Size; ++pc) {
        const sock_filter& in = program[pc];
        // The source bit picks register X or the instruction's constant, for arithmetic and
        // conditional jumps alike.
        const std::uint32_t operand = BPF_SRC(in.code) == BPF_X ? x : in.k;
        switch (BPF_CLASS(in.code)) {
            case BPF_LD:
                if (in.code == (BPF_LD | BPF_W | BPF_ABS)) a = word(in.k);
                else if (in.code == (BPF_LD | BPF_W | BPF_LEN)) a = sizeof data;
                else if (in.code == (BPF_LD | BPF_IMM)) a = in.k;
                else if (in.code == (BPF_LD | BPF_MEM)) a = memory.at(in.k);
                else throw std::runtime_error("an unknown load");
                break;
            case BPF_LDX:
                if (in.code == (BPF_LDX | BPF_IMM)) x = in.k;
                else if (in.code == (BPF_LDX | BPF_MEM)) x = memory.at(in.k);
                else throw std::runtime_error("an unknown load into X");
                break;
            case BPF_ST: memory.at(in.k) = a; break;
            case BPF_STX: memory.at(in.k) = x; break;
            case BPF_ALU:
                switch (BPF_OP(in.code)) {
                    case BPF_ADD: a += operand; break;
                    case BPF_SUB: a -= operand; break;
                    case BPF_AND: a &= operand; break;
                    case BPF_OR: a |= operand; break;
                    case BPF_LSH: a <<= operand; break;
                    case BPF_RSH: a >>= operand; break;
                    case BPF_NEG: a = -a; break;
                    default: throw std::runtime_error("an unknown arithmetic step");
                }
                break;
            case BPF_JMP: {
                if (BPF_OP(in.code) == BPF_JA) {
                    pc += in.k;
                    break;
                }
                bool taken = false;
                switch (BPF_OP(in.code)) {
                    case BPF_JEQ: taken = a == operand; break;
                    case BPF_JGT: taken = a > operand; break;
                    case BPF_JGE: taken = a >= operand; break;
                    case BPF_JSET: taken = (a & operand) != 0; break;
                    default: throw std::runtime_error("an unknown jump");
                }
                pc += taken ? in.jt : in.jf;
                break;
            }
            case BPF_RET: return BPF_RVAL(in.code) == BPF_A ? a : in.k;
            case BPF_MISC:
                if (BPF_MISCOP(in.code) == BPF_TAX) x = a;
                else a = x;
                break;
            default: throw std::runtime_error("an unknown instruction class");
        }
    }
    // Reached by falling through the last instruction or jumping beyond it, without a return.
    throw std::runtime_error("the program ran off its end");
}

// What each rule allows, with arguments that meet its condition (absent:
// any arguments) and, for a conditional rule, arguments that do not.
struct Rule {
    // When this is absent, Compare tries the call with six zero arguments.
    std::optional<std::array<std::uint64_t, 6>> allowed;
    std::optional<std::array<std::uint64_t, 6>> refused;
};
using Rules = std::map<int, Rule>;

Rules Answering() {
    Rules rules;
    for (const int call : {SYS_read, SYS_pread64, SYS_readv, SYS_write, SYS_writev, SYS_lseek, SYS_fstat, SYS_close,
                           SYS_splice, SYS_sendfile, SYS_poll, SYS_ppoll, SYS_restart_syscall, SYS_brk,
                           SYS_munmap, SYS_mremap, SYS_madvise, SYS_futex, SYS_clock_gettime, SYS_gettimeofday,
                           SYS_time, SYS_getrandom, SYS_rt_sigprocmask, SYS_getpid, SYS_gettid, SYS_exit,
                           SYS_exit_group, SYS_rt_sigreturn}) {
        rules[call] = {};
    }
    rules[SYS_newfstatat] = {{{3, 0, 0, AT_EMPTY_PATH, 0, 0}}, {{3, 0, 0, 0, 0, 0}}};
    rules[SYS_mmap] = {{{0, 4096, PROT_READ | PROT_WRITE, 0, 0, 0}}, {{0, 4096, PROT_READ | PROT_EXEC, 0, 0, 0}}};
    rules[SYS_mprotect] = {{{0, 4096, PROT_READ, 0, 0, 0}}, {{0, 4096, PROT_EXEC, 0, 0, 0}}};
    rules[SYS_fcntl] = {{{1, F_SETFL, 0, 0, 0, 0}}, {{1, F_DUPFD, 0, 0, 0, 0}}};
    rules[SYS_tgkill] = {{{kPid, kPid, SIGABRT, 0, 0, 0}}, {{kPid + 1, kPid + 1, SIGABRT, 0, 0, 0}}};
#ifdef ZIPCGI_SANITIZED
    // The sanitizers' own calls at exit (make_sandbox_filter.cpp says why).
    for (const int call : {SYS_prctl, SYS_ptrace, SYS_wait4, SYS_getdents, SYS_getdents64, SYS_sched_yield,
                           SYS_sigaltstack, SYS_rt_sigaction, SYS_getppid, SYS_pipe, SYS_pipe2}) {
        rules[call] = {};
    }
    rules[SYS_clone] = {{{CLONE_VM, 0, 0, 0, 0, 0}}, {{0, 0, 0, 0, 0, 0}}};
    rules[SYS_open] = {{{0, O_RDONLY, 0, 0, 0, 0}}, {{0, O_WRONLY, 0, 0, 0, 0}}};
    rules[SYS_openat] = {{{0, 0, O_RDONLY, 0, 0, 0}}, {{0, 0, O_RDWR, 0, 0, 0}}};
#endif
    return rules;
}

Rules Serving() {
    Rules rules = Answering();
    rules[SYS_accept] = {{{STDIN_FILENO, 0, 0, 0, 0, 0}}, {{5, 0, 0, 0, 0, 0}}};
    rules[SYS_accept4] = {{{STDIN_FILENO, 0, 0, SOCK_NONBLOCK, 0, 0}}, {{5, 0, 0, 0, 0, 0}}};
    rules[SYS_openat] = {{{0, 0, O_RDONLY | O_CLOEXEC, 0, 0, 0}}, {{0, 0, O_WRONLY, 0, 0, 0}}};
#ifndef ZIPCGI_SANITIZED
    // (The sanitized build's own rule, for its reports, does not look at
    // O_TRUNC.)
    rules[SYS_openat].refused = {{0, 0, O_RDONLY | O_TRUNC, 0, 0, 0}};
#endif
    rules[SYS_open] = {{{0, O_RDONLY, 0, 0, 0, 0}}, {{0, O_WRONLY, 0, 0, 0, 0}}};
    rules[SYS_shutdown] = {};
    rules[SYS_access] = {};
    rules[SYS_faccessat] = {};
    // stat() by name (flags 0) besides fstat(); never other flags.
    rules[SYS_newfstatat] = {{{static_cast<std::uint64_t>(AT_FDCWD), 0, 0, 0, 0, 0}},
                             {{static_cast<std::uint64_t>(AT_FDCWD), 0, 0, AT_SYMLINK_NOFOLLOW, 0, 0}}};
    // The worker's event loop, on its epoll descriptor; none can be made.
    rules[SYS_epoll_ctl] = {};
    rules[SYS_epoll_wait] = {};
    rules[SYS_epoll_pwait] = {};
    return rules;
}

// An answer from an HTTP origin: TCP sockets of IPv4 and IPv6 (never a
// datagram, raw or local one) and what a connection to the origin does.
Rules Fetching() {
    Rules rules = Answering();
    rules[SYS_socket] = {{{AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, 0, 0, 0}},
                         {{AF_UNIX, SOCK_STREAM, 0, 0, 0, 0}}};
    for (const int call : {SYS_connect, SYS_setsockopt, SYS_getsockopt, SYS_getsockname, SYS_getpeername,
                           SYS_sendto, SYS_recvfrom, SYS_sendmsg, SYS_recvmsg}) {
        rules[call] = {};
    }
    return rules;
}

// A FastCGI worker started for an origin (ZIPCGI_FCGI_ORIGIN): the serving
// rules and the fetching ones together, nothing else.
Rules ServingFetching() {
    Rules rules = Serving();
    for (auto& [number, rule] : Fetching()) {
        if (!rules.contains(number)) rules[number] = rule;
    }
    return rules;
}

seccomp_data Call(int number, std::uint32_t arch, const std::array<std::uint64_t, 6>& args) {
    seccomp_data data{};
    data.nr = number;
    data.arch = arch;
    for (std::size_t i = 0; i < 6; ++i) data.args[i] = args[i];
    return data;
}

// The low 16 bits carry data, so only the action part is compared; errno, trap and kill all count
// as refused.
bool Allows(std::uint32_t action) { return (action & SECCOMP_RET_ACTION_FULL) == SECCOMP_RET_ALLOW; }

// Gathers the numbers the program lets through, with fitting arguments where a rule names them,
// then compares that set with the rules in both directions: nothing extra, nothing missing.
// Arguments a rule refuses are tried last.
template <std::size_t Size>
void Compare(const char* which, const sock_filter (&program)[Size], std::size_t pidSlot, const Rules& rules) {
    constexpr std::array<std::uint64_t, 6> kZero{};
    std::set<int> allowed;
    // Every number the kernel knows and well beyond, and the x32 numbers
    // (the same calls with bit 30 set), which must all be refused.
    for (const int base : {0, 0x40000000}) {
        for (int number = base; number < base + 1024; ++number) {
            // x32 numbers get no rule, so a permitted one lands in the set and fails below as not
            // meant.
            const auto rule = base == 0 ? rules.find(number) : rules.end();
            const auto& args = rule != rules.end() && rule->second.allowed ? *rule->second.allowed : kZero;
            if (Allows(Run(program, pidSlot, Call(number, AUDIT_ARCH_X86_64, args)))) allowed.insert(number);
            // The same number means another call there: 11 is munmap on x86-64 but execve on i386.
            EXPECT_FALSE(Allows(Run(program, pidSlot, Call(number, AUDIT_ARCH_I386, args))))
                << which << ": call " << number << " of another architecture is allowed";
        }
    }
    std::set<int> meant;
    for (const auto& [number, rule] : rules) meant.insert(number);
    // A call without a rule stays refused whatever its arguments: those
    // that some conditional rule takes, and all bits set.
    std::vector<std::array<std::uint64_t, 6>> argumentSets = {{~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL, ~0ULL}};
    for (const auto& [number, rule] : rules) {
        if (rule.allowed) argumentSets.push_back(*rule.allowed);
        if (rule.refused) argumentSets.push_back(*rule.refused);
    }
    // The first pass tried these numbers with zeros alone, which would miss a condition attached
    // to the wrong number: the check for F_SETFL, for one, refuses zeros and shows only with its
    // own arguments.
    for (int number = 0; number < 1024; ++number) {
        // Skipped, since another rule's arguments may well satisfy this call's own condition.
        if (meant.contains(number)) continue;
        for (const auto& args : argumentSets) {
            if (Allows(Run(program, pidSlot, Call(number, AUDIT_ARCH_X86_64, args)))) allowed.insert(number);
        }
    }
    for (const int number : allowed) {
        EXPECT_TRUE(meant.contains(number)) << which << ": call " << number << " is allowed but no rule says so";
    }
    for (const int number : meant) {
        EXPECT_TRUE(allowed.contains(number)) << which << ": call " << number << " is refused though a rule allows it";
        const Rule& rule = rules.at(number);
        if (rule.refused) {
            EXPECT_FALSE(Allows(Run(program, pidSlot, Call(number, AUDIT_ARCH_X86_64, *rule.refused))))
                << which << ": call " << number << " is allowed with arguments its rule refuses";
        }
    }
}

TEST(SandboxFilter, AllowsExactlyTheRulesOverEveryCallNumber) {
    Compare("answering", sandbox_filter::kAnswering, sandbox_filter::kAnsweringPidSlot, Answering());
    Compare("serving", sandbox_filter::kServing, sandbox_filter::kServingPidSlot, Serving());
    Compare("fetching", sandbox_filter::kFetching, sandbox_filter::kFetchingPidSlot, Fetching());
    Compare("serving and fetching", sandbox_filter::kServingFetching, sandbox_filter::kServingFetchingPidSlot,
            ServingFetching());
}

// A datagram or raw socket of the right family is refused as well.
TEST(SandboxFilter, FetchingAllowsStreamSocketsOnly) {
    for (const int domain : {AF_INET, AF_INET6}) {
        for (const int type : {SOCK_DGRAM, SOCK_RAW, SOCK_SEQPACKET}) {
            const auto data = Call(SYS_socket, AUDIT_ARCH_X86_64, {static_cast<std::uint64_t>(domain),
                                                                   static_cast<std::uint64_t>(type), 0, 0, 0, 0});
            EXPECT_FALSE(Allows(::Run(sandbox_filter::kFetching, sandbox_filter::kFetchingPidSlot, data)))
                << "domain " << domain << " type " << type;
        }
        const auto stream = Call(SYS_socket, AUDIT_ARCH_X86_64, {static_cast<std::uint64_t>(domain), SOCK_STREAM, 0, 0, 0, 0});
        EXPECT_TRUE(Allows(::Run(sandbox_filter::kFetching, sandbox_filter::kFetchingPidSlot, stream)));
    }
}

}  // namespace
