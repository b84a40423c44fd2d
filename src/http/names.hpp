// Entry names as people get to see them: as UTF-8 text in the listing, and
// as the name a browser saves an entry under.
#pragma once

#include <string>
#include <string_view>

// Bit 11 of an entry's general-purpose flags: its name is UTF-8.
constexpr bool HasUtf8NameFlag(unsigned long generalPurposeFlags) { return (generalPurposeFlags & 0x0800u) != 0; }

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool IsUtf8(std::string_view bytes);

// The stored name as UTF-8 text. A name that is UTF-8 already is the same
// bytes (whether flagged or not: many tools write UTF-8 without the flag);
// a flagged one that is not gets U+FFFD for each ill-formed sequence, as a
// browser would show it; any other is read as code page 437, the format's
// default. Answers `stored` itself, or `scratch` after filling it.
std::string_view NameAsUtf8(std::string_view stored, bool utf8Flag, std::string& scratch);
std::string NameAsUtf8(std::string_view stored, bool utf8Flag);

// The value of the Content-disposition line for saving the entry: its
// stored name's last part, control bytes left out, as UTF-8. A name made of
// HTTP token characters only (but '%', which browsers decode) reads
// attachment;filename=NAME; any other
// attachment;filename="ASCII FALLBACK";filename*=UTF-8''PERCENT-ENCODED.
std::string SaveDisposition(std::string_view storedName, bool utf8Flag);
