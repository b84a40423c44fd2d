#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>

#include "response/headers.hpp"
#include "response/responders.hpp"

namespace {

// The file name shown as the page title: whatever follows the last path
// separator. Both separators count, so a POSIX path is not shown whole.
std::string_view ArchiveTitle(std::string_view path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// A link's query is the name as stored, but a browser ends a link at '#', so
// in an entry's links that one byte is written escaped; the server hands
// "%23" back unchanged and the entry lookup decodes it.
std::string EscapeHashes(std::string escaped) {
    for (std::size_t at = escaped.find('#'); at != std::string::npos;
         at = escaped.find('#', at + 3)) {
        escaped.replace(at, 1, "%23");
    }
    return escaped;
}

void WritePageHead(const RequestInfo& info) {
    const std::string title =
        info.archivePath ? HtmlEscape(ArchiveTitle(*info.archivePath)) : HtmlEscape(info.archivePath);
    const std::string address = HtmlEscape(info.archiveAddress);
    std::printf(
        "%s text/html\n\n<HTML><HEAD><TITLE>%s</TITLE><STYLE type=\"text/css\">"
        ".MainTable {width:100%%;}.MainTable td {white-space:nowrap;}</STYLE></HEAD>"
        "<BODY>Download Full ZIP: <a href=\"http://%s?download\">%s</a><br><br>"
        "<table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
        "<th>Compressed Size</th><th>Uncompressed Size</th></tr>",
        "Content-Type:", title.c_str(), address.c_str(), address.c_str());
}

void WriteRow(const std::string& hrefAddress, const char* storedName,
              const unz_file_info64& entry) {
    const std::string text = HtmlEscape(std::string_view(storedName));
    const std::string link = EscapeHashes(text);
    const tm_unz& date = entry.tmu_date;
    // minizip counts months from 0; the page shows them from 1.
    std::printf(
        "<tr><td><a href=\"http://%s?0%s\">%s</a></td><td><a href=\"http://%s?1%s\">Save</a>"
        "</td><td>%02u/%02u/%04u %02u:%02u:%02u</td><td>%" PRIu64 "</td><td>%" PRIu64
        "</td></tr>",
        hrefAddress.c_str(), link.c_str(), text.c_str(), hrefAddress.c_str(), link.c_str(),
        date.tm_mon + 1, date.tm_mday, date.tm_year, date.tm_hour, date.tm_min, date.tm_sec,
        static_cast<std::uint64_t>(entry.compressed_size),
        static_cast<std::uint64_t>(entry.uncompressed_size));
}

}  // namespace

void SendListing(Archive archive, const RequestInfo& info) {
    WritePageHead(info);

    const std::string hrefAddress = EscapeHashes(HtmlEscape(info.archiveAddress));
    // Rows are written as the central directory is walked; nothing is
    // collected, so memory does not grow with the number of entries.
    for (int walk = unzGoToFirstFile(archive.zip.get()); walk == UNZ_OK;
         walk = unzGoToNextFile(archive.zip.get())) {
        // A longer name is shown cut to its first 255 bytes.
        char name[256];
        unz_file_info64 entry{};
        if (ReadCurrentEntry(archive.zip.get(), entry, name)) WriteRow(hrefAddress, name, entry);
    }

    std::fputs("</TABLE></BODY></HTML>", stdout);
}
