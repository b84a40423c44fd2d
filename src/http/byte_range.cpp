#include "http/byte_range.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "http/field_text.hpp"

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A run of digits; absent when empty or holding anything else. Saturates:
// a position beyond every file is still a position.
std::optional<std::uint64_t> Digits(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
    }
    return value;
}

// One range of the list against a body of `size` bytes (not 0): absent when
// malformed; of length 0 when it lies past the end.
std::optional<ByteRange> OneRange(std::string_view range, std::uint64_t size) {
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view from = range.substr(0, dash), to = range.substr(dash + 1);
    if (from.empty()) {  // the last n bytes
        const std::optional<std::uint64_t> count = Digits(to);
        if (!count) return std::nullopt;
        const std::uint64_t length = *count < size ? *count : size;
        return ByteRange{size - length, length};
    }
    const std::optional<std::uint64_t> first = Digits(from);
    const std::optional<std::uint64_t> last = to.empty() ? std::optional<std::uint64_t>(kMax) : Digits(to);
    if (!first || !last || *last < *first) return std::nullopt;
    if (*first >= size) return ByteRange{};
    const std::uint64_t end = *last < size - 1 ? *last : size - 1;
    return ByteRange{*first, end - *first + 1};
}

}  // namespace

RangeAsked ParseRange(std::string_view field, std::uint64_t size) {
    const RangeAsked whole;
    // An empty body has no byte to give: whatever the ranges, all of it.
    if (size == 0) return whole;
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos || !EqualsIgnoringAsciiCase(field.substr(0, equals), "bytes")) return whole;
    // A list may hold empty elements (RFC 9110 section 5.6.1). One that is
    // malformed makes the field one to ignore.
    std::vector<ByteRange> ranges;
    std::size_t read = 0;
    const bool ignored = AnyListElement(field.substr(equals + 1), [&](std::string_view element) {
        const std::optional<ByteRange> range = OneRange(element, size);
        if (!range || ++read > kMostRangesRead) return true;
        if (range->length > 0) ranges.push_back(*range);
        return false;
    });
    if (ignored || read == 0) return whole;
    if (ranges.empty()) return {RangeAsked::Kind::Unsatisfiable, {}};
    // In ascending order, as the body can only be read forwards, and each
    // byte once: RFC 9110 section 15.3.7.2 lets a server coalesce ranges
    // whatever their order (clients read each part's Content-Range).
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> parts;
    for (const ByteRange& range : ranges) {
        if (!parts.empty() && range.first <= parts.back().first + parts.back().length) {
            ByteRange& last = parts.back();
            last.length = std::max(last.first + last.length, range.first + range.length) - last.first;
        } else {
            parts.push_back(range);
        }
    }
    if (parts.size() > kMostRangeParts) return whole;
    return {RangeAsked::Kind::Parts, std::move(parts)};
}
