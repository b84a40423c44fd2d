#include "http/media_type.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "http/names.hpp"
#include "text/ascii.hpp"

namespace {

struct MediaTypeRow {
    std::string_view extension;  // lower case, without the dot
    std::string_view type;
};

// Built from Debian's media-types at build time (cmake/media-types.cmake).
constexpr MediaTypeRow kMediaTypes[] = {
#include "http/media_types.inc"
};

constexpr bool SortedAndUnique() {
    return std::ranges::adjacent_find(kMediaTypes, [](const MediaTypeRow& a, const MediaTypeRow& b) {
               return a.extension >= b.extension;
           }) == std::end(kMediaTypes);
}
static_assert(SortedAndUnique(), "the generated table must be sorted by extension, each extension once");

// The type for the part of the name's last segment after its last dot;
// empty when there is none or the table does not know it.
std::string_view TypeByExtension(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    std::ranges::transform(extension, extension.begin(), AsciiLower);
    const auto row = std::ranges::lower_bound(kMediaTypes, std::string_view(extension), {}, &MediaTypeRow::extension);
    if (row == std::end(kMediaTypes) || row->extension != extension) return {};
    return row->type;
}

// Whether `piece` is UTF-8. A piece that stops before the entry's end may
// end inside a sequence: its last bytes count when some continuation would
// complete them. A missing second byte is tried as 0x80 and as 0xA0, which
// between them satisfy every lead's range (E0 needs A0-BF, F4 80-8F).
bool PieceIsUtf8(std::string_view piece, bool pieceIsWholeEntry) {
    if (IsUtf8(piece)) return true;
    if (pieceIsWholeEntry) return false;
    const auto isContinuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    std::size_t lead = piece.size();
    while (lead > 0 && piece.size() - lead < 3 && isContinuation(piece[lead - 1])) --lead;
    if (lead == 0) return false;
    --lead;
    const auto byte = static_cast<unsigned char>(piece[lead]);
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    const std::size_t present = piece.size() - lead;
    if (present >= length || !IsUtf8(piece.substr(0, lead))) return false;
    for (const char second : {'\x80', '\xA0'}) {
        std::string completed(piece.substr(lead));
        if (present == 1) completed += second;
        completed.resize(length, '\x80');
        if (IsUtf8(completed)) return true;
    }
    return false;
}

bool IsTextType(std::string_view type) {
    if (type.size() > 5 && EqualsIgnoringAsciiCase(type.substr(0, 5), "text/")) return true;
    for (const std::string_view text : {"application/json", "application/xml", "application/javascript", "image/svg+xml"}) {
        if (EqualsIgnoringAsciiCase(type, text)) return true;
    }
    return false;
}

}  // namespace

std::string ViewMediaType(std::string_view entryName, std::string_view firstPiece, bool pieceIsWholeEntry) {
    const std::string_view type = TypeByExtension(entryName);
    const bool utf8 = PieceIsUtf8(firstPiece, pieceIsWholeEntry);
    if (type.empty()) {
        return utf8 && firstPiece.find('\0') == std::string_view::npos ? "text/plain; charset=utf-8"
                                                                        : "application/octet-stream";
    }
    if (utf8 && IsTextType(type)) return std::string(type) + "; charset=utf-8";
    return std::string(type);
}

bool NeedsSandbox(std::string_view mediaType) {
    std::string_view essence = mediaType.substr(0, mediaType.find(';'));
    while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
    for (const std::string_view active : {"text/html", "application/xhtml+xml", "image/svg+xml", "text/xml",
                                          "application/xml"}) {
        if (EqualsIgnoringAsciiCase(essence, active)) return true;
    }
    // Any other XML document (Atom, RSS, MathML...) may hold XHTML's script
    // elements, which a browser runs.
    return essence.size() > 4 && EqualsIgnoringAsciiCase(essence.substr(essence.size() - 4), "+xml");
}
