// What a viewed entry is announced as: its media type by name, with the
// charset its first bytes show, and whether it may show only sandboxed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// How many of an entry's first decoded bytes decide its type. Enough that a
// Latin-1 byte past a long ASCII head (a licence comment, a header row) is
// seen, more than ten times the 1445 bytes browsers sniff, and still one
// small read ahead of the body.
inline constexpr std::size_t kTypeSniffBytes = 16 * 1024;

// The Content-Type value of the view answer for the entry `entryName`, whose
// data begins with `firstPiece` (its first kTypeSniffBytes, or all of it when
// `pieceIsWholeEntry`). The type is the one Debian's media-types gives the
// name's last extension, ASCII case ignored; a text type gets
// "; charset=utf-8" when the piece is UTF-8 (a sequence cut off at the
// piece's end allowed unless the piece is the whole entry). A name without a
// known extension is "text/plain; charset=utf-8" when the piece is UTF-8
// without a NUL, else "application/octet-stream".
std::string ViewMediaType(std::string_view entryName, std::string_view firstPiece, bool pieceIsWholeEntry);

// True for a type whose document can run scripts (HTML, XHTML, SVG, XML):
// shown only under "Content-Security-Policy: sandbox", so that an archived
// page's script never runs with the site's origin.
bool NeedsSandbox(std::string_view mediaType);
