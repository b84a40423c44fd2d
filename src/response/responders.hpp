// The three answers to an opened archive. Each writes the complete response
// and closes the archive exactly once (it owns the handle it is given).
#pragma once

#include "archive.hpp"
#include "request/request_info.hpp"

void SendListing(Archive archive, const RequestInfo& info);
void SendEntry(Archive archive, const RequestInfo& info, RequestMode mode);
void SendWholeArchive(Archive archive, const RequestInfo& info);
