#include "request/request_info.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>

#include "http/field_text.hpp"

namespace {

// Replaces a field with a freshly built value. If memory runs out the field
// becomes absent rather than keeping a value that is no longer the right one.
template <typename Build>
void Assign(std::optional<std::string>& field, Build build) {
    try {
        field = build();
    } catch (const std::bad_alloc&) {
        field.reset();
    }
}

void TakePathTranslated(RequestInfo& info, std::string_view value) {
    Assign(info.archivePath, [&] { return std::string(value); });
}

void TakeQueryString(RequestInfo& info, std::string_view value) {
    // An empty QUERY_STRING means "no query": the listing.
    if (value.empty()) {
        return;
    }
    Assign(info.query, [&] {
        std::string query(value);
        DecodeSpaces(query);
        return query;
    });
}

// Each further HTTP_HOST goes in front and each further PATH_INFO behind, so
// the host comes first whatever order the server put the two in.
void TakeHttpHost(RequestInfo& info, std::string_view value) {
    Assign(info.archiveAddress, [&] {
        std::string address(value);
        address += info.archiveAddress.value_or(std::string());
        return address;
    });
}

void TakePathInfo(RequestInfo& info, std::string_view value) {
    Assign(info.requestPath, [&] { return std::string(value); });
    Assign(info.archiveAddress, [&] {
        std::string address = info.archiveAddress.value_or(std::string());
        address += value;
        return address;
    });
}

// A switch set by the server (HTTPS, or the site's own settings through
// SetEnv, fastcgi_param, setenv.add-environment): "on" or "1", in any case,
// switches on, "off" or "0" off; any other value leaves the default.
std::optional<bool> Switch(std::string_view value) {
    if (EqualsIgnoringAsciiCase(value, "on") || value == "1") return true;
    if (EqualsIgnoringAsciiCase(value, "off") || value == "0") return false;
    return std::nullopt;
}

// Apache, lighttpd and IIS set HTTPS to "on" (IIS: "off" otherwise), some
// servers to "1"; the shipped nginx configuration passes nginx's "on".
void TakeHttps(RequestInfo& info, std::string_view value) {
    info.scheme = Switch(value).value_or(false) ? "https://" : "http://";
}

void TakeClassicView(RequestInfo& info, std::string_view value) {
    info.classicView = Switch(value).value_or(false);
}

void TakeViewSandbox(RequestInfo& info, std::string_view value) {
    info.viewSandbox = Switch(value).value_or(true);
}

// Seconds as a decimal number ("1", "0.25", "30"), to the millisecond;
// absent for anything else.
std::optional<std::uint64_t> Milliseconds(std::string_view value) {
    const std::size_t point = std::min(value.find('.'), value.size());
    const std::string_view whole = value.substr(0, point);
    const std::string_view fraction = value.substr(std::min(point + 1, value.size()));
    const auto digits = [](std::string_view text) {
        return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || whole.size() > 9 || fraction.size() > 3 || !digits(whole) || !digits(fraction) ||
        (point < value.size() && fraction.empty())) {
        return std::nullopt;
    }
    std::uint64_t milliseconds = 0;
    for (const char c : whole) milliseconds = milliseconds * 10 + static_cast<std::uint64_t>(c - '0');
    for (std::size_t i = 0; i < 3; ++i) {
        milliseconds = milliseconds * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    }
    return milliseconds;
}

// Seconds, or "off" for no bound. Anything else changes nothing.
void TakeRangeDecodeSeconds(RequestInfo& info, std::string_view value) {
    if (EqualsIgnoringAsciiCase(value, "off")) {
        info.rangeDecodeMilliseconds = std::numeric_limits<std::uint64_t>::max();
        return;
    }
    info.rangeDecodeMilliseconds = Milliseconds(value).value_or(info.rangeDecodeMilliseconds);
}

void TakeOrigin(RequestInfo& info, std::string_view value) {
    // An empty value names no origin: the archive is PATH_TRANSLATED.
    if (value.empty()) return;
    Assign(info.origin, [&] { return std::string(value); });
}

// Seconds above 0, at most a day; anything else changes nothing.
void TakeOriginLimit(std::uint64_t& limit, std::string_view value) {
    const std::optional<std::uint64_t> milliseconds = Milliseconds(value);
    if (milliseconds && *milliseconds > 0 && *milliseconds <= 86'400'000) limit = *milliseconds;
}

void TakeOriginConnectSeconds(RequestInfo& info, std::string_view value) {
    TakeOriginLimit(info.originSettings.connectMilliseconds, value);
}

void TakeOriginWaitSeconds(RequestInfo& info, std::string_view value) {
    TakeOriginLimit(info.originSettings.waitMilliseconds, value);
}

template <std::string OriginSettings::*field>
void TakeOriginText(RequestInfo& info, std::string_view value) {
    try {
        info.originSettings.*field = value;
    } catch (const std::bad_alloc&) {
        (info.originSettings.*field).clear();
    }
}

// The request header fields are kept as the server wrote them: each is
// parsed only by the answer that needs it.
template <std::string_view HttpFields::*field>
void TakeField(RequestInfo& info, std::string_view value) {
    info.http.*field = value;
}

struct Variable {
    std::string_view prefix;  // the name with its "=", matched case-sensitively
    void (*take)(RequestInfo&, std::string_view);
};

constexpr Variable kVariables[] = {
    {"PATH_TRANSLATED=", TakePathTranslated},
    {"QUERY_STRING=", TakeQueryString},
    {"HTTP_HOST=", TakeHttpHost},
    {"PATH_INFO=", TakePathInfo},
    {"HTTPS=", TakeHttps},
    {"REQUEST_METHOD=", TakeField<&HttpFields::method>},
    {"HTTP_RANGE=", TakeField<&HttpFields::range>},
    {"HTTP_IF_RANGE=", TakeField<&HttpFields::ifRange>},
    {"HTTP_IF_NONE_MATCH=", TakeField<&HttpFields::ifNoneMatch>},
    {"HTTP_IF_MODIFIED_SINCE=", TakeField<&HttpFields::ifModifiedSince>},
    {"HTTP_ACCEPT_ENCODING=", TakeField<&HttpFields::acceptEncoding>},
    {"ZIPCGI_CLASSIC_VIEW=", TakeClassicView},
    {"ZIPCGI_VIEW_SANDBOX=", TakeViewSandbox},
    {"ZIPCGI_RANGE_DECODE_SECONDS=", TakeRangeDecodeSeconds},
    {"ZIPCGI_ORIGIN=", TakeOrigin},
    {"ZIPCGI_ORIGIN_CONNECT_SECONDS=", TakeOriginConnectSeconds},
    {"ZIPCGI_ORIGIN_WAIT_SECONDS=", TakeOriginWaitSeconds},
    {"ZIPCGI_ORIGIN_CA_FILE=", TakeOriginText<&OriginSettings::certificateFile>},
    {"ZIPCGI_ORIGIN_AUTH=", TakeOriginText<&OriginSettings::authentication>},
    {"ZIPCGI_ORIGIN_KEYS_FILE=", TakeOriginText<&OriginSettings::keysFile>},
};

}  // namespace

RequestInfo ReadRequestInfo(const char* const* environment) {
    RequestInfo info;
    if (environment == nullptr) {
        return info;
    }
    for (const char* const* entry = environment; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        for (const Variable& variable : kVariables) {
            if (text.starts_with(variable.prefix)) {
                variable.take(info, text.substr(variable.prefix.size()));
                break;
            }
        }
    }
    return info;
}

void DecodeSpaces(std::string& text) {
    // One left-to-right pass: a replacement can never form a new "%20".
    std::size_t out = 0;
    for (std::size_t in = 0; in < text.size(); ++out) {
        if (text.compare(in, 3, "%20") == 0) {
            text[out] = ' ';
            in += 3;
        } else {
            text[out] = text[in];
            ++in;
        }
    }
    text.resize(out);
}
