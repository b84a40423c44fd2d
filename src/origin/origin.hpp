// An archive kept at an HTTP origin, read by range requests: the few
// requests a listing or an entry needs, each byte range asked for once,
// every request after the first conditional on the object the first one
// saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

    OriginFailure failure() const;
    // Why, for the error log: the origin's status or the transfer's error,
    // never the URL.
    const std::string& reason() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

