#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "entry_data.hpp"
#include "platform_file.hpp"
#include "response/headers.hpp"
#include "response/responders.hpp"

namespace {

// minizip refuses to look up a name of this many bytes or more.
constexpr std::size_t kMaxLookupName = 256;

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
    const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Makes the first entry whose name matches, ignoring the case of ASCII
// letters, the current one, and answers the name as stored. This is
// unzLocateFile's rule, walked here with a buffer that is always terminated:
// minizip's own compares an unterminated buffer when a stored name is long.
std::optional<std::string> LocateEntry(unzFile zip, std::string_view name) {
    if (name.size() >= kMaxLookupName) return std::nullopt;
    for (int walk = unzGoToFirstFile(zip); walk == UNZ_OK; walk = unzGoToNextFile(zip)) {
        char stored[kMaxLookupName + 1];
        unz_file_info64 entry{};
        if (!ReadCurrentEntry(zip, entry, stored)) return std::nullopt;
        if (EqualIgnoringAsciiCase(stored, name)) return std::string(stored);
    }
    return std::nullopt;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A browser sends '#', '\'' and non-ASCII bytes of a link as %XX escapes that
// space decoding leaves alone. The fully decoded name, when there was
// anything to decode; a decoded NUL could never match a stored name.
std::optional<std::string> PercentDecoded(std::string_view name) {
    std::string decoded;
    bool changed = false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '%' && i + 2 < name.size() && HexValue(name[i + 1]) >= 0 && HexValue(name[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(name[i + 1]) * 16 + HexValue(name[i + 2]));
            i += 2;
            changed = true;
        } else {
            decoded += name[i];
        }
    }
    if (!changed || decoded.find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

// Looks the name up as requested, then, if that finds nothing, fully
// decoded; answers the stored name of the entry found.
std::optional<std::string> FindEntry(unzFile zip, std::string_view requested) {
    if (auto stored = LocateEntry(zip, requested)) return stored;
    if (const auto decoded = PercentDecoded(requested)) return LocateEntry(zip, *decoded);
    return std::nullopt;
}

// The last part of the entry's name, without control bytes, so that a name
// holding CR or LF can never start a header line of its own.
std::string SaveName(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string safe;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) safe += c;
    }
    return safe;
}

void WriteContentType(RequestMode mode, std::string_view storedName) {
    if (mode == RequestMode::ViewEntry) {
        std::printf("%s text/html\n", "Content-Type:");
    } else {
        std::printf("%s application/octet-stream\nContent-disposition: attachment;filename=%s\r\n",
                    "Content-Type:", SaveName(storedName).c_str());
    }
}

}  // namespace

void SendEntry(Archive archive, const RequestInfo& info, RequestMode mode) {
    const std::string requested = info.query->substr(1);
    const std::optional<std::string> found = FindEntry(archive.zip.get(), requested);

    unz_file_info64 entry{};
    // The size must come from a record that was really read.
    if (!found || !ReadCurrentEntry(archive.zip.get(), entry)) {
        archive.Close();
        WriteErrorPage(ErrorPage::NoEntry, requested, info.archivePath);
        return;
    }

    const std::uint64_t size = entry.uncompressed_size;
    // Zeroed memory for the whole entry: whatever decompression does not
    // produce goes out as zeros, never as earlier memory contents.
    PageBuffer buffer(size);
    if (!buffer.IsValid()) {
        archive.Close();
        WriteErrorPage(ErrorPage::NoMemory, info.query, info.archivePath);
        return;
    }

    // Every header, Content-Length included, goes out before decompression:
    // the length is the one the directory states.
    WriteContentType(mode, *found);
    WriteTransferHeaders(size);

    ReadEntryData(archive, entry, buffer.bytes());
    archive.Close();

    buffer.WriteToOutput();
}
