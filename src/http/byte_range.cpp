#include "http/byte_range.hpp"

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

}  // namespace

RangeAsked ParseRange(std::string_view field, std::uint64_t size) {
    const RangeAsked whole;
    const std::size_t equals = field.find('=');
    if (equals == std::string_view::npos || !EqualsIgnoringAsciiCase(field.substr(0, equals), "bytes")) return whole;
    // A list may hold empty elements (RFC 9110 section 5.6.1); only one
    // real range is honoured.
    std::string_view range;
    const bool several = AnyListElement(field.substr(equals + 1), [&](std::string_view element) {
        if (!range.empty()) return true;
        range = element;
        return false;
    });
    if (several) return whole;
    const std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view from = range.substr(0, dash), to = range.substr(dash + 1);
    const RangeAsked unsatisfiable{RangeAsked::Kind::Unsatisfiable, {}};
    if (from.empty()) {  // the last n bytes
        const std::optional<std::uint64_t> count = Digits(to);
        if (!count) return whole;
        if (*count == 0 || size == 0) return unsatisfiable;
        const std::uint64_t length = *count < size ? *count : size;
        return {RangeAsked::Kind::Part, {size - length, length}};
    }
    const std::optional<std::uint64_t> first = Digits(from);
    const std::optional<std::uint64_t> last = to.empty() ? std::optional<std::uint64_t>(kMax) : Digits(to);
    if (!first || !last || *last < *first) return whole;
    if (*first >= size) return unsatisfiable;
    const std::uint64_t end = *last < size - 1 ? *last : size - 1;
    return {RangeAsked::Kind::Part, {*first, end - *first + 1}};
}
