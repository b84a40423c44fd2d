// The listings for scripts, in JSON (RFC 8259): every entry in the
// directory's order ("json"), or a folder's page ("json/FOLDER/"), written
// as the directory is walked, so memory does not grow with the entries.
// The objects both write are made here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "pages/output_buffer.hpp"
#include "request/request_info.hpp"

// Writes objects separated by commas, each with the archive's links.
class JsonObjects {
public:
    JsonObjects(OutputBuffer& out, const RequestInfo& info);

    // An entry: its name as UTF-8 ("nameBytes" in hex besides, when the
    // stored name is not UTF-8), whether it is a directory entry, whether
    // it is encrypted, both sizes, method, CRC-32, its MS-DOS time in ISO
    // 8601 (null when the fields hold no date), and its view, save and
    // folder links (the folder it is in).
    void Entry(const EntryRecord& entry);

    // A sub-folder of a folder page: its path (ending in '/'), shown as the
    // first entry beneath it (`sample`) shows it, the number and size of the
    // files beneath it, and its page, JSON page and zip links.
    void Folder(std::string_view path, std::string_view sample, std::uint16_t sampleFlags, std::uint64_t files,
                std::uint64_t bytes);

    // Begins a new array: the next object gets no comma before it.
    void StartArray() { first_ = true; }

    // The archive's link, that each query follows.
    const std::string& archiveHref() const { return archive_; }

private:
    void Separate();
    void Link(std::string_view key, std::string_view query);

    OutputBuffer& out_;
    std::string archive_;
    std::string scratch_;
    bool first_ = true;
};

// Appends `text`, which is UTF-8, as a JSON string, quotes included.
void AppendJsonString(OutputBuffer& out, std::string_view text);

// The archive's title as a JSON member: "archive":"NAME",
void AppendJsonArchive(OutputBuffer& out, const RequestInfo& info);

// A folder's path as UTF-8, from an entry inside it whose name shows it:
// the stored path's bytes as the entry's name reads them.
std::string ShownFolderPath(std::string_view folderPath, std::string_view sampleName, std::uint16_t sampleFlags);
