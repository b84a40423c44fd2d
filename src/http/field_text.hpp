// Small pieces of reading HTTP field values, written once.
#pragma once

#include <string_view>

#include "text/ascii.hpp"  // tokens in HTTP compare without ASCII case

// Without the optional whitespace (spaces and tabs) around it.
constexpr std::string_view TrimOws(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Calls `each` with every non-empty element of a comma-separated list,
// trimmed, until it answers true; answers whether one did.
template <typename Each>
constexpr bool AnyListElement(std::string_view list, Each each) {
    for (;;) {
        const std::size_t comma = list.find(',');
        if (const std::string_view element = TrimOws(list.substr(0, comma)); !element.empty() && each(element)) {
            return true;
        }
        if (comma == std::string_view::npos) return false;
        list.remove_prefix(comma + 1);
    }
}
