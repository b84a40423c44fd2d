// The three answers to an opened archive. Each writes the complete response
// and closes the archive exactly once: it owns the archive it is given.
#pragma once

#include "archive/zip_archive.hpp"
#include "request/request_info.hpp"

void SendListing(ZipArchive archive, const RequestInfo& info);
void SendEntry(ZipArchive archive, const RequestInfo& info, RequestMode mode);
void SendWholeArchive(ZipArchive archive, const RequestInfo& info);
