// ASCII case, the one folding that names in an archive and tokens in HTTP
// both compare by: only 'A'-'Z' and 'a'-'z' fold, every other byte is itself.
#pragma once

#include <cstddef>
#include <string_view>

constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compared from the end: entry names in one folder share their front, so
// two that differ mostly do so in their last bytes.
constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t at = a.size(); at-- > 0;) {
        if (a[at] != b[at] && AsciiLower(a[at]) != AsciiLower(b[at])) return false;
    }
    return true;
}
