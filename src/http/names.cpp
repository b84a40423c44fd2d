#include "http/names.hpp"

#include <cstdint>
#include <cstring>

#include "http/links.hpp"

namespace {

// Code page 437 from 0x80 up, as Unicode; below 0x80 it is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

void AppendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at bytes[at], or 0.
std::size_t Utf8SequenceAt(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    if (bytes.size() - at < length) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

// HTTP's token characters (RFC 7230 tchar) but '%': browsers decode %XX in
// a plain filename parameter.
constexpr bool IsPlainSaveNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool IsUtf8(std::string_view bytes) {
    // Most names are ASCII throughout, and names beyond it mostly ASCII
    // between their characters: runs of ASCII are passed over eight bytes
    // at a time.
    std::size_t at = 0;
    while (at < bytes.size()) {
        while (bytes.size() - at >= 8) {
            std::uint64_t eight;
            std::memcpy(&eight, bytes.data() + at, 8);
            if ((eight & 0x8080808080808080u) != 0) break;
            at += 8;
        }
        while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80) ++at;
        if (at == bytes.size()) break;
        const std::size_t length = Utf8SequenceAt(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string_view NameAsUtf8(std::string_view stored, bool utf8Flag, std::string& scratch) {
    if (IsUtf8(stored)) return stored;
    scratch.clear();
    for (std::size_t at = 0; at < stored.size();) {
        const auto lead = static_cast<unsigned char>(stored[at]);
        if (!utf8Flag) {
            AppendUtf8(scratch, lead < 0x80 ? char32_t{lead} : char32_t{kCp437High[lead - 0x80]});
            ++at;
        } else if (const std::size_t length = Utf8SequenceAt(stored, at); length != 0) {
            scratch += stored.substr(at, length);
            at += length;
        } else {
            AppendUtf8(scratch, U'\uFFFD');
            ++at;
        }
    }
    return scratch;
}

std::string NameAsUtf8(std::string_view stored, bool utf8Flag) {
    std::string scratch;
    return std::string(NameAsUtf8(stored, utf8Flag, scratch));
}

std::string SaveDisposition(std::string_view storedName, bool utf8Flag) {
    // The whole name is read as the listing reads it, then cut: its last part
    // alone may be well-formed UTF-8 where the whole is not, and would then
    // be taken as UTF-8 where the listing shows it as code page 437.
    std::string name = NameAsUtf8(storedName, utf8Flag);
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // Without control bytes, a name holding CR or LF can never start a
    // header line of its own. They are all ASCII, so the text stays UTF-8.
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });

    std::string value = "attachment;filename=";
    bool plain = true;
    for (const char c : name) plain = plain && IsPlainSaveNameChar(c);
    if (plain) return value + name;

    // A quoted ASCII name for clients that do not read filename*: one '_'
    // for each character beyond ASCII.
    value += '"';
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            if (byte >= 0xC0) value += '_';
            continue;
        }
        if (c == '"' || c == '\\') value += '\\';
        value += c;
    }
    value += "\";filename*=UTF-8''";
    // RFC 8187's attr-char: the unreserved characters and these.
    AppendPercentEncoded(value, name, "!#$&+^`|");
    return value;
}
