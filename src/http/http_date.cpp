/*
 * Converts between seconds since the epoch and HTTP date text by calendar arithmetic on whole
 * days. Writing splits the count into a day number and a time within that day, then pads the
 * fields into one fixed layout. Parsing tries three layouts in turn, each with a fresh Scanner
 * over the full text, and uses the fields read only once AtEnd confirms that every step matched
 * and nothing is left over. The clock is read just to place two-digit years and to give the
 * present moment.
 */
#include "http/http_date.hpp"

#include <array>
#include <charconv>
#include <ctime>

namespace {

// HttpDate's weekday arithmetic relies on Sunday being index 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kDay = 86400;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and
// back (Howard Hinnant's algorithms): no time zone and no C library involved.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so that a leap day comes last: January and February belong to
    // the year before.
    year -= month <= 2;
    // An era is 400 years, which always hold 146097 days. Taking 399 off first makes the division
    // round down for negative years: year -1 lies in era -1, not 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // Month lengths from March on follow the 153/5 pattern. January is month 10 of the shifted
    // year, so January 1 gives (153 * 10 + 2) / 5 = 306.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 719468 is the number of days from 0000-03-01 to 1970-01-01. That date has era 4 and day of
    // era 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day;
};

Civil CivilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // The leap days are taken out before dividing by 365. For 1970-01-01: 135080 - 92 + 3 - 0 =
    // 134991, which gives year 369 of the era.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    // Shifted months 0 to 9 are March to December; 10 and 11 are January and February, for which
    // the year returned is one higher.
    const unsigned month = shifted < 10 ? shifted + 3 : shifted - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2), month, day};
}

// The width is a minimum: shorter numbers get leading zeros, longer ones are written in full.
void AppendDigits(std::string& out, std::int64_t value, int width) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (auto length = end - digits; length < width; ++length) out += '0';
    out.append(digits, end);
}

// A cursor over the date's text; every step fails once one has failed.
class Scanner {
public:
    explicit Scanner(std::string_view text) : rest_(text) {}

    bool Literal(std::string_view word) {
        // A failure sticks and leaves the rest of the text where it was, so callers can chain
        // steps and check once at the end.
        ok_ = ok_ && rest_.starts_with(word);
        if (ok_) rest_.remove_prefix(word.size());
        return ok_;
    }

    // Exactly `width` digits, or 1 to `width` when `exact` is false.
    unsigned Number(std::size_t width, bool exact = true) {
        std::size_t length = 0;
        while (length < width && length < rest_.size() && rest_[length] >= '0' && rest_[length] <= '9') ++length;
        ok_ = ok_ && length > 0 && (!exact || length == width);
        unsigned value = 0;
        if (ok_) std::from_chars(rest_.data(), rest_.data() + length, value);
        if (ok_) rest_.remove_prefix(length);
        return value;
    }

    // One of `names`; answers its index.
    template <std::size_t N>
    unsigned Name(const std::array<std::string_view, N>& names) {
        // Index 0 is also what a failure returns, so the result means nothing until AtEnd has been
        // asked.
        for (unsigned i = 0; ok_ && i < N; ++i) {
            if (rest_.starts_with(names[i])) {
                rest_.remove_prefix(names[i].size());
                return i;
            }
        }
        ok_ = false;
        return 0;
    }

    bool AtEnd() const { return ok_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool ok_ = true;
};

struct Clock {
    unsigned hour = 0, minute = 0, second = 0;
};

Clock TimeOfDay(Scanner& in) {
    Clock clock;
    clock.hour = in.Number(2);
    in.Literal(":");
    clock.minute = in.Number(2);
    in.Literal(":");
    clock.second = in.Number(2);
    return clock;
}

// The month is an index from 0, as Scanner::Name gives it. Second 60 is let through for leap
// seconds and counts as the first second of the next minute.
std::optional<std::int64_t> Seconds(std::int64_t year, unsigned month, unsigned day, const Clock& clock) {
    if (month > 11 || day < 1 || day > 31 || clock.hour > 23 || clock.minute > 59 || clock.second > 60) {
        return std::nullopt;
    }
    return DaysFromCivil(year, month + 1, day) * kDay + clock.hour * 3600 + clock.minute * 60 + clock.second;
}

}  // namespace

std::string HttpDate(std::int64_t seconds) {
    // Rounds down before 1970 too: -1 gives day -1 and second 86399 of it, 23:59:59 on 31 December
    // 1969.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - (kDay - 1)) / kDay;
    const std::int64_t inDay = seconds - days * kDay;
    const Civil date = CivilFromDays(days);
    std::string out;
    out.reserve(29);
    // The remainder lies between -6 and 6, so adding 11 keeps it positive: day 0 gives 4,
    // Thursday, and day -1 gives 3, Wednesday.
    out += kDays[static_cast<std::size_t>(((days % 7) + 11) % 7)];  // 1970-01-01 was a Thursday
    out += ", ";
    AppendDigits(out, date.day, 2);
    out += ' ';
    out += kMonths[date.month - 1];
    out += ' ';
    AppendDigits(out, date.year, 4);
    out += ' ';
    AppendDigits(out, inDay / 3600, 2);
    out += ':';
    AppendDigits(out, inDay / 60 % 60, 2);
    out += ':';
    AppendDigits(out, inDay % 60, 2);
    out += " GMT";
    return out;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
    {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
        Scanner in(text);
        // The weekday has to be a known name, but it is not compared with the date.
        in.Name(kDays);
        in.Literal(", ");
        const unsigned day = in.Number(2);
        in.Literal(" ");
        const unsigned month = in.Name(kMonths);
        in.Literal(" ");
        const unsigned year = in.Number(4);
        in.Literal(" ");
        const Clock clock = TimeOfDay(in);
        in.Literal(" GMT");
        if (in.AtEnd()) return Seconds(year, month, day, clock);
    }
    {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT; a two-digit year that
       // looks more than 50 years ahead is in the past century (RFC 9110).
        Scanner in(text);
        in.Name(kLongDays);
        in.Literal(", ");
        const unsigned day = in.Number(2);
        in.Literal("-");
        const unsigned month = in.Name(kMonths);
        in.Literal("-");
        const unsigned year = in.Number(2);
        in.Literal(" ");
        const Clock clock = TimeOfDay(in);
        in.Literal(" GMT");
        if (in.AtEnd()) {
            const std::int64_t now = CivilFromDays(std::time(nullptr) / kDay).year;
            // With 2026 as the present year, 94 first becomes 2094, which is past 2076, and so
            // ends as 1994; 76 stays 2076.
            std::int64_t full = now / 100 * 100 + year;
            if (full > now + 50) full -= 100;
            return Seconds(full, month, day, clock);
        }
    }
    {  // asctime: Sun Nov  6 08:49:37 1994
        Scanner in(text);
        in.Name(kDays);
        in.Literal(" ");
        const unsigned month = in.Name(kMonths);
        in.Literal(" ");
        // A one-digit day is padded with a space. The copy tries that reading, so that its failure
        // leaves the original cursor usable for two digits.
        Scanner padded = in;
        unsigned day = 0;
        if (padded.Literal(" ")) {
            day = padded.Number(1);
            in = padded;
        } else {
            day = in.Number(2);
        }
        in.Literal(" ");
        const Clock clock = TimeOfDay(in);
        in.Literal(" ");
        const unsigned year = in.Number(4);
        if (in.AtEnd()) return Seconds(year, month, day, clock);
    }
    return std::nullopt;
}

std::string HttpDateNow() { return HttpDate(static_cast<std::int64_t>(std::time(nullptr))); }
