// The three answers to an opened archive. Each writes the complete response
// and closes the archive exactly once (it owns the handle it is given).
#pragma once

#include "archive.hpp"
#include "request/dispatch.hpp"
#include "request/request_info.hpp"

void SendListing(ArchiveHandle archive, const RequestInfo& info);
void SendEntry(ArchiveHandle archive, const RequestInfo& info, RequestMode mode);
void SendWholeArchive(ArchiveHandle archive, const RequestInfo& info);
