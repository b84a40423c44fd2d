// An archive kept at an HTTP origin, read by range requests: the few
// requests a listing or an entry needs, each byte range asked for once,
// every request after the first conditional on the object the first one
// saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/input_file.hpp"

// Why the object cannot be read, as the answer tells the visitor: the
// origin has no such object, it cannot be reached or did not answer in
// time, or it answered in a way this reader does not take.
enum class OriginFailure {
    None,
    NotFound,     // 404, 410 or 403: the 404 page
    Unreachable,  // no connection, a 5xx, or an answer that is not the object's bytes: 502
    TimedOut,     // no connection or no byte within the limits: 504
    Changed,      // the object was replaced while it was read (412, another size or tag): 502
    NoRanges,     // it answers 200 to a range and is larger than can be read whole: 502
    NotBuilt,     // this build reads no origin: 502
};

struct OriginSettings {
    std::uint64_t connectMilliseconds = 5000;
    // A request before the answer starts (the end records, the directory)
    // takes at most this long; a request for the answer's bytes is given up
    // when this long passes without a byte while the answer waits for one.
    std::uint64_t waitMilliseconds = 20000;
    // The certificates an https origin's is checked against, in place of
    // the system's (a private origin's own authority); empty for those.
    std::string certificateFile;
    // ZIPCGI_ORIGIN_AUTH, "aws-sigv4:REGION:SERVICE": every request signed
    // (AWS Signature Version 4, by libcurl) with the keys of
    // ZIPCGI_ORIGIN_KEYS_FILE, one line "ACCESS_KEY_ID:SECRET_ACCESS_KEY".
    std::string authentication;
    std::string keysFile;
};

class OriginObject final : public RemoteObject {
public:
    OriginObject(std::string url, const OriginSettings& settings);
    ~OriginObject() override;
    OriginObject(const OriginObject&) = delete;
    OriginObject& operator=(const OriginObject&) = delete;

    // Learns the object's size and validators and reads its end records'
    // stretch (the last 65,535 + 22 bytes) in one request, or in two when
    // the origin refuses a suffix range. False on failure().
    bool Open();

    // Reads [offset, offset + size) in one request and keeps it, when it is
    // not kept already and takes at most a few MiB: the directory, once the
    // end record has said where it is. False on failure().
    bool Prefetch(std::uint64_t offset, std::uint64_t size) override;

    // The next request that starts in [offset, offset + size) asks for no
    // bytes past its end: an entry's local header and data.
    void Expect(std::uint64_t offset, std::uint64_t size) override;

    // As InputFile::ReadAt: all of `out`, or fewer bytes at the object's end
    // or once a request has failed.
    std::size_t ReadAt(std::uint64_t offset, std::span<char> out) override;

    std::uint64_t size() const override;
    // The object's validators as a file's identity: see origin.cpp.
    FileIdentity Identity() const override;

    // The resident mode's: what a file's identity is to the kept directory
    // indexes, for an object with a strong ETag (its URL and tag); absent
    // otherwise, and once a request failed.
    std::optional<FileIdentity> KeptIdentity() const override;

    OriginFailure failure() const;
    // Why, for the error log: the origin's status or the transfer's error,
    // never the URL.
    const std::string& reason() const;

    // The resident mode: the object was described from what the worker
    // kept (no request opened it), and a request since found it replaced
    // before any of it was handed out. The answer, when it wrote nothing
    // yet, is made again from the object as it is now.
    bool AnswerAgain() const;
    // The archive opened (Opened: from now on reads are streamed as hinted)
    // and, in the resident mode, the object's description kept for the
    // next requests (ZIPCGI_ORIGIN_REVALIDATE_SECONDS); forgotten, with
    // the directory index kept for it, once it was found replaced.
    void Opened();
    void Remember() const;
    void Forget() const;
    // Whether Open asked the origin nothing (the description was kept and
    // recent) or one conditional request that it answered 304.
    bool described() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};


// The resident mode: every worker's transfers on one libcurl multi handle,
// driven by the worker's event loop (its sockets in an epoll descriptor of
// their own, which the loop watches); an answer waiting for its transfer
// switches back to the loop (its fiber) until the transfer moved.
namespace origin_events {

struct Settings {
    // ZIPCGI_FCGI_ORIGIN: the scheme, host and port the workers fetch from.
    std::string origin;
    // ZIPCGI_ORIGIN_CA_FILE and ZIPCGI_ORIGIN_KEYS_FILE of the process,
    // read before the confinement (a worker opens nothing outside its
    // archive roots).
    std::string certificateFile, keysFile;
    // ZIPCGI_ORIGIN_REVALIDATE_SECONDS, in milliseconds.
    std::uint64_t revalidateMilliseconds = 30000;
};

// Before the confinement: loads libcurl, makes the multi handle and the
// descriptor, looks the origin's host up once. False, and why, when
// fetching cannot be had (requests naming an origin then get the 502 page).
bool Start(const Settings& settings, std::string& why);
bool Started();
// The origin's port, for the confinement's network rule.
std::uint16_t Port();
// Whether a request's ZIPCGI_ORIGIN is at the origin the workers were
// started for (its scheme, host and port).
bool SameOrigin(const std::string& prefix);

// The descriptor the loop watches for reading, -1 before Start.
int Descriptor();
// Its sockets are ready / libcurl's timer: the transfers move.
void OnSockets();
void OnTimer();
// Milliseconds until libcurl's timer, -1 when none is set.
long MillisecondsToTimer();

// How the answer that waits for a transfer gives the loop its turn: back
// once *progress changed (or a while later, to look at its time limits);
// false when the answer is to end (its request was stopped).
using Waiter = bool (*)(const std::uint64_t* progress);
void SetWaiter(Waiter waiter);

}  // namespace origin_events
