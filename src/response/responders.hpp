// The answers to an opened archive. Each writes the complete response
// and closes the archive exactly once: it owns the archive it is given.
#pragma once

#include <cstdint>

#include "archive/zip_archive.hpp"
#include "request/request_info.hpp"

void SendListing(ZipArchive archive, const RequestInfo& info);
// A page of one folder's sub-folders and entries, from a "/FOLDER/" query,
// or in JSON from "json/FOLDER/". With no query the top folder stands in
// for the listing of an archive of more than `standsInAbove` entries, and
// the page says why; 0: it does not stand in.
void SendFolderView(ZipArchive archive, const RequestInfo& info, std::uint64_t standsInAbove = 0);
// Every entry in JSON, in the directory's order, from the "json" query.
void SendJsonListing(ZipArchive archive, const RequestInfo& info);
// The entries beneath a folder, from a "zip/FOLDER/" query, as one zip
// archive of their compressed bytes as they lie; refused whole when one of
// them cannot be copied faithfully.
void SendFolderZip(ZipArchive archive, const RequestInfo& info);
void SendEntry(ZipArchive archive, const RequestInfo& info, RequestMode mode);
void SendWholeArchive(ZipArchive archive, const RequestInfo& info);
