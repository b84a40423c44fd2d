#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/entry_data.hpp"
#include "archive/zip_archive.hpp"
#include "platform/output.hpp"
#include "platform/page_buffer.hpp"
#include "response/headers.hpp"
#include "response/responders.hpp"

namespace {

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
// decoded; answers the record of the entry found and its stored name.
std::optional<EntryRecord> LookUp(const ZipArchive& archive, std::string_view requested, std::string& storedName) {
    if (auto entry = FindEntry(archive, requested, storedName)) return entry;
    if (const auto decoded = PercentDecoded(requested)) return FindEntry(archive, *decoded, storedName);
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
        WriteFormatted("%s text/html\n", "Content-Type:");
    } else {
        WriteFormatted("%s application/octet-stream\nContent-disposition: attachment;filename=%s\r\n",
                    "Content-Type:", SaveName(storedName).c_str());
    }
}

}  // namespace

void SendEntry(ZipArchive archive, const RequestInfo& info, RequestMode mode) {
    const std::string requested = info.query->substr(1);
    std::string storedName;
    const std::optional<EntryRecord> entry = LookUp(archive, requested, storedName);
    if (!entry) {
        WriteErrorPage(ErrorPage::NoEntry, requested, info.archivePath);
        return;
    }

    // Zeroed memory for the whole entry: whatever decoding does not produce
    // goes out as zeros, never as earlier memory contents.
    const std::uint64_t size = entry->uncompressedSize;
    PageBuffer buffer(size);
    if (!buffer.IsValid()) {
        WriteErrorPage(ErrorPage::NoMemory, info.query, info.archivePath);
        return;
    }

    // Every header, Content-Length included, goes out before decoding: the
    // length is the one the directory states.
    WriteContentType(mode, storedName);
    WriteTransferHeaders(size);

    ReadEntryData(archive, *entry, buffer);
    buffer.WriteToOutput();
}
