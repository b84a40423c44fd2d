#include "origin/origin.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/index_cache.hpp"
#include "http/http_date.hpp"
#include "origin/origin_url.hpp"
#include "platform/input_file.hpp"
#include "text/ascii.hpp"

namespace {

// The end records lie in the last 65,535 + 22 bytes: the record and the
// longest comment after it.
// The zip64 end record (56 bytes) and its locator (20) stand before it.
constexpr std::uint64_t kEndStretch = 22 + 0xffff + 20 + 56;
// An origin that answers 200 to a range sends the whole object: it is read
// (and kept) only up to this size.
constexpr std::uint64_t kWholeAtMost = std::uint64_t{8} << 20;
// A directory up to this size is fetched in one request when the archive
// is opened; a larger one is read by the walk as it goes.
constexpr std::uint64_t kPrefetchAtMost = std::uint64_t{64} << 20;
// A read a little ahead of the open request's position takes the bytes
// between from it rather than asking again.
constexpr std::uint64_t kSkipAtMost = std::uint64_t{256} << 10;
// At most this much of an answer waits in memory for the reader; beyond it
// the transfer pauses (and the origin's sending with it).
constexpr std::size_t kBuffered = std::size_t{256} << 10;
// The last bytes a stream handed out are kept this far back: two readers
// of one entry (the gzip form's and the view's first piece) take turns
// within it, and a range read just behind the stream's position is no new
// request.
constexpr std::size_t kRecent = std::size_t{1} << 20;

// libcurl is loaded when an archive is first read from an origin, not when
// the program starts: every other request would pay for mapping and
// relocating it and its TLS library (a few hundred microseconds and some
// 2 MiB of memory a CGI request).
struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_version_info) version_info;
};

const CurlApi* api = nullptr;

// Loads libcurl once; false (and why) when it cannot be had.
bool LoadCurl(std::string& why) {
    static CurlApi loaded;
    static bool tried = false;
    if (tried) {
        if (api == nullptr) why = "libcurl (libcurl.so.4) cannot be loaded";
        return api != nullptr;
    }
    tried = true;
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* error = dlerror();
        why = std::string("libcurl cannot be loaded: ") + (error != nullptr ? error : "libcurl.so.4");
        return false;
    }
    bool all = true;
    const auto take = [&](auto& function, const char* name) {
        void* symbol = dlsym(library, name);
        all = all && symbol != nullptr;
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(symbol);
    };
    take(loaded.global_init, "curl_global_init");
    take(loaded.easy_init, "curl_easy_init");
    take(loaded.easy_setopt, "curl_easy_setopt");
    take(loaded.easy_pause, "curl_easy_pause");
    take(loaded.easy_strerror, "curl_easy_strerror");
    take(loaded.easy_cleanup, "curl_easy_cleanup");
    take(loaded.easy_getinfo, "curl_easy_getinfo");
    take(loaded.multi_setopt, "curl_multi_setopt");
    take(loaded.multi_socket_action, "curl_multi_socket_action");
    take(loaded.multi_init, "curl_multi_init");
    take(loaded.multi_add_handle, "curl_multi_add_handle");
    take(loaded.multi_remove_handle, "curl_multi_remove_handle");
    take(loaded.multi_perform, "curl_multi_perform");
    take(loaded.multi_poll, "curl_multi_poll");
    take(loaded.multi_info_read, "curl_multi_info_read");
    take(loaded.multi_cleanup, "curl_multi_cleanup");
    take(loaded.slist_append, "curl_slist_append");
    take(loaded.slist_free_all, "curl_slist_free_all");
    take(loaded.version_info, "curl_version_info");
    if (!all) {
        why = "libcurl.so.4 lacks a function this program calls (7.66 or later is needed)";
        return false;
    }
    api = &loaded;
    return true;
}

std::uint64_t NowMilliseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

std::optional<std::uint64_t> Number(std::string_view text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

// "bytes FIRST-LAST/TOTAL"; "*" for the total is not taken.
std::optional<ContentRange> ParseContentRange(std::string_view text) {
    if (!text.starts_with("bytes ")) return std::nullopt;
    text.remove_prefix(6);
    const std::size_t dash = text.find('-'), slash = text.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = Number(text.substr(0, dash)), last = Number(text.substr(dash + 1, slash - dash - 1)),
               total = Number(text.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

// FNV-1a, as the validators are made.
std::uint64_t Hash(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// The resident mode's transfers (origin_events): one multi handle for all
// of a worker's answers, so that its connections to the origin are kept
// from request to request; its sockets in an epoll descriptor of their own.
struct Events {
    origin_events::Settings settings;
    CURLM* multi = nullptr;
    int epoll = -1;
    std::optional<std::uint64_t> timerAt;  // NowMilliseconds() when libcurl wants its timer
    origin_events::Waiter waiter = nullptr;
    std::string scheme, host;
    long port = 0;
    // "HOST:PORT:ADDRESS,...": the origin's host looked up before the
    // confinement, for every handle (no lookup can be made inside it).
    std::string resolved;
    curl_slist* resolve = nullptr;
    // Read before the confinement: the certificates (the default bundle
    // and ZIPCGI_ORIGIN_CA_FILE) and the keys file, by path.
    std::unordered_map<std::string, std::string> files;
};
Events* events = nullptr;

// What a worker knows of an object it opened: enough to read it again
// without asking, until the interval has passed since the origin last
// confirmed it. Only objects with a strong ETag, which every later request
// is conditional on.
struct Described {
    std::uint64_t size = 0;
    std::string entityTag, lastModified;
    std::int64_t lastModifiedSeconds = 0;
    std::uint64_t confirmedAt = 0;  // NowMilliseconds()
};
// By URL; at most this many, and this many bytes (a URL may be as long as
// the server's request line: 8 KiB in nginx), then all are forgotten at
// once: each costs one more request to describe again.
constexpr std::size_t kMostDescribed = 10000;
constexpr std::size_t kMostDescribedBytes = std::size_t{4} << 20;
using DescribedTable = std::unordered_map<std::string, Described>;
DescribedTable& DescribedObjects() {
    static DescribedTable objects;
    return objects;
}
std::size_t describedBytes = 0;  // CostOf over the table
std::size_t CostOf(const std::string& url, const Described& object) {
    // The node, its strings' allocations and the bucket, roughly.
    constexpr std::size_t kOverhead = 192;
    return url.size() + object.entityTag.size() + object.lastModified.size() + kOverhead;
}
void EraseDescribed(DescribedTable::iterator known) {
    describedBytes -= CostOf(known->first, known->second);
    DescribedObjects().erase(known);
}

// The kept directory index's key for one version of an object: its URL
// and tag stand for the file's place.
FileIdentity KeptIdentityOf(const std::string& url, const std::string& entityTag, std::uint64_t size,
                            std::int64_t lastModifiedSeconds) {
    return FileIdentity{0x6f726967696eULL, Hash(url + '\n' + entityTag), size, lastModifiedSeconds, 0,
                        lastModifiedSeconds, 0};
}

}  // namespace

// One libcurl handle, its connection kept from request to request, driven
// by a multi handle so that an answer is taken as the reader wants it: the
// transfer pauses while its buffer is full. In the resident mode the multi
// handle is the worker's, driven by its event loop.
struct OriginObject::State {
    std::string url;
    OriginSettings settings;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* fields = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    std::string certificates;  // PEM, for an https origin
    std::string signing, accessKey, secretKey;  // ZIPCGI_ORIGIN_AUTH

    // The object as the first answer described it.
    std::uint64_t size = 0;
    std::string entityTag;       // as sent, quotes included; empty without one
    std::string lastModified;    // as sent; empty without one
    std::int64_t lastModifiedSeconds = 0;
    std::uint64_t unvalidated = 0;  // a value of its own when the origin sent neither

    // Stretches read whole and kept: the end, the directory.
    struct Kept {
        std::uint64_t start;
        std::string bytes;
    };
    std::vector<Kept> kept;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // [first, end)
    // Until the directory is known: what the end record's checks read
    // beyond the end's stretch (the directory's first record, a zip64 end
    // record) is fetched up to the next kept stretch and kept, so that the
    // directory that follows is read once.
    bool opening = true;

    OriginFailure failure = OriginFailure::None;
    std::string reason;

    // The resident mode: described from what the worker kept; the origin
    // last confirmed the object then; a revalidation's tag.
    bool described = false;
    std::uint64_t confirmedAt = 0;
    std::string ifNoneMatch;
    // Moves each time the transfer does: what a waiting answer watches.
    std::uint64_t progress = 0;

    // The transfer under way.
    bool active = false;     // added to the multi handle
    bool finished = false;   // and done, `result` says how
    CURLcode result = CURLE_OK;
    bool paused = false;
    bool headersDone = false;
    long status = 0;
    std::string contentRange, tag, modified, contentLength;
    std::string buffer;
    std::size_t consumed = 0;
    std::uint64_t lastProgress = 0;
    // The stream: the position of its next byte and the end it asked for.
    bool streaming = false;
    std::uint64_t position = 0, end = 0;
    std::string recent;  // the bytes before `position`, from recentStart
    std::uint64_t recentStart = 0;

    ~State() {
        if (api == nullptr) return;
        Stop();
        if (fields != nullptr) api->slist_free_all(fields);
        if (multi != nullptr && (events == nullptr || multi != events->multi)) api->multi_cleanup(multi);
        if (easy != nullptr) api->easy_cleanup(easy);
    }

    bool Fail(OriginFailure why, std::string text) {
        if (failure == OriginFailure::None) {
            failure = why;
            reason = std::move(text);
        }
        Stop();
        return false;
    }

    static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<State*>(user);
        const std::string_view line(data, size * count);
        state.lastProgress = NowMilliseconds();
        ++state.progress;
        if (line.starts_with("HTTP/")) {
            // A new answer (after a 100 Continue): its fields alone count.
            state.contentRange.clear();
            state.tag.clear();
            state.modified.clear();
            state.contentLength.clear();
            const std::size_t space = line.find(' ');
            state.status = space == std::string_view::npos
                               ? 0
                               : static_cast<long>(Number(line.substr(space + 1, 3)).value_or(0));
        } else if (Trim(line).empty()) {
            if (state.status >= 200) state.headersDone = true;
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            const std::string_view name = line.substr(0, colon), value = Trim(line.substr(colon + 1));
            // No exception may cross libcurl: out of memory fails the transfer.
            try {
                if (EqualsIgnoringAsciiCase(name, "content-range")) state.contentRange = value;
                else if (EqualsIgnoringAsciiCase(name, "etag")) state.tag = value;
                else if (EqualsIgnoringAsciiCase(name, "last-modified")) state.modified = value;
                else if (EqualsIgnoringAsciiCase(name, "content-length")) state.contentLength = value;
            } catch (const std::bad_alloc&) {
                return 0;
            }
        }
        return size * count;
    }

    static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto& state = *static_cast<State*>(user);
        const std::size_t length = size * count;
        state.headersDone = true;
        // An error page's body is not wanted.
        if (state.status != 200 && state.status != 206) return length;
        const std::size_t waiting = state.buffer.size() - state.consumed;
        if (waiting > 0 && waiting + length > kBuffered) {
            state.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        state.lastProgress = NowMilliseconds();
        ++state.progress;
        if (state.consumed > 0) {
            state.buffer.erase(0, state.consumed);
            state.consumed = 0;
        }
        try {
            state.buffer.append(data, length);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return length;
    }

    bool Setup() {
        std::string why;
        if (!LoadCurl(why)) return Fail(OriginFailure::Unreachable, why);
        if (events == nullptr && api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
        easy = api->easy_init();
        multi = events != nullptr ? events->multi : api->multi_init();
        if (easy == nullptr || multi == nullptr) return false;
        if (events != nullptr) {
            api->easy_setopt(easy, CURLOPT_PRIVATE, this);
            if (events->resolve != nullptr) api->easy_setopt(easy, CURLOPT_RESOLVE, events->resolve);
        }
        api->easy_setopt(easy, CURLOPT_URL, url.c_str());
        api->easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
        api->easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Only the origin: no redirect is followed, no proxy the
        // environment names is used (a CGI's environment holds what the
        // client sent), no other scheme.
        api->easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        api->easy_setopt(easy, CURLOPT_PROXY, "");
        if (api->easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) return false;
        api->easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        api->easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (url.size() >= 8 && EqualsIgnoringAsciiCase(std::string_view(url).substr(0, 8), "https://") &&
            !ReadCertificates()) {
            return false;
        }
        if (!settings.authentication.empty() && !Authenticate()) return false;
        api->easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connectMilliseconds));
        // Names are looked up once, before the confinement; later
        // connections reuse the answer.
        api->easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, -1L);
        api->easy_setopt(easy, CURLOPT_USERAGENT, "zipcgi");
        api->easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader);
        api->easy_setopt(easy, CURLOPT_HEADERDATA, this);
        api->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::OnBody);
        api->easy_setopt(easy, CURLOPT_WRITEDATA, this);
        return true;
    }

    // ZIPCGI_ORIGIN_AUTH: "aws-sigv4:REGION:SERVICE", the keys from a file
    // only this user may read. No key is ever written anywhere.
    bool Authenticate() {
        constexpr std::string_view kSigV4 = "aws-sigv4:";
        const std::string_view scheme = settings.authentication;
        const std::string_view scope = scheme.starts_with(kSigV4) ? scheme.substr(kSigV4.size()) : std::string_view();
        const std::size_t colon = scope.find(':');
        const auto plain = [](std::string_view part) {
            return !part.empty() && part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") == std::string_view::npos;
        };
        if (colon == std::string_view::npos || !plain(scope.substr(0, colon)) || !plain(scope.substr(colon + 1))) {
            return Fail(OriginFailure::Unreachable, "ZIPCGI_ORIGIN_AUTH is not aws-sigv4:REGION:SERVICE");
        }
        if (settings.keysFile.empty() && events != nullptr) settings.keysFile = events->settings.keysFile;
        if (settings.keysFile.empty()) return Fail(OriginFailure::Unreachable, "ZIPCGI_ORIGIN_AUTH without ZIPCGI_ORIGIN_KEYS_FILE");
        if (events != nullptr) {
            // A worker reads no file outside its roots: the keys it read
            // when it started (checked then as below).
            const auto read = events->files.find(settings.keysFile);
            if (read == events->files.end()) {
                return Fail(OriginFailure::Unreachable, "the keys file was not read when the worker started "
                                                        "(ZIPCGI_ORIGIN_KEYS_FILE of the process, not of the request): " +
                                                            settings.keysFile);
            }
            return Sign(scope, read->second);
        }
        std::FILE* file = std::fopen(settings.keysFile.c_str(), "rb");
        if (file == nullptr) return Fail(OriginFailure::Unreachable, "the keys file cannot be read: " + settings.keysFile);
        struct stat mode {};
        const bool private_ = fstat(fileno(file), &mode) == 0 && (mode.st_mode & 077) == 0;
        char line[1024] = {};
        const bool read = std::fgets(line, sizeof line, file) != nullptr;
        std::fclose(file);
        if (!private_) {
            return Fail(OriginFailure::Unreachable, "the keys file may be read by others than its owner (chmod 600): " +
                                                        settings.keysFile);
        }
        const bool signs = Sign(scope, read ? std::string_view(line) : std::string_view());
        std::memset(line, 0, sizeof line);
        return signs;
    }

    bool Sign(std::string_view scope, std::string_view line) {
        std::string_view keys = Trim(line);
        const std::size_t split = keys.find(':');
        if (split == std::string_view::npos || split == 0 || split + 1 == keys.size()) {
            return Fail(OriginFailure::Unreachable, "the keys file holds no line ACCESS_KEY_ID:SECRET_ACCESS_KEY: " +
                                                        settings.keysFile);
        }
        accessKey = keys.substr(0, split);
        secretKey = keys.substr(split + 1);
        signing = "aws:amz:" + std::string(scope);
        if (api->easy_setopt(easy, CURLOPT_AWS_SIGV4, signing.c_str()) != CURLE_OK) {
            return Fail(OriginFailure::Unreachable, "libcurl signs no AWS requests (7.75 or later is needed)");
        }
        api->easy_setopt(easy, CURLOPT_USERNAME, accessKey.c_str());
        api->easy_setopt(easy, CURLOPT_PASSWORD, secretKey.c_str());
        return true;
    }

    // The certificates, read now and handed over as bytes: a connection
    // made once the program is confined can open no file, and libcurl
    // would read them again for it.
    bool ReadCertificates() {
        std::string path = settings.certificateFile;
        // A worker's request that names none takes the process's.
        if (path.empty() && events != nullptr) path = events->settings.certificateFile;
        if (path.empty()) {
            const curl_version_info_data* version = api->version_info(CURLVERSION_NOW);
            if (version != nullptr && version->age >= CURLVERSION_SEVENTH && version->cainfo != nullptr) {
                path = version->cainfo;
            }
        }
        if (path.empty()) return true;  // libcurl's own default, then
        bool failed = false;
        if (events != nullptr) {
            // A worker opens no file outside its roots: the certificates
            // it read when it started.
            const auto read = events->files.find(path);
            if (read == events->files.end()) {
                return Fail(OriginFailure::Unreachable, "the certificates were not read when the worker started "
                                                        "(ZIPCGI_ORIGIN_CA_FILE of the process, not of the request): " +
                                                            path);
            }
            certificates = read->second;
        } else {
            std::FILE* file = std::fopen(path.c_str(), "rb");
            if (file == nullptr) return Fail(OriginFailure::Unreachable, "the certificates cannot be read: " + path);
            char piece[16384];
            for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;) certificates.append(piece, got);
            failed = std::ferror(file) != 0;
            std::fclose(file);
        }
        if (failed || certificates.empty()) return Fail(OriginFailure::Unreachable, "the certificates cannot be read: " + path);
        curl_blob blob{certificates.data(), certificates.size(), CURL_BLOB_NOCOPY};
        if (api->easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob) != CURLE_OK) {
            return Fail(OriginFailure::Unreachable, "libcurl takes no certificates as bytes (7.77 or later is needed)");
        }
        api->easy_setopt(easy, CURLOPT_CAINFO, nullptr);
        api->easy_setopt(easy, CURLOPT_CAPATH, nullptr);
        return true;
    }

    void Stop() {
        if (active) api->multi_remove_handle(multi, easy);
        active = finished = paused = headersDone = streaming = false;
        buffer.clear();
        consumed = 0;
    }

    // Starts a GET of `range` ("bytes=..."), conditional on the object the
    // first answer described once there was one; `bounded`: the whole
    // transfer within the wait limit, as a request before the answer is.
    bool Start(const std::string& range, bool bounded) {
        Stop();
        if (fields != nullptr) api->slist_free_all(fields);
        fields = api->slist_append(nullptr, ("Range: " + range).c_str());
        if (fields != nullptr && !ifNoneMatch.empty()) {
            fields = api->slist_append(fields, ("If-None-Match: " + ifNoneMatch).c_str());
        } else if (fields != nullptr && !entityTag.empty()) {
            fields = api->slist_append(fields, ("If-Match: " + entityTag).c_str());
        } else if (fields != nullptr && !lastModified.empty()) {
            fields = api->slist_append(fields, ("If-Unmodified-Since: " + lastModified).c_str());
        }
        if (fields == nullptr) return Fail(OriginFailure::Unreachable, "no memory for a request");
        api->easy_setopt(easy, CURLOPT_HTTPHEADER, fields);
        api->easy_setopt(easy, CURLOPT_TIMEOUT_MS, bounded ? static_cast<long>(settings.waitMilliseconds) : 0L);
        status = 0;
        contentRange.clear();
        tag.clear();
        modified.clear();
        contentLength.clear();
        error[0] = '\0';
        if (api->multi_add_handle(multi, easy) != CURLM_OK) return Fail(OriginFailure::Unreachable, "cannot start a request");
        active = true;
        return true;
    }

    // Drives the transfer until `done()` holds or the transfer ends; false
    // when the origin sent nothing for the wait limit.
    template <typename Done>
    bool Drive(Done done) {
        lastProgress = NowMilliseconds();
        if (events != nullptr) {
            // The worker's loop moves the transfer; this answer waits on
            // its fiber meanwhile.
            while (true) {
                if (paused && buffer.size() == consumed) {
                    paused = false;
                    api->easy_pause(easy, CURLPAUSE_CONT);
                    origin_events::OnTimer();
                }
                if (done() || finished) return true;
                if (NowMilliseconds() - lastProgress >= settings.waitMilliseconds) return false;
                if (events->waiter == nullptr || !events->waiter(&progress)) {
                    Fail(OriginFailure::Unreachable, "the request was stopped while it waited for the origin");
                    return false;
                }
            }
        }
        while (true) {
            if (paused && buffer.size() == consumed) {
                paused = false;
                api->easy_pause(easy, CURLPAUSE_CONT);
            }
            int running = 0;
            api->multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = api->multi_info_read(multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    finished = true;
                    result = message->data.result;
                }
            }
            if (done() || finished) return true;
            const std::uint64_t now = NowMilliseconds();
            if (now - lastProgress >= settings.waitMilliseconds) return false;
            const auto wait = static_cast<int>(std::min<std::uint64_t>(settings.waitMilliseconds - (now - lastProgress), 500));
            api->multi_poll(multi, nullptr, 0, wait, nullptr);
        }
    }

    // Why the transfer failed, as a failure and a reason.
    bool TransferFailed() {
        if (result == CURLE_OPERATION_TIMEDOUT) {
            return Fail(OriginFailure::TimedOut, std::string("the origin did not answer in time: ") + error);
        }
        return Fail(OriginFailure::Unreachable,
                    std::string("the origin cannot be read: ") + (error[0] != '\0' ? error : api->easy_strerror(result)));
    }

    // Waits for the answer's header lines and judges them; false on failure.
    bool AwaitHead() {
        if (!Drive([&] { return headersDone; })) {
            return Fail(OriginFailure::TimedOut, "the origin sent nothing for the wait limit");
        }
        if (!headersDone) return TransferFailed();
        if (status == 404 || status == 410 || status == 403) {
            return Fail(OriginFailure::NotFound, "the origin answered " + std::to_string(status));
        }
        if (status == 412) return Fail(OriginFailure::Changed, "the object changed at the origin (412)");
        return true;
    }

    // Whether the answer is the object the first one described.
    bool SameObject() {
        if (!entityTag.empty() && !tag.empty() && tag != entityTag) {
            return Fail(OriginFailure::Changed, "the object changed at the origin (another ETag)");
        }
        if (entityTag.empty() && !lastModified.empty() && !modified.empty() && modified != lastModified) {
            return Fail(OriginFailure::Changed, "the object changed at the origin (another Last-Modified)");
        }
        return true;
    }

    // Takes every byte of the transfer under way into `out`, up to `most`.
    bool TakeAll(std::string& out, std::uint64_t most) {
        while (true) {
            if (consumed < buffer.size()) {
                if (buffer.size() - consumed > most - std::min<std::uint64_t>(most, out.size())) {
                    return Fail(OriginFailure::Unreachable, "the origin sent more than was asked for");
                }
                out.append(buffer, consumed);
                consumed = buffer.size();
            }
            if (finished) break;
            if (!Drive([&] { return consumed < buffer.size(); })) {
                return Fail(OriginFailure::TimedOut, "the origin sent nothing for the wait limit");
            }
        }
        if (result != CURLE_OK) return TransferFailed();
        Stop();
        return true;
    }

    void Describe() {
        entityTag = tag;
        lastModified = modified;
        // A weak tag is no ground for If-Match (strong comparison only).
        if (entityTag.starts_with("W/")) entityTag.clear();
        if (const auto seconds = ParseHttpDate(lastModified)) lastModifiedSeconds = *seconds;
        if (entityTag.empty() && lastModified.empty()) {
            unvalidated = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
            lastModifiedSeconds = static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                                std::chrono::system_clock::now().time_since_epoch())
                                                                .count());
        }
    }

    // An answer of 200 to a range: the whole object, kept when small.
    bool TakeWhole() {
        const auto length = Number(contentLength);
        if (!length || *length > kWholeAtMost) {
            return Fail(OriginFailure::NoRanges,
                        "the origin answers a range with the whole object, larger than " +
                            std::to_string(kWholeAtMost >> 20) + " MiB or of unknown length");
        }
        Describe();
        Kept whole{0, {}};
        if (!TakeAll(whole.bytes, *length)) return false;
        if (whole.bytes.size() != *length) return Fail(OriginFailure::Unreachable, "the origin's answer ended early");
        size = *length;
        kept.push_back(std::move(whole));
        return true;
    }

    bool Open() {
        if (!Setup() && failure == OriginFailure::None) {
            return Fail(OriginFailure::Unreachable, "libcurl cannot be started (7.85 or later is needed)");
        }
        if (failure != OriginFailure::None) return false;
        auto& objects = DescribedObjects();
        // A copy: the wait below lets the worker's other answers run, which
        // may drop or replace what is kept for this URL meanwhile.
        std::optional<Described> asked;
        if (const auto known = events != nullptr ? objects.find(url) : objects.end(); known != objects.end()) {
            if (NowMilliseconds() - known->second.confirmedAt < events->settings.revalidateMilliseconds) {
                Adopt(known->second);
                return true;
            }
            // Asked again: the end's stretch, unless it is the same object.
            asked = known->second;
            ifNoneMatch = asked->entityTag;
        }
        if (!Start("bytes=-" + std::to_string(kEndStretch), true) || !AwaitHead()) return false;
        if (asked) {
            ifNoneMatch.clear();
            if (status == 304) {
                Stop();
                asked->confirmedAt = NowMilliseconds();
                Adopt(*asked);
                return true;
            }
            // Another object, or the origin ignores the condition: this
            // answer is a first one, and the old version is forgotten.
            ForgetKeptIndex(KeptIdentityOf(url, asked->entityTag, asked->size, asked->lastModifiedSeconds));
            if (const auto known = objects.find(url); known != objects.end() && known->second.entityTag == asked->entityTag) {
                EraseDescribed(known);
            }
        }
        confirmedAt = NowMilliseconds();
        if (status == 200) return TakeWhole();
        if (status == 416 || status == 501) {
            // No suffix ranges here: the size from a first byte's answer,
            // then the stretch by its offsets.
            if (!Start("bytes=0-0", true) || !AwaitHead()) return false;
            if (status == 200) return TakeWhole();
            if (status == 416 && contentRange == "bytes */0") {
                size = 0;
                Describe();
                Stop();
                return true;
            }
            if (status != 206) return Fail(OriginFailure::Unreachable, "the origin answered " + std::to_string(status));
            const auto range = ParseContentRange(contentRange);
            if (!range) return Fail(OriginFailure::Unreachable, "the origin's Content-Range cannot be read");
            Describe();
            Stop();
            size = range->total;
            const std::uint64_t first = size - std::min(size, kEndStretch);
            if (!Start("bytes=" + std::to_string(first) + "-" + std::to_string(size - 1), true) || !AwaitHead()) {
                return false;
            }
            if (status != 206) return Fail(OriginFailure::Unreachable, "the origin answered " + std::to_string(status));
            return KeepRange(first, size - first);
        }
        if (status != 206) {
            return Fail(OriginFailure::Unreachable, "the origin answered " + std::to_string(status));
        }
        const auto range = ParseContentRange(contentRange);
        if (!range) return Fail(OriginFailure::Unreachable, "the origin's Content-Range cannot be read");
        Describe();
        size = range->total;
        return KeepRange(range->first, range->last - range->first + 1);
    }

    void Adopt(const Described& object) {
        size = object.size;
        entityTag = object.entityTag;
        lastModified = object.lastModified;
        lastModifiedSeconds = object.lastModifiedSeconds;
        confirmedAt = object.confirmedAt;
        described = true;
    }

    // The answer under way, a 206 of [first, first + length), kept.
    bool KeepRange(std::uint64_t first, std::uint64_t length) {
        if (!SameObject()) return false;
        const auto range = ParseContentRange(contentRange);
        if (!range || range->first != first || range->last - range->first + 1 != length || range->total != size) {
            return Fail(OriginFailure::Changed, "the origin's Content-Range is not the range asked for");
        }
        Kept stretch{first, {}};
        if (!TakeAll(stretch.bytes, length)) return false;
        if (stretch.bytes.size() != length) return Fail(OriginFailure::Unreachable, "the origin's answer ended early");
        kept.push_back(std::move(stretch));
        return true;
    }

    // [offset, offset + length) in one request, kept.
    bool Fetch(std::uint64_t offset, std::uint64_t length) {
        if (!Start("bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1), true) ||
            !AwaitHead()) {
            return false;
        }
        if (status != 206) return Fail(OriginFailure::Unreachable, "the origin answered " + std::to_string(status) + " to a range");
        return KeepRange(offset, length);
    }

    const Kept* KeptAt(std::uint64_t offset) const {
        for (const Kept& stretch : kept) {
            if (offset >= stretch.start && offset - stretch.start < stretch.bytes.size()) return &stretch;
        }
        return nullptr;
    }

    // Where the next kept stretch after `offset` begins, or the end.
    std::uint64_t NextKept(std::uint64_t offset) const {
        std::uint64_t next = size;
        for (const Kept& stretch : kept) {
            if (stretch.start > offset) next = std::min(next, stretch.start);
        }
        return next;
    }

    bool StartStream(std::uint64_t at) {
        std::uint64_t last = NextKept(at);
        if (expected && at >= expected->first && at < expected->second) last = std::min(last, expected->second);
        if (!Start("bytes=" + std::to_string(at) + "-" + std::to_string(last - 1), false) || !AwaitHead()) return false;
        if (status != 206) {
            return Fail(OriginFailure::Unreachable, "the origin answered " + std::to_string(status) + " to a range");
        }
        if (!SameObject()) return false;
        const auto range = ParseContentRange(contentRange);
        if (!range || range->first != at || range->last >= last || range->total != size) {
            return Fail(OriginFailure::Changed, "the origin's Content-Range is not the range asked for");
        }
        streaming = true;
        position = at;
        end = range->last + 1;
        confirmedAt = NowMilliseconds();  // the object is still the one described
        return true;
    }

    // Up to `most` next bytes of the stream into `out` (or dropped when
    // `out` is null); 0 once it fails.
    std::size_t Pull(char* out, std::size_t most) {
        if (consumed == buffer.size() && !finished) {
            if (!Drive([&] { return consumed < buffer.size(); })) {
                Fail(OriginFailure::TimedOut, "the origin sent nothing for the wait limit");
                return 0;
            }
        }
        if (consumed == buffer.size()) {
            if (result != CURLE_OK) {
                TransferFailed();
            } else {
                Fail(OriginFailure::Unreachable, "the origin's answer ended early");
            }
            return 0;
        }
        const std::size_t count = std::min(most, buffer.size() - consumed);
        if (out != nullptr) std::memcpy(out, buffer.data() + consumed, count);
        if (recentStart + recent.size() != position) {
            recent.clear();
            recentStart = position;
        }
        recent.append(buffer, consumed, count);
        if (recent.size() > 2 * kRecent) {
            const std::size_t drop = recent.size() - kRecent;
            recent.erase(0, drop);
            recentStart += drop;
        }
        consumed += count;
        position += count;
        if (position == end) {
            // Its last byte: the connection stays for the next request once
            // the transfer has seen the answer's end.
            Drive([] { return false; });
            Stop();
        }
        return count;
    }

    std::size_t ReadAt(std::uint64_t offset, std::span<char> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const std::uint64_t at = offset + done;
            if (at < offset || at >= size) break;
            if (const Kept* stretch = KeptAt(at)) {
                const auto from = static_cast<std::size_t>(at - stretch->start);
                const std::size_t count = std::min(out.size() - done, stretch->bytes.size() - from);
                std::memcpy(out.data() + done, stretch->bytes.data() + from, count);
                done += count;
                continue;
            }
            if (at >= recentStart && at - recentStart < recent.size()) {
                const auto from = static_cast<std::size_t>(at - recentStart);
                const std::size_t count = std::min(out.size() - done, recent.size() - from);
                std::memcpy(out.data() + done, recent.data() + from, count);
                done += count;
                continue;
            }
            if (failure != OriginFailure::None) break;
            if (opening) {
                const std::uint64_t last = std::min(NextKept(at), at + kPrefetchAtMost);
                if (!Fetch(at, last - at)) break;
                continue;
            }
            if (!streaming || at < position || at >= end || at - position > kSkipAtMost) {
                if (!StartStream(at)) break;
            }
            while (position < at) {
                if (Pull(nullptr, static_cast<std::size_t>(std::min<std::uint64_t>(at - position, kBuffered))) == 0) {
                    return done;
                }
            }
            const std::size_t got =
                Pull(out.data() + done, static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, end - at)));
            if (got == 0) break;
            done += got;
        }
        return done;
    }
};

OriginObject::OriginObject(std::string url, const OriginSettings& settings) : state_(std::make_unique<State>()) {
    state_->url = std::move(url);
    state_->settings = settings;
}

OriginObject::~OriginObject() = default;

bool OriginObject::Open() { return state_->Open(); }

bool OriginObject::Prefetch(std::uint64_t offset, std::uint64_t size) {
    State& state = *state_;
    state.opening = false;
    if (state.failure != OriginFailure::None) return false;
    if (offset >= state.size || size == 0) return true;
    size = std::min(size, state.size - offset);
    // Only what is not kept yet: the directory up to the end's stretch.
    const std::uint64_t last = std::min(offset + size, state.NextKept(offset));
    if (state.KeptAt(offset) != nullptr || last <= offset || last - offset > kPrefetchAtMost) return true;
    return state.Fetch(offset, last - offset);
}

void OriginObject::Expect(std::uint64_t offset, std::uint64_t size) {
    state_->expected = std::pair(offset, offset + std::min(size, ~std::uint64_t{0} - offset));
}

std::size_t OriginObject::ReadAt(std::uint64_t offset, std::span<char> out) { return state_->ReadAt(offset, out); }

std::uint64_t OriginObject::size() const { return state_->size; }

// No device or inode: the tag's hash stands for the file's place, the
// size for its size, Last-Modified for its time. An origin that sends
// neither tag nor date gets a value of this request's own, so no client
// is told that its copy is current.
FileIdentity OriginObject::Identity() const {
    const State& state = *state_;
    return FileIdentity{0x6f726967696eULL /* "origin" */,
                        state.entityTag.empty() ? state.unvalidated : Hash(state.entityTag), state.size,
                        state.lastModifiedSeconds, 0};
}

OriginFailure OriginObject::failure() const { return state_->failure; }

const std::string& OriginObject::reason() const { return state_->reason; }

std::optional<FileIdentity> OriginObject::KeptIdentity() const {
    const State& state = *state_;
    if (events == nullptr || state.entityTag.empty() || state.failure != OriginFailure::None) return std::nullopt;
    return KeptIdentityOf(state.url, state.entityTag, state.size, state.lastModifiedSeconds);
}

bool OriginObject::AnswerAgain() const {
    return state_->described && state_->failure == OriginFailure::Changed;
}

bool OriginObject::described() const { return state_->described; }

void OriginObject::Remember() const {
    const State& state = *state_;
    if (events == nullptr || state.entityTag.empty() || state.failure != OriginFailure::None) return;
    auto& objects = DescribedObjects();
    Described object{state.size, state.entityTag, state.lastModified, state.lastModifiedSeconds, state.confirmedAt};
    const std::size_t cost = CostOf(state.url, object);
    if (const auto known = objects.find(state.url); known != objects.end()) EraseDescribed(known);
    if (objects.size() >= kMostDescribed || describedBytes + cost > kMostDescribedBytes) {
        objects.clear();
        describedBytes = 0;
    }
    objects.emplace(state.url, std::move(object));
    describedBytes += cost;
}

void OriginObject::Forget() const {
    const State& state = *state_;
    auto& objects = DescribedObjects();
    if (const auto known = objects.find(state.url); known != objects.end()) {
        const Described& old = known->second;
        ForgetKeptIndex(KeptIdentityOf(state.url, old.entityTag, old.size, old.lastModifiedSeconds));
        EraseDescribed(known);
    }
    if (!state.entityTag.empty()) {
        ForgetKeptIndex(KeptIdentityOf(state.url, state.entityTag, state.size, state.lastModifiedSeconds));
    }
}

void OriginObject::Opened() {
    // What is read from now on is an entry's or the archive's bytes, as
    // hinted, even when the directory came from a kept index (no Prefetch).
    state_->opening = false;
    Remember();
}

namespace origin_events {
namespace {

int OnSocket(CURL* /*easy*/, curl_socket_t socket, int what, void* /*user*/, void* /*socketData*/) {
    if (what == CURL_POLL_REMOVE) {
        epoll_ctl(events->epoll, EPOLL_CTL_DEL, socket, nullptr);
        return 0;
    }
    epoll_event event{};
    event.events = (what == CURL_POLL_IN || what == CURL_POLL_INOUT ? EPOLLIN : 0u) |
                   (what == CURL_POLL_OUT || what == CURL_POLL_INOUT ? EPOLLOUT : 0u);
    event.data.fd = socket;
    if (epoll_ctl(events->epoll, EPOLL_CTL_MOD, socket, &event) != 0 && errno == ENOENT) {
        epoll_ctl(events->epoll, EPOLL_CTL_ADD, socket, &event);
    }
    return 0;
}

int OnTimerSet(CURLM* /*multi*/, long milliseconds, void* /*user*/) {
    if (milliseconds < 0) {
        events->timerAt.reset();
    } else {
        events->timerAt = NowMilliseconds() + static_cast<std::uint64_t>(milliseconds);
    }
    return 0;
}

// The transfers that ended: their answers see it.
void TakeEnded() {
    int left = 0;
    while (CURLMsg* message = api->multi_info_read(events->multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        api->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        if (owner == nullptr) continue;
        auto* state = static_cast<OriginObject::State*>(owner);
        state->finished = true;
        state->result = message->data.result;
        ++state->progress;
    }
}

bool ReadWhole(const std::string& path, std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    char piece[16384];
    for (std::size_t got; (got = std::fread(piece, 1, sizeof piece, file)) > 0;) bytes.append(piece, got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return !failed;
}

}  // namespace

bool Start(const Settings& settings, std::string& why) {
    if (events != nullptr) return true;
    if (!LoadCurl(why)) return false;
    const std::optional<OriginPlace> place = OriginPlaceOf(settings.origin);
    if (!place) {
        why = "not an http:// or https:// URL";
        return false;
    }
    if (api->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        why = "libcurl cannot be started";
        return false;
    }
    auto started = std::make_unique<Events>();
    started->settings = settings;
    started->scheme = place->scheme;
    started->host = place->host;
    started->port = place->port;
    // The host looked up now: inside the confinement no name server can be
    // asked, nor /etc/hosts read. A literal address needs nothing.
    const std::string bare = !place->host.empty() && place->host.front() == '['
                                 ? place->host.substr(1, place->host.size() - 2)
                                 : place->host;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    if (getaddrinfo(bare.c_str(), nullptr, &hints, &found) == 0) {
        freeaddrinfo(found);
    } else {
        hints.ai_flags = AI_ADDRCONFIG;
        if (const int failed = getaddrinfo(bare.c_str(), nullptr, &hints, &found); failed != 0) {
            why = "the origin's host cannot be looked up: " + std::string(gai_strerror(failed));
            return false;
        }
        std::string addresses;
        for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(at->ai_addr, at->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
            const std::string address = at->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : text;
            if (addresses.find(address) != std::string::npos) continue;
            addresses += (addresses.empty() ? "" : ",") + address;
        }
        freeaddrinfo(found);
        started->resolved = bare + ":" + std::to_string(place->port) + ":" + addresses;
        started->resolve = api->slist_append(nullptr, started->resolved.c_str());
    }
    // The files a request may need, read now.
    std::vector<std::string> files;
    if (place->scheme == "https") {
        if (!settings.certificateFile.empty()) {
            files.push_back(settings.certificateFile);
        } else if (const curl_version_info_data* version = api->version_info(CURLVERSION_NOW);
                   version != nullptr && version->age >= CURLVERSION_SEVENTH && version->cainfo != nullptr) {
            files.emplace_back(version->cainfo);
        }
    }
    for (const std::string& path : files) {
        if (!ReadWhole(path, started->files[path])) {
            why = "the certificates cannot be read: " + path;
            return false;
        }
    }
    if (!settings.keysFile.empty()) {
        struct stat mode {};
        std::string keys;
        if (stat(settings.keysFile.c_str(), &mode) != 0 || (mode.st_mode & 077) != 0 ||
            !ReadWhole(settings.keysFile, keys)) {
            why = "the keys file cannot be read, or others than its owner may read it (chmod 600): " + settings.keysFile;
            return false;
        }
        started->files[settings.keysFile] = keys.substr(0, keys.find('\n'));
        std::fill(keys.begin(), keys.end(), '\0');
    }
    started->epoll = epoll_create1(EPOLL_CLOEXEC);
    started->multi = api->multi_init();
    if (started->epoll < 0 || started->multi == nullptr) {
        why = "no descriptor or multi handle for the transfers";
        if (started->epoll >= 0) close(started->epoll);
        return false;
    }
    api->multi_setopt(started->multi, CURLMOPT_SOCKETFUNCTION, &OnSocket);
    api->multi_setopt(started->multi, CURLMOPT_TIMERFUNCTION, &OnTimerSet);
    events = started.release();
    return true;
}

bool Started() { return events != nullptr; }

std::uint16_t Port() { return events != nullptr ? static_cast<std::uint16_t>(events->port) : 0; }

bool SameOrigin(const std::string& prefix) {
    if (events == nullptr) return false;
    const std::optional<OriginPlace> place = OriginPlaceOf(prefix);
    return place && place->scheme == events->scheme && EqualsIgnoringAsciiCase(place->host, events->host) &&
           place->port == events->port;
}

int Descriptor() { return events != nullptr ? events->epoll : -1; }

void OnSockets() {
    if (events == nullptr) return;
    epoll_event ready[64];
    const int count = epoll_wait(events->epoll, ready, 64, 0);
    for (int i = 0; i < count; ++i) {
        int flags = 0;
        if ((ready[i].events & EPOLLIN) != 0) flags |= CURL_CSELECT_IN;
        if ((ready[i].events & EPOLLOUT) != 0) flags |= CURL_CSELECT_OUT;
        if ((ready[i].events & (EPOLLERR | EPOLLHUP)) != 0) flags |= CURL_CSELECT_ERR;
        int running = 0;
        api->multi_socket_action(events->multi, ready[i].data.fd, flags, &running);
    }
    TakeEnded();
}

void OnTimer() {
    if (events == nullptr || !events->timerAt || NowMilliseconds() < *events->timerAt) return;
    events->timerAt.reset();
    int running = 0;
    api->multi_socket_action(events->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    TakeEnded();
}

long MillisecondsToTimer() {
    if (events == nullptr || !events->timerAt) return -1;
    const std::uint64_t now = NowMilliseconds();
    return *events->timerAt <= now ? 0 : static_cast<long>(*events->timerAt - now);
}

void SetWaiter(Waiter waiter) {
    if (events != nullptr) events->waiter = waiter;
}

}  // namespace origin_events
