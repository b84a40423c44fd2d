// The program's confinement while it reads an archive that anybody may have
// written. Linux: a seccomp filter (compiled by libseccomp when the program
// is built); elsewhere, and in a build configured with -DZIPCGI_SECCOMP=OFF,
// nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Restricts this thread, and any it creates, to the system calls that
// answering from an already open archive needs: reading the open file,
// writing and splicing to standard output, memory, time and ending. Any other
// call fails with EPERM; in particular nothing can be opened, executed,
// connected or signalled. Cannot be undone. No answer reads a time zone:
// dates are written in GMT.
//
// If the filter cannot be installed the process ends (status 1, a line on
// standard error) rather than parse unconfined.
//
// Does nothing once ConfineToServing has confined the process.
void ConfineToAnswering();

// ConfineToAnswering for an answer from an HTTP origin: the filter also
// allows what libcurl's connection to the origin needs (TCP sockets,
// connecting, sending and receiving), and where the kernel has Landlock's
// network rules, TCP connections go to `port` alone.
void ConfineToFetching(std::uint16_t port);

// Landlock: TCP connections to `port` only, binding none; false when the
// kernel has no network rules (before Linux 6.7) or they cannot be set.
bool RestrictConnectsTo(std::uint16_t port);

// Says on standard error, once at the start of the FastCGI mode, what a
// worker's confinement will lack: no archive roots (the variable not set, or
// set to no folder: `rootsGiven`), or no Landlock in the kernel. False (and
// a line) when a root cannot be opened.
bool CheckServingConfinement(const std::vector<std::string>& roots, bool rootsGiven);

// Whether a file that could not be opened (EACCES) was refused only because
// it lies outside the archive roots: this worker is confined beneath them
// and the file's own permissions let it be read. False elsewhere.
bool OutsideArchiveRoots(const char* path);

// The confinement of a FastCGI worker, installed once before its first
// request. The worker becomes non-dumpable (no other process of the same
// user can read its memory or trace it); where the kernel has Landlock and
// `roots` names folders, files open for reading only beneath them; then
// the seccomp filter of ConfineToAnswering, which also allows accepting
// connections on standard input (the listening socket), ending them, and
// opening files read-only, as each request opens its own archive. Loads
// the local time zone first, for every request. See sandbox.cpp for what
// that allows. Given `fetching` (a worker started for an origin), also
// what ConfineToFetching allows, Landlock's network rule for that port.
void ConfineToServing(const std::vector<std::string>& roots, std::optional<std::uint16_t> fetching = std::nullopt);

// The process's address-space limit (the soft RLIMIT_AS) in bytes; absent
// when there is none or it cannot be known. Once confined, the value read
// just before the filter went on: the filter refuses glibc's getrlimit
// (prlimit64), and nothing inside can change the limit afterwards.
std::optional<std::uint64_t> AddressSpaceLimit();

// Whether this build confines at all (false on Windows and with
// ZIPCGI_SECCOMP off), for the tests.
bool ConfinementBuiltIn();
