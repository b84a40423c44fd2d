// Validators (RFC 9110 section 8.8): what tells a client or a cache whether
// the answer it holds is still the one it would get now, and the
// conditional request fields that ask exactly that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/input_file.hpp"

struct Validators {
    std::string entityTag;       // strong, quotes included
    std::int64_t lastModified;   // the archive's modification time, whole seconds
};

// The validators of one answer from one version of the archive: the tag
// covers the file's identity (device, inode, size, modification time to
// the nanosecond) and `answer`, every property of the request that shapes
// the answer's bytes (its form, the name or query, the scheme and host a
// page's links are made of, a content coding). The same archive and
// request always give the same tag, so a tag is checked without reading
// the archive's directory.
Validators MakeValidators(const FileIdentity& archive, std::string_view answer);

// If-None-Match: whether any tag of the list matches `entityTag` by the
// weak comparison, or the list is "*".
bool AnyTagMatches(std::string_view ifNoneMatch, std::string_view entityTag);

// If-Range: whether the range may be honoured; an absent field allows it.
// A tag must equal the answer's by the strong comparison, a date the
// answer's Last-Modified exactly.
bool IfRangeHolds(std::string_view ifRange, const Validators& validators);

// Whether If-None-Match or, without it, If-Modified-Since says that the
// client's copy is current: the answer is then 304 Not Modified.
bool ClientCopyIsCurrent(std::string_view ifNoneMatch, std::string_view ifModifiedSince,
                         const Validators& validators);
