/*
 * Turns a file's identity and a description of the answer into an entity tag, and judges a
 * request's conditional fields against it. MakeValidators runs first; its result is what
 * IfRangeHolds and ClientCopyIsCurrent compare with. No state is kept between calls, so a tag is
 * recognised only by computing it again from equal inputs.
 */
#include "http/validators.hpp"

#include <optional>

#include "http/field_text.hpp"
#include "http/http_date.hpp"

namespace {

// FNV-1a: a few bytes each, nothing secret to guard.
class Fnv {
public:
    // Little-endian, so that a tag is the same on every machine.
    void Add(std::uint64_t value) {
        for (int i = 0; i < 8; ++i, value >>= 8) Mix(static_cast<unsigned char>(value & 0xff));
    }
    // Mixes in neither length nor separator: adding "ab" then "c" hashes like "abc".
    void Add(std::string_view bytes) {
        for (const char c : bytes) Mix(static_cast<unsigned char>(c));
    }
    std::uint64_t value() const { return hash_; }

private:
    void Mix(unsigned char byte) {
        hash_ ^= byte;
        hash_ *= 0x100000001b3ULL;
    }

    std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Writes sixteen digits, leading zeros included: 0x2f becomes fourteen zeros, then "2f".
void AppendHex(std::string& out, std::uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 15];
}

// The opaque part of a tag: the quoted string, without a weakness prefix.
std::string_view Opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

}  // namespace

Validators MakeValidators(const FileIdentity& archive, std::string_view answer) {
    Fnv file;
    file.Add(archive.device);
    file.Add(archive.inode);
    file.Add(archive.size);
    file.Add(static_cast<std::uint64_t>(archive.modifiedSeconds));
    file.Add(std::uint64_t{archive.modifiedNanoseconds});
    Fnv what;
    what.Add(answer);
    std::string tag = "\"";
    AppendHex(tag, file.value());
    tag += '-';
    AppendHex(tag, what.value());
    tag += '"';
    return {std::move(tag), archive.modifiedSeconds};
}

bool AnyTagMatches(std::string_view ifNoneMatch, std::string_view entityTag) {
    if (TrimOws(ifNoneMatch) == "*") return true;
    // Tags hold no comma (RFC 9110 section 8.8.3), so the list splits there.
    return AnyListElement(ifNoneMatch, [&](std::string_view tag) { return Opaque(tag) == Opaque(entityTag); });
}

bool IfRangeHolds(std::string_view ifRange, const Validators& validators) {
    const std::string_view value = TrimOws(ifRange);
    if (value.empty()) return true;
    // The tag from MakeValidators starts with a quote, so a "W/" value fails here, as the strong
    // comparison demands.
    if (value.starts_with("\"") || value.starts_with("W/")) return value == validators.entityTag;
    const std::optional<std::int64_t> date = ParseHttpDate(value);
    return date && *date == validators.lastModified;
}

bool ClientCopyIsCurrent(std::string_view ifNoneMatch, std::string_view ifModifiedSince,
                         const Validators& validators) {
    // A non-blank If-None-Match decides alone: when no tag matches, the date is not consulted.
    // Dates hold whole seconds, so a second change within one second shows only in the tag, which
    // covers nanoseconds.
    if (!TrimOws(ifNoneMatch).empty()) return AnyTagMatches(ifNoneMatch, validators.entityTag);
    if (const std::optional<std::int64_t> since = ParseHttpDate(TrimOws(ifModifiedSince))) {
        return validators.lastModified <= *since;
    }
    return false;
}
