// Archives that are damaged or built to mislead. Whatever they hold, every
// request form must get one complete answer, and an entry's body may only be
// its true data, or a true prefix of it that ends short of its length.

#include "checked_test.hpp"

namespace {

using fixture::Answer;
using fixture::AssembleZip;
using fixture::IsTruePrefix;
using fixture::Layout;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::Patch16;
using fixture::Patch32;
using fixture::RandomBytes;
using fixture::RawEntry;


// Offsets of the fields of a local header.
constexpr std::size_t kLocalMethod = 8, kLocalCrc = 14, kLocalCompressed = 18, kLocalUncompressed = 22,
                      kLocalNameLength = 26, kLocalExtraLength = 28, kLocalName = 30;

struct TrueEntry {
    std::string name, data;
};

class Hostile : public fixture::CheckedTest {
protected:
    // Entries of several kinds, and the data each one truly holds.
    const std::string text = "hello world\n";
    const std::string binary = RandomBytes(2'000, 7);
    const std::string repetitive = std::string(30'000, 'r') + "end";
    const std::vector<TrueEntry> truth = {
        {"docs/", ""}, {"docs/a.txt", text}, {"bin/data.bin", binary}, {"big.txt", repetitive}};

    std::vector<RawEntry> RawEntries() const {
        return {MakeStored("docs/", ""), MakeStored("docs/a.txt", text), MakeDeflated("bin/data.bin", binary),
                MakeDeflated("big.txt", repetitive)};
    }

    static std::vector<std::optional<std::string>> QueriesFor(const std::vector<TrueEntry>& entries) {
        std::vector<std::optional<std::string>> queries = {std::nullopt, "download", "0missing", "1", "/"};
        for (const TrueEntry& entry : entries) {
            queries.push_back("0" + entry.name);
            queries.push_back("1" + entry.name);
        }
        return queries;
    }

    // Runs every request form against `bytes`; each answer must be complete,
    // an entry's body must be true as far as it goes, a listing may show
    // only names that the archive holds, and the download is the file.
    void AllFormsAnswer(const std::string& bytes, const std::string& context,
                        const std::vector<TrueEntry>& entries) {
        const auto path = Archive("t.zip", bytes);
        for (const auto& query : QueriesFor(entries)) {
            const auto response = Answered(path, query, context);
            if (!response) continue;
            if (response->answer == Answer::WholeArchive) {
                EXPECT_EQ(response->body, bytes) << context;
            }
            if (response->answer == Answer::View || response->answer == Answer::Save) {
                const std::string name = query->substr(1);
                const auto it = std::find_if(entries.begin(), entries.end(),
                                             [&](const TrueEntry& e) { return e.name == name; });
                if (it != entries.end()) {
                    EXPECT_TRUE(IsTruePrefix(response->body, it->data))
                        << context << ", query " << *query << ": body is not the start of the true data";
                    if (!response->cutShort) {
                        EXPECT_EQ(response->body.size(), it->data.size()) << context << ", query " << *query;
                    }
                }
            }
            if (query && (query->starts_with('0') || query->starts_with('1'))) GzipFormAnswers(path, *query, context, entries);
        }
    }

    // The same entry asked by a client that takes gzip: a gzip member that
    // is whole and unpacks to the true data, or one that ends short, holds
    // no final block's end, and unpacks to a true prefix; or the identity
    // answer, checked as above.
    void GzipFormAnswers(const std::filesystem::path& path, const std::string& query, const std::string& context,
                         const std::vector<TrueEntry>& entries) {
        const auto response = Answered(path, query, context + ", gzip", Capped(), {"HTTP_ACCEPT_ENCODING=gzip"});
        if (!response || !response->gzip) return;
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const TrueEntry& e) { return e.name == query.substr(1); });
        if (it == entries.end()) return;
        const fixture::InflatedMember inflated = fixture::InflateMember(response->body, it->data.size());
        if (response->cutShort) {
            EXPECT_FALSE(inflated.ended) << context << ", gzip query " << query << ": the final block's end went out";
            EXPECT_TRUE(IsTruePrefix(inflated.data, it->data)) << context << ", gzip query " << query;
        } else {
            EXPECT_TRUE(inflated.ended && inflated.data == it->data) << context << ", gzip query " << query;
        }
    }

    void AllFormsAnswer(const std::string& bytes, const std::string& context) {
        AllFormsAnswer(bytes, context, truth);
    }

    // The answers for an archive that must read exactly like the clean one.
    void ReadsLikeTheCleanArchive(const std::string& bytes, const std::string& context) {
        const auto path = Archive("t.zip", bytes);
        const auto listing = Answered(path, std::nullopt, context);
        ASSERT_TRUE(listing);
        ASSERT_EQ(listing->answer, Answer::Listing) << context;
        ASSERT_EQ(listing->rows.size(), truth.size()) << context;
        for (std::size_t i = 0; i < truth.size(); ++i) {
            EXPECT_EQ(listing->rows[i].name, truth[i].name) << context;
            EXPECT_EQ(listing->rows[i].uncompressedSize, truth[i].data.size()) << context;
            const auto viewed = Answered(path, "0" + truth[i].name, context);
            ASSERT_TRUE(viewed);
            EXPECT_EQ(viewed->answer, Answer::View) << context << " " << truth[i].name;
            EXPECT_EQ(viewed->body, truth[i].data) << context << " " << truth[i].name;
        }
        const auto download = Answered(path, "download", context);
        ASSERT_TRUE(download);
        EXPECT_EQ(download->body, bytes) << context;
    }
};

TEST_F(Hostile, ArchiveCutShortBeforeItsEndRecordIsNoArchive) {
    const std::string whole = AssembleZip(RawEntries());
    const std::vector<std::optional<std::string>> queries = {std::nullopt, "download", "0docs/a.txt",
                                                             "1big.txt"};
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; at + 22 < whole.size(); at += 1 + at / 3) cuts.push_back(at);
    for (std::size_t at = whole.size() - 60; at <= whole.size() - 22; ++at) cuts.push_back(at);
    for (const std::size_t cut : cuts) {
        const auto path = Archive("cut.zip", whole.substr(0, cut));
        for (const auto& query : queries) {
            EXPECT_EQ(Request(RequestFor(path, query), Capped()).out, NoArchivePage())
                << "cut at " << cut << " of " << whole.size() << ", query " << query.value_or("(none)");
        }
    }
}

TEST_F(Hostile, ArchiveCutInsideItsEndRecordAnswersCompletely) {
    // The library may take the fields it can still read; the entries it
    // then serves must still be theirs.
    const std::string whole = AssembleZip(RawEntries());
    for (std::size_t cut = whole.size() - 21; cut < whole.size(); ++cut) {
        AllFormsAnswer(whole.substr(0, cut), "cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
    }
}

TEST_F(Hostile, CutShortArchiveHoldingAnArchiveAnswersCompletely) {
    // Once the outer end record is cut away, the stored inner archive's end
    // record is the last one in the file.
    const std::string inner = AssembleZip({MakeStored("inner.txt", "inside"), MakeDeflated("docs/a.txt", text)});
    const std::string outer =
        AssembleZip({MakeStored("inner.zip", inner), MakeStored("docs/a.txt", "outer a"),
                     MakeDeflated("bin/data.bin", binary)});
    const std::vector<TrueEntry> names = {
        {"inner.zip", inner}, {"inner.txt", "inside"}, {"bin/data.bin", binary}};
    for (std::size_t cut = 1; cut < outer.size(); cut += 1 + cut / 6) {
        AllFormsAnswer(outer.substr(0, cut), "nested, cut at " + std::to_string(cut), names);
    }
}

TEST_F(Hostile, ArchiveWithBytesCutOutOfTheMiddleAnswersCompletely) {
    const std::string whole = AssembleZip(RawEntries());
    for (std::size_t from = 0; from + 22 < whole.size(); from += 1 + from / 2) {
        for (const std::size_t length : {std::size_t{1}, std::size_t{100}}) {
            std::string holed = whole;
            holed.erase(from, std::min(length, whole.size() - 22 - from));
            AllFormsAnswer(holed, "bytes cut at " + std::to_string(from) + " for " + std::to_string(length));
        }
    }
}

TEST_F(Hostile, GarbageNamedZipAnswersCompletely) {
    const std::string endSignature("PK\x05\x06", 4);
    std::string endPointingOutside = endSignature + std::string(18, '\0');
    Patch16(endPointingOutside, 8, 3);                  // three entries
    Patch16(endPointingOutside, 10, 3);
    Patch32(endPointingOutside, 12, 1000);              // directory size
    Patch32(endPointingOutside, 16, 0x7ffffff0);        // directory offset, far beyond the file
    std::string endOverGarbage = endPointingOutside;
    Patch16(endOverGarbage, 8, 0xffff);                 // "walk until the records end"
    Patch16(endOverGarbage, 10, 0xffff);
    Patch32(endOverGarbage, 12, 4000);
    Patch32(endOverGarbage, 16, 0);
    const struct {
        std::string name, bytes;
    } cases[] = {
        {"one byte", "P"},
        {"21 random bytes", RandomBytes(21, 1)},
        {"22 random bytes", RandomBytes(22, 2)},
        {"4 KiB random", RandomBytes(4096, 3)},
        {"70 KB random", RandomBytes(70'000, 4)},
        {"bare end signature", RandomBytes(100, 5) + endSignature},
        {"end record pointing outside", RandomBytes(100, 6) + endPointingOutside},
        {"end record over random records", RandomBytes(4000, 7) + endOverGarbage},
        {"central signature soup", [] {
             std::string soup;
             for (int i = 0; i < 200; ++i) soup += std::string("PK\x01\x02", 4) + RandomBytes(42, static_cast<unsigned>(i));
             return soup;
         }() + endOverGarbage},
    };
    for (const auto& c : cases) AllFormsAnswer(c.bytes, c.name);
}

TEST_F(Hostile, TrailingJunkIsIgnored) {
    const std::string clean = AssembleZip(RawEntries());
    for (const std::size_t junk : {std::size_t{1}, std::size_t{1000}, std::size_t{60'000}}) {
        ReadsLikeTheCleanArchive(clean + RandomBytes(junk, 11), std::to_string(junk) + " bytes of junk");
    }
}

TEST_F(Hostile, TrailingJunkBeyondTheSearchOrWithFakeRecordsAnswersCompletely) {
    const std::string clean = AssembleZip(RawEntries());
    std::string fakeEnd("PK\x05\x06", 4);
    fakeEnd += RandomBytes(18, 12);
    AllFormsAnswer(clean + RandomBytes(70'000, 13), "70 KB of junk");
    AllFormsAnswer(clean + fakeEnd + RandomBytes(10, 14), "junk holding an end signature");
    AllFormsAnswer(clean + clean.substr(clean.size() - 22), "a second end record");
}

TEST_F(Hostile, StubInFrontOfEntriesIsSkipped) {
    const std::string stub = "MZ" + RandomBytes(3000, 21);
    // Offsets counted from the file's start, as a self-extractor's builder
    // adjusts them, or from the archive's own start, as plain concatenation
    // leaves them.
    ReadsLikeTheCleanArchive(AssembleZip(RawEntries(), {.prefix = stub}), "stub, adjusted offsets");
    ReadsLikeTheCleanArchive(stub + AssembleZip(RawEntries()), "stub, offsets of the bare archive");
}

TEST_F(Hostile, EntryCountThatDisagreesWithTheDirectory) {
    // A listing shows entries of the archive in order, perhaps not all; an
    // entry it shows is served with its data; any answer is complete.
    for (const std::uint16_t claimed : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{7},
                                        std::uint16_t{0xffff}}) {
        const std::string context = "claims " + std::to_string(claimed) + " of 4 entries";
        const std::string bytes = AssembleZip(RawEntries(), {.claimedEntries = claimed});
        AllFormsAnswer(bytes, context);
        const auto path = Archive("t.zip", bytes);
        const auto listing = Answered(path, std::nullopt, context);
        if (!listing || listing->answer != Answer::Listing) continue;
        ASSERT_LE(listing->rows.size(), truth.size()) << context;
        for (std::size_t i = 0; i < listing->rows.size(); ++i) {
            EXPECT_EQ(listing->rows[i].name, truth[i].name) << context;
            const auto viewed = Answered(path, "0" + truth[i].name, context);
            ASSERT_TRUE(viewed);
            EXPECT_EQ(viewed->body, truth[i].data) << context << " " << truth[i].name;
        }
    }
}

TEST_F(Hostile, LocalHeaderThatDisagreesWithItsCentralRecord) {
    // The first entry's local header stands at offset 0 of the archive.
    const auto first = MakeDeflated("bin/data.bin", binary);
    const std::vector<TrueEntry> entries = {{"bin/data.bin", binary}, {"docs/a.txt", text}};
    const std::string clean = AssembleZip({first, MakeStored("docs/a.txt", text)});
    const struct {
        std::string name;
        void (*lie)(std::string&);
    } cases[] = {
        {"other name, same length", [](std::string& z) { z[kLocalName] = 'X'; }},
        {"longer name", [](std::string& z) { Patch16(z, kLocalNameLength, 13); }},
        {"name length beyond the file", [](std::string& z) { Patch16(z, kLocalNameLength, 0xffff); }},
        {"extra field beyond the file", [](std::string& z) { Patch16(z, kLocalExtraLength, 0xffff); }},
        {"stored, not deflated", [](std::string& z) { Patch16(z, kLocalMethod, 0); }},
        {"unknown method", [](std::string& z) { Patch16(z, kLocalMethod, 99); }},
        {"other CRC", [](std::string& z) { Patch32(z, kLocalCrc, 0x12345678); }},
        {"smaller compressed size", [](std::string& z) { Patch32(z, kLocalCompressed, 10); }},
        {"huge sizes", [](std::string& z) {
             Patch32(z, kLocalCompressed, 0xfffffff0);
             Patch32(z, kLocalUncompressed, 0xfffffff0);
         }},
        {"no local signature", [](std::string& z) { z[0] = 'X'; }},
    };
    for (const auto& c : cases) {
        std::string bytes = clean;
        c.lie(bytes);
        AllFormsAnswer(bytes, c.name, entries);
    }
}

TEST_F(Hostile, LocalHeaderCountsOnlyForWhereTheDataStarts) {
    // Its own name and extra lengths place the data; whatever else it says,
    // the entry is read by its central record, as Go's archive/zip, bsdtar
    // and 7-Zip read it.
    const struct {
        std::string what;
        void (*change)(RawEntry&);
        void (*lie)(std::string&);
    } cases[] = {
        {"an extra field the central record lacks",
         [](RawEntry& e) { e.localExtra = std::string("UT\x05\x00\x01\x02\x03\x04\x05", 9); }, nullptr},
        {"a longer name, in UTF-8", [](RawEntry& e) { e.localName = "bin/d\xc3\xa4ta.bin"; }, nullptr},
        {"a shorter name", [](RawEntry& e) { e.localName = "d"; }, nullptr},
        {"other method, CRC and sizes", nullptr,
         [](std::string& z) {
             Patch16(z, kLocalMethod, 0);
             Patch32(z, kLocalCrc, 0x12345678);
             Patch32(z, kLocalCompressed, 10);
             Patch32(z, kLocalUncompressed, 0xfffffff0);
         }},
    };
    for (const auto& c : cases) {
        RawEntry first = MakeDeflated("bin/data.bin", binary);
        if (c.change != nullptr) c.change(first);
        std::string bytes = AssembleZip({first, MakeStored("docs/a.txt", text)});
        if (c.lie != nullptr) c.lie(bytes);
        const auto path = Archive("t.zip", bytes);
        for (const auto& [query, body] : {std::pair{std::string("0bin/data.bin"), binary}, std::pair{std::string("1docs/a.txt"), text}}) {
            const auto response = Answered(path, query, c.what);
            ASSERT_TRUE(response);
            EXPECT_TRUE(response->body == body) << c.what << ", query " << query;
        }
    }
}

TEST_F(Hostile, CentralRecordPointingAtTheWrongPlace) {
    const std::vector<TrueEntry> entries = {{"a.txt", text}, {"bin/data.bin", binary}};
    for (const std::uint32_t offset : {0x7fffffffu, 0xffffffffu, 5u, 29u, 31u}) {
        auto pointing = MakeStored("a.txt", text);
        pointing.localOffset = offset;
        AllFormsAnswer(AssembleZip({MakeDeflated("bin/data.bin", binary), pointing}),
                       "local offset " + std::to_string(offset), entries);
    }
}

TEST_F(Hostile, CentralRecordWhoseFieldsRunPastTheFile) {
    // Found by fuzzing: a name length of 16393 in the first of several
    // records. The listing can show the first 255 bytes, while the lookup,
    // which reads a byte more, finds the file too short.
    constexpr std::size_t kCentralNameLength = 28, kCentralExtraLength = 30, kCentralCommentLength = 32;
    const std::vector<TrueEntry> entries = {{"short.txt", text}, {"b.txt", "bee"}};
    const std::string clean = AssembleZip({MakeStored("short.txt", text), MakeStored("b.txt", "bee")});
    const std::size_t central = clean.find(std::string("PK\x01\x02", 4));
    const struct {
        std::size_t field;
        std::uint16_t value;
    } cases[] = {
        {kCentralNameLength, 0x4009}, {kCentralNameLength, 0xffff}, {kCentralExtraLength, 0xffff},
        {kCentralCommentLength, 0xffff}, {kCentralNameLength, 0},
    };
    for (const auto& c : cases) {
        std::string bytes = clean;
        Patch16(bytes, central + c.field, c.value);
        AllFormsAnswer(bytes, "central field at " + std::to_string(c.field) + " = " + std::to_string(c.value),
                       entries);
    }
}

TEST_F(Hostile, OverlappingEntriesShareTheirData) {
    // Many central records over one local header, as in zip bombs: each is
    // listed, and each is served from the one copy of the data.
    const auto shared = MakeDeflated("shared.txt", repetitive);
    std::vector<RawEntry> records = {shared};
    std::vector<TrueEntry> entries = {{"shared.txt", repetitive}};
    for (int i = 0; i < 30; ++i) {
        auto copy = shared;
        copy.name = "copy" + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i % 10) + ".tx";
        copy.name.resize(shared.name.size(), 't');
        copy.localOffset = 0;
        records.push_back(copy);
        entries.push_back({copy.name, repetitive});
    }
    const std::string bytes = AssembleZip(records);
    const auto path = Archive("t.zip", bytes);
    const auto listing = Answered(path, std::nullopt, "overlapping");
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->rows.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(listing->rows[i].name, entries[i].name);
        EXPECT_EQ(listing->rows[i].uncompressedSize, repetitive.size());
    }
    AllFormsAnswer(bytes, "overlapping", entries);
}

TEST_F(Hostile, EntryWhoseDataHoldsAnotherEntrysHeader) {
    // The outer entry's stored data is a whole local header with its data,
    // and the inner entry's central record points into it.
    const auto inner = MakeDeflated("in.txt", repetitive);
    const std::string innerLocal = AssembleZip({inner}).substr(0, kLocalName + inner.name.size() + inner.stored.size());
    const auto outer = MakeStored("outer.bin", innerLocal);
    auto innerRecord = inner;
    innerRecord.localOffset = static_cast<std::uint32_t>(kLocalName + outer.name.size());
    AllFormsAnswer(AssembleZip({outer, innerRecord}), "entry inside entry",
                   {{"outer.bin", innerLocal}, {"in.txt", repetitive}});
}

// A stored entry's length is its compressed size, which is exact; a
// compressed entry that claims more than its data holds, and a stored one
// whose bytes would run past the file, are known damaged before any byte.
TEST_F(Hostile, SmallDataClaimingMuchMoreEndsShortAfterTheData) {
    auto stored = MakeStored("stored.txt", "tiny");
    stored.uncompressedSize = 4u << 20;
    auto deflated = MakeDeflated("deflated.txt", "tiny too");
    deflated.uncompressedSize = 3u << 20;
    auto compressedClaim = MakeStored("compressed.txt", "tiny three");
    compressedClaim.compressedSize = 0x7ffffff0;
    const auto path = Archive("t.zip", AssembleZip({stored, deflated, compressedClaim}));
    const struct {
        std::string query, body;
        std::uint64_t size;
        bool cutShort;
    } cases[] = {
        {"0stored.txt", "tiny", 4, false},
    };
    for (const auto& c : cases) {
        const auto response = Answered(path, c.query, c.query);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->contentLength, c.size) << c.query;
        EXPECT_EQ(response->body, c.body) << c.query;
        EXPECT_EQ(response->cutShort, c.cutShort) << c.query;
    }
    for (const char* query : {"1deflated.txt", "0compressed.txt"}) {
        const auto response = Answered(path, query, query);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->answer, fixture::Answer::Damaged) << query;
    }
}

TEST_F(Hostile, HugeClaimsAnswerCompletely) {
    // Sizes that no memory holds: 32-bit placeholders without their zip64
    // field, a zip64 field cut short, and a zip64 field claiming 2^63.
    auto placeholder = MakeStored("placeholder.bin", "p");
    placeholder.uncompressedSize = placeholder.compressedSize = 0xffffffff;
    auto cutZip64 = MakeStored("cut64.bin", "c");
    cutZip64.uncompressedSize = cutZip64.compressedSize = 0xffffffff;
    cutZip64.centralExtra = fixture::Zip64SizesExtra(1ull << 40, 1).substr(0, 9);
    auto lyingLength = MakeStored("length64.bin", "l");
    lyingLength.uncompressedSize = 0xffffffff;
    lyingLength.centralExtra = fixture::Zip64SizesExtra(5, 1);
    Patch16(lyingLength.centralExtra, 2, 0xfff0);  // the field claims to run far past the record
    auto enormous = MakeStored("enormous.bin", "e");
    enormous.uncompressedSize = enormous.compressedSize = 0xffffffff;
    enormous.centralExtra = fixture::Zip64SizesExtra(1ull << 63, 1);
    AllFormsAnswer(AssembleZip({placeholder, cutZip64, lyingLength, enormous}), "huge claims",
                   {{"placeholder.bin", "p"}, {"cut64.bin", "c"}, {"length64.bin", "l"}, {"enormous.bin", "e"}});
}

}  // namespace
