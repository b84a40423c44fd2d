/*
 * Returns escaped copies of text through AppendHtmlEscaped, with an overload for text that may be
 * absent.
 */
#include "pages/html_escape.hpp"

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendHtmlEscaped(out, text);
    return out;
}

std::string HtmlEscape(const std::optional<std::string>& text) {
    return text ? HtmlEscape(std::string_view(*text)) : std::string("(null)");
}
