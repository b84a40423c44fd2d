// The order every responder keeps: a 304 known from the archive's identity
// and the request alone, before anything of the archive is read (only the
// answer's own tags count then, as "*" and a date would hold for what is
// not there, and for a file that is no archive); a 304 once the answer is
// known to exist, then HEAD, whose lines go out without a body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/zip_archive.hpp"
#include "http/answer_head.hpp"
#include "request/request_info.hpp"

// Each answer's validators, from the identity of the archive it is made of
// and the request: the properties that shape its bytes, and nothing read
// from the archive, so that they are known before it is read.
// A page (the listing, a folder view, either in JSON): the title from the
// archive's path, the links from the scheme and address, and the query.
Validators PageValidators(const FileIdentity& archive, const RequestInfo& info);
// The archive file itself.
Validators WholeArchiveValidators(const FileIdentity& archive);
// A folder as one zip ("zip/FOLDER/"): the top's is named after the archive's path.
Validators FolderZipValidators(const FileIdentity& archive, const RequestInfo& info);
// An entry, viewed or saved, in one coding: the name as the query holds it
// and, for a view, the site's settings.
Validators EntryValidators(const FileIdentity& archive, const RequestInfo& info, ContentCoding coding);
// Whether an entry may be answered in its gzip form: a range never is.
bool EntryGzipWanted(const HttpFields& http);

// Writes the 304 for a client that holds one of the tags this request's
// answer could carry for this identity of the archive; true when it did,
// and nothing more is to be written. Called with the archive opened and
// its identity taken, before anything of it is read.
bool SentNotModifiedUnread(const RequestInfo& info, const FileIdentity& archive);

// Writes the 304 when the client's copy with these validators is current;
// true when it did, and nothing more is to be written. `answerExists`
// false: the answer is not yet known to be there.
bool SentNotModified(const HttpFields& http, const Validators& validators, std::string_view varyLines = {},
                     bool answerExists = true);

// The page's header lines for this request, or absent when nothing more is
// to be written: the 304 for a client whose copy is current, or the lines
// alone for HEAD, are then written already. Called once the page is known
// to exist: for the listing as soon as the archive is open, for a folder's
// page once the walk has found the folder.
std::optional<std::string> PageHeadToSend(const ZipArchive& archive, const RequestInfo& info,
                                          PageType type = PageType::Html);
