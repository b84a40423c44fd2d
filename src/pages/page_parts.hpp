// What the listing and the folder pages share: their head line, the start
// of the page up to the whole-archive link, and the rows of entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "http/answer_head.hpp"
#include "request/request_info.hpp"
#include "pages/output_buffer.hpp"

// The file name shown as the page title: whatever follows the last path
// separator.
std::string_view ArchiveTitle(std::string_view path);

// The archive's title as UTF-8, escaped for HTML ("(null)" without a path).
std::string EscapedArchiveTitle(const RequestInfo& info);

// The header lines and the page up to the end of the whole-archive link,
// with `escapedTitle` as the page's title.
void AppendPageStart(OutputBuffer& out, std::string_view head, const RequestInfo& info, std::string_view escapedTitle);

// The entries' table up to the end of its heading row.
inline constexpr std::string_view kEntryTableStart =
    "<table class=\"MainTable\"><tr><th>Name</th><th>Save</th><th>Date</th>"
    "<th>Compressed Size</th><th>Uncompressed Size</th></tr>";

// What every row repeats: the markup around the name with the address in
// it, and room for the row's name as it stands in the links and as shown.
struct RowFrame {
    std::string beforeViewName;  // the row's start, up to the name in the view link
    std::string beforeSaveName;  // from the end of the shown name up to the name in the save link
    // Room reused from row to row for the name as each place writes it.
    std::string encodedName;
    std::string shownName;
};

RowFrame MakeRowFrame(const RequestInfo& info);

// One entry's row: view link, Save link, date and both sizes. The view
// link shows the whole name, or with `lastPartOnly` what follows its last
// '/' (cut after the name is made UTF-8, which keeps every '/' where it was,
// so a part is read as its whole name is).
void WriteRow(OutputBuffer& out, RowFrame& frame, const EntryRecord& entry, bool lastPartOnly = false);

// The folder view's page (a page of today, beside the classic markup the
// listing keeps): the start, from the head line through the <body> tag,
// with `escapedTitle` as its title and the styles of the folder view.
void AppendModernPageStart(OutputBuffer& out, std::string_view head, std::string_view escapedTitle);

// A number with its thousands grouped by commas: 13,500.
void AppendGrouped(OutputBuffer& out, std::uint64_t value);

// A size as people read it, in decimal units (B, kB, MB, GB, TB, PB, EB):
// "512 B", "1.4 MB", "12.3 GB", "123 kB" (one decimal below 100).
std::string ReadableSize(std::uint64_t bytes);

// A size cell's title and text, written after its "<td" and its class:
// ` title="1,234,567 bytes">1.2 MB` (the exact count, then the readable size).
void AppendSizeCell(OutputBuffer& out, std::uint64_t bytes);
// The same cell written at `to`, which has room for kSizeCellMost bytes;
// returns its end.
inline constexpr std::size_t kSizeCellMost = 64;
char* WriteSizeCell(char* to, std::uint64_t bytes);

// Whether the MS-DOS date and time's fields hold a real date and time.
bool IsRealDosDateTime(std::uint32_t dosDateTime);
// Its fields as "2024-03-05T14:22:08", `between` standing for the "T".
void AppendDosDateTime(OutputBuffer& out, std::uint32_t dosDateTime, char between);

// The MS-DOS date and time as ISO 8601 in a <time> element
// ("2024-03-05 14:22:08", its datetime "2024-03-05T14:22:08"), or the
// fields as stored in the same shape without <time> when they hold no real
// date (month 0, 30 February, a second of 60).
void AppendIsoDateCell(OutputBuffer& out, std::uint32_t dosDateTime);
// The same cell written at `to`, which has room for kIsoDateCellMost
// bytes; returns its end.
inline constexpr std::size_t kIsoDateCellMost = 64;
char* WriteIsoDateCell(char* to, std::uint32_t dosDateTime);
