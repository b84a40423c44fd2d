/*
 * Decides from an Accept-Encoding field whether a gzip answer may be sent. The lookup tells a
 * coding that is absent from one that is refused, so the names are tried from the most specific to
 * the wildcard and the first one present settles it.
 */
#include "http/accept_encoding.hpp"

#include <optional>

#include "http/field_text.hpp"

bool AcceptsGzip(std::string_view acceptEncoding) {
    // The quality of the coding named `name`, or of "*", in the field.
    const auto quality = [&](std::string_view name) -> std::optional<bool> {
        std::optional<bool> accepted;
        AnyListElement(acceptEncoding, [&](std::string_view element) {
            const std::size_t semicolon = element.find(';');
            if (!EqualsIgnoringAsciiCase(TrimOws(element.substr(0, semicolon)), name)) return false;
            accepted = true;
            if (semicolon != std::string_view::npos) {
                // "q=0", "q=0.0", "q=0.000" refuse the coding; any other weight takes it.
                std::string_view weight = TrimOws(element.substr(semicolon + 1));
                if (weight.size() >= 2 && (weight[0] == 'q' || weight[0] == 'Q') && weight[1] == '=') {
                    weight.remove_prefix(2);
                    // Any character besides '0' and '.' makes the weight count as nonzero: "0.5"
                    // accepts through its '5', "0.000" has none and refuses.
                    accepted = weight.find_first_not_of("0.") != std::string_view::npos;
                }
            }
            return true;
        });
        return accepted;
    };
    // An explicit refusal ends the search here, so "gzip;q=0, *" gives false.
    if (const std::optional<bool> gzip = quality("gzip")) return *gzip;
    if (const std::optional<bool> gzip = quality("x-gzip")) return *gzip;
    return quality("*").value_or(false);
}
