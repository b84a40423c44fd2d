// Seek points: the decoder started again from a point it marked gives the
// stream's bytes from there, as zlib (and 7-Zip, for Deflate64) decode them
// from the start; and the cache that keeps points stays within its budget.
#include "archive/seek_points.hpp"

#include "archive/decoder_memory.hpp"
#include "archive/entry_data.hpp"
#include "archive/zip_archive.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/inflater.hpp"
#include "archives.hpp"
#include "run_program.hpp"
#include "deflate64_streams.hpp"

namespace {

// A raw deflate stream of `pieces`, each compressed at its own level and
// strategy: level 0 gives stored blocks, Z_FIXED fixed ones, the others
// dynamic ones; a change of either ends the block under way.
struct Piece {
    std::string data;
    int level;
    int strategy;
};

std::string Deflate(const std::vector<Piece>& pieces) {
    z_stream stream{};
    if (deflateInit2(&stream, pieces.front().level, Z_DEFLATED, -15, 8, pieces.front().strategy) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    std::string out;
    char buffer[1 << 16];
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // It ends the block under way into the output it is given.
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            if (deflateParams(&stream, pieces[i].level, pieces[i].strategy) != Z_OK) {
                throw std::runtime_error("deflateParams");
            }
            out.append(buffer, sizeof buffer - stream.avail_out);
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pieces[i].data.data()));
        stream.avail_in = static_cast<uInt>(pieces[i].data.size());
        const int flush = i + 1 == pieces.size() ? Z_FINISH : Z_NO_FLUSH;
        int result;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
    }
    deflateEnd(&stream);
    return out;
}

// Text with repeats near and far: matches of every kind.
std::string Text(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    static const char* const kWords[] = {"zip ", "archive ", "entry ", "deflate ", "window ", "block ", "\n"};
    std::string text;
    while (text.size() < size) {
        if (random() % 50 == 0 && text.size() > 40000) {
            const std::size_t from = text.size() - 1 - random() % 32000;
            text += text.substr(from, 100 + random() % 300);
        } else {
            text += kWords[random() % std::size(kWords)];
        }
    }
    text.resize(size);
    return text;
}

// What the state of a point says about where it lies (Inflater::Mark's
// layout: its first byte).
enum class Where { BlockStart = 0, Stored = 1, Fixed = 2, Dynamic = 3 };

struct Marked {
    std::string output;
    std::vector<SeekPoint> points;
};

// Decodes `stream` fed `step` input bytes at a time, marking a point after
// every call that lies `every` or more decoded bytes past the last one.
Marked DecodeMarking(const std::string& stream, Inflater::Format format, std::size_t step, std::size_t every) {
    Inflater decoder(format);
    Marked marked;
    std::string buffer(1 << 16, '\0');
    std::size_t at = 0;
    std::uint64_t next = 0;
    for (;;) {
        std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(stream.data()) + at,
                                             std::min(step, stream.size() - at));
        std::span<char> output(buffer);
        const std::size_t before = input.size();
        const Inflater::Status status = decoder.Step(input, output);
        at += before - input.size();
        marked.output.append(buffer.data(), buffer.size() - output.size());
        if (status != Inflater::Status::Progress) {
            EXPECT_EQ(status, Inflater::Status::End);
            break;
        }
        if (decoder.decoded() >= next) {
            if (std::optional<SeekPoint> point = decoder.Mark()) {
                next = point->output + every;
                marked.points.push_back(std::move(*point));
            }
        }
        if (at == stream.size() && before == 0) {
            ADD_FAILURE() << "the stream did not end";
            break;
        }
    }
    return marked;
}

// Decodes the stream from `point` on, fed in pieces of random sizes.
std::string DecodeFrom(const std::string& stream, Inflater::Format format, const SeekPoint& point, unsigned seed) {
    Inflater decoder(format);
    if (!decoder.Resume(point)) {
        ADD_FAILURE() << "the point at " << point.output << " was not taken";
        return {};
    }
    std::mt19937 random(seed);
    std::string result, buffer(1 << 16, '\0');
    auto at = static_cast<std::size_t>(point.inputBit / 8);
    for (int calls = 0; calls < 10'000'000; ++calls) {
        std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(stream.data()) + at,
                                             std::min<std::size_t>(1 + random() % 5000, stream.size() - at));
        std::span<char> output(buffer.data(), 1 + random() % buffer.size());
        const std::size_t before = input.size(), room = output.size();
        const Inflater::Status status = decoder.Step(input, output);
        at += before - input.size();
        result.append(buffer.data(), room - output.size());
        if (status != Inflater::Status::Progress) {
            EXPECT_EQ(status, Inflater::Status::End) << "from " << point.output;
            return result;
        }
    }
    ADD_FAILURE() << "no end from " << point.output;
    return result;
}

// Every point of a sample, decoded from, gives the rest of `expected`;
// answers how many points of each kind there were.
std::vector<std::size_t> CheckPoints(const std::string& stream, Inflater::Format format, const std::string& expected,
                                     std::size_t step, std::size_t every) {
    const Marked marked = DecodeMarking(stream, format, step, every);
    EXPECT_TRUE(marked.output == expected) << "decoded whole: " << marked.output.size() << " of " << expected.size();
    std::vector<std::size_t> kinds(4, 0);
    unsigned seed = 1;
    // About 80 of them, spread over the stream, and up to 40 at a block's start.
    const std::size_t stride = std::max<std::size_t>(1, marked.points.size() / 80);
    std::size_t index = 0, starts = 0;
    for (const SeekPoint& point : marked.points) {
        const bool start = point.state.at(0) == static_cast<unsigned char>(Where::BlockStart);
        if (index++ % stride != 0 && !(start && starts < 40)) continue;
        starts += start ? 1 : 0;
        ++kinds.at(point.state.at(0));
        EXPECT_LE(point.output, expected.size());
        EXPECT_LE(point.state.size(), (format == Inflater::Format::Deflate ? 32768u : 65536u) + 400);
        const std::string rest = DecodeFrom(stream, format, point, seed++);
        EXPECT_TRUE(rest == expected.substr(static_cast<std::size_t>(point.output)))
            << "from the point at " << point.output << " (kind " << int{point.state.at(0)} << "): " << rest.size()
            << " bytes, " << expected.size() - point.output << " expected";
    }
    return kinds;
}

TEST(SeekPoints, DeflateFromEveryKindOfPointAsZlibDecodes) {
    const std::string text = Text(400'000, 1), noise = fixture::RandomBytes(150'000, 2);
    const std::string stream = Deflate({{text.substr(0, 100'000), 6, Z_DEFAULT_STRATEGY},
                                        {noise, 0, Z_DEFAULT_STRATEGY},
                                        {text.substr(100'000, 100'000), 6, Z_FIXED},
                                        {text.substr(200'000), 9, Z_DEFAULT_STRATEGY},
                                        {std::string(70'000, 'r'), 1, Z_RLE}});
    const std::string expected = fixture::RawInflatePrefix(stream, 10'000'000);
    ASSERT_EQ(expected.size(), 620'000u);
    // Fed one byte at a time or in pieces of 500 bytes (the decoder then
    // decodes ahead of what it hands out), points fall inside blocks of
    // each kind.
    for (const std::size_t step : {std::size_t{1}, std::size_t{500}}) {
        const std::vector<std::size_t> kinds = CheckPoints(stream, Inflater::Format::Deflate, expected, step, 997);
        for (const Where where : {Where::Stored, Where::Fixed, Where::Dynamic}) {
            EXPECT_GT(kinds[static_cast<std::size_t>(where)], 2u) << "step " << step << ", kind " << int(where);
        }
    }
}

TEST(SeekPoints, PointsAtEachBlockBoundary) {
    // Small blocks (a full flush after each piece) and a point marked after
    // every call: some fall right at a block's start.
    std::vector<Piece> pieces;
    const std::string text = Text(200'000, 3);
    for (std::size_t at = 0; at < text.size(); at += 5000) {
        pieces.push_back({text.substr(at, 5000), at / 5000 % 3 == 0 ? 0 : 6, at / 5000 % 3 == 1 ? Z_FIXED : 0});
    }
    const std::string stream = Deflate(pieces);
    const std::string expected = fixture::RawInflatePrefix(stream, 1'000'000);
    ASSERT_TRUE(expected == text);
    const std::vector<std::size_t> kinds = CheckPoints(stream, Inflater::Format::Deflate, expected, 1, 1);
    EXPECT_GT(kinds[static_cast<std::size_t>(Where::BlockStart)], 10u);
}

TEST(SeekPoints, Deflate64FromPointsAsSevenZipExtracts) {
    fixture::TempDir dir;
    const std::vector<fixture::SevenZipEntry> entries = fixture::SevenZipDeflate64(dir.path(), fixture::Deflate64Samples());
    std::size_t checked = 0;
    for (const fixture::SevenZipEntry& entry : entries) {
        if (entry.method != 9 || entry.extracted.size() < 100'000) continue;
        SCOPED_TRACE(entry.name);
        CheckPoints(entry.stream, Inflater::Format::Deflate64, entry.extracted, 2000, 20011);
        ++checked;
    }
    EXPECT_GT(checked, 1u);
}

TEST(SeekPoints, PointOfAnotherKindIsRefused) {
    const std::string stream = Deflate({{Text(300'000, 4), 6, Z_DEFAULT_STRATEGY}});
    const Marked marked = DecodeMarking(stream, Inflater::Format::Deflate, 4000, 50'000);
    ASSERT_FALSE(marked.points.empty());
    SeekPoint cut = marked.points.front();
    cut.state.resize(10);
    Inflater decoder(Inflater::Format::Deflate);
    EXPECT_FALSE(decoder.Resume(cut));
    SeekPoint empty;
    empty.output = 1000;
    EXPECT_FALSE(Inflater(Inflater::Format::Deflate).Resume(empty));
}

SeekPointKey Key(std::uint64_t inode, std::uint64_t header = 0) {
    SeekPointKey key;
    key.file.inode = inode;
    key.localHeader = header;
    return key;
}

SeekPoint PointAt(std::uint64_t output, std::size_t window) {
    SeekPoint point;
    point.output = output;
    point.state.assign(window, 'w');
    return point;
}

TEST(SeekPointCache, KeepsOnePointInEachSpanAndFindsTheNearest) {
    SeekPointCache cache;
    cache.SetBudget(1 << 20);
    const std::shared_ptr<EntrySeekPoints> points = cache.Find(Key(1), 100 << 20);
    ASSERT_TRUE(points);
    const std::uint64_t spacing = points->spacing();
    EXPECT_EQ(spacing, SeekPointSpacing(100 << 20));
    EXPECT_EQ(points->NextWanted(0), spacing);  // the entry's start needs none
    cache.Add(*points, PointAt(spacing + 10, 100));
    cache.Add(*points, PointAt(spacing + 20, 100));  // the same span: not kept
    cache.Add(*points, PointAt(3 * spacing + 5, 100));
    cache.Add(*points, PointAt(10, 100));  // in the first span: not kept
    ASSERT_EQ(points->points().size(), 2u);
    EXPECT_EQ(points->NextWanted(spacing), 2 * spacing);
    EXPECT_EQ(points->NextWanted(3 * spacing), 4 * spacing);
    EXPECT_EQ(points->NextWanted(2 * spacing + 7), 2 * spacing + 7);
    EXPECT_EQ(points->Before(spacing + 9), nullptr);
    EXPECT_EQ(points->Before(spacing + 10)->output, spacing + 10);
    EXPECT_EQ(points->Before(3 * spacing + 4)->output, spacing + 10);
    EXPECT_EQ(points->Before(~std::uint64_t{0})->output, 3 * spacing + 5);
    // Reach: 1,000 bytes from the start, and from each point that lies
    // within reach; the second point is beyond what the first reaches.
    EXPECT_EQ(points->ReachUpTo(1000), 1000u);
    EXPECT_EQ(points->ReachUpTo(spacing + 10), 2 * spacing + 20);
    EXPECT_EQ(points->ReachUpTo(2 * spacing), 5 * spacing + 5);
    // The same key finds the same points; another header, others.
    EXPECT_EQ(cache.Find(Key(1), 100 << 20), points);
    EXPECT_NE(cache.Find(Key(1, 30), 100 << 20), points);
}

TEST(SeekPointCache, StaysWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    SeekPointCache cache;
    constexpr std::uint64_t kBudget = 1 << 20;
    cache.SetBudget(kBudget);
    const std::shared_ptr<EntrySeekPoints> kept = cache.Find(Key(1000), 1 << 30);
    std::vector<std::shared_ptr<EntrySeekPoints>> sets;
    for (std::uint64_t entry = 0; entry < 200; ++entry) {
        // The first entry is used again and again: it stays.
        cache.Find(Key(1000), 1 << 30);
        std::shared_ptr<EntrySeekPoints> points = cache.Find(Key(entry), 1 << 30);
        ASSERT_TRUE(points);
        for (std::uint64_t span = 1; span <= 4; ++span) cache.Add(*points, PointAt(span * points->spacing(), 32768));
        if (entry == 0) cache.Add(*kept, PointAt(kept->spacing(), 32768));
        sets.push_back(std::move(points));
        EXPECT_LE(cache.used(), kBudget) << "after entry " << entry;
    }
    EXPECT_GT(cache.used(), kBudget * 3 / 4);
    EXPECT_EQ(cache.Find(Key(1000), 1 << 30), kept);
    EXPECT_EQ(kept->points().size(), 1u);
    // The latest are kept whole; the first ones were dropped: asked again,
    // they start empty, and points added to a dropped set count nowhere.
    EXPECT_EQ(cache.Find(Key(199), 1 << 30)->points().size(), 4u);
    EXPECT_TRUE(cache.Find(Key(0), 1 << 30)->points().empty());
    const std::uint64_t before = cache.used();
    cache.Add(*sets[1], PointAt(9 * sets[1]->spacing(), 32768));
    EXPECT_EQ(cache.used(), before);
    // A set that alone would pass the budget keeps what fits.
    const std::shared_ptr<EntrySeekPoints> huge = cache.Find(Key(5000), std::uint64_t{1} << 40);
    for (std::uint64_t span = 1; span <= 100; ++span) cache.Add(*huge, PointAt(span * huge->spacing(), 65536));
    EXPECT_LE(cache.used(), kBudget);
    EXPECT_GT(huge->points().size(), 10u);
    EXPECT_LT(huge->points().size(), 16u);
    // A smaller budget drops at once; 0 keeps nothing.
    cache.SetBudget(kBudget / 4);
    EXPECT_LE(cache.used(), kBudget / 4);
    cache.SetBudget(0);
    EXPECT_EQ(cache.used(), 0u);
    EXPECT_EQ(cache.Find(Key(7), 1 << 30), nullptr);
}

}  // namespace

namespace {

// The test's waiter: while the range's decoder waits for memory, another
// answer adds points to the same entry (here: many, so that its points
// move), and then memory is there.
std::shared_ptr<EntrySeekPoints>* addDuringWait = nullptr;

bool AddPointsWhileWaiting(std::uint64_t /*wanted*/) {
    EntrySeekPoints& points = **addDuringWait;
    for (std::uint64_t span = 3; span < 200; ++span) {
        SeekPointCache::OfProcess().Add(points, PointAt(span * points.spacing() + 7, 16));
    }
    decoder_memory::SetLimit(std::nullopt);
    return true;
}

}  // namespace

// A range that starts from a point goes on from that point even when the
// decoder it makes first waits for memory and the entry's points change
// meanwhile (as another answer on another fiber adds to them): what it
// resumes from is looked up once the decoder is there.
TEST(SeekPoints, ARangeResumesFromAPointAddedToWhileItsDecoderWaited) {
    fixture::TempDir dir;
    std::mt19937 random(7);
    std::string data(10 << 20, '\0');
    for (char& c : data) c = static_cast<char>('a' + random() % 16);
    const auto path = dir.path() / "points.zip";
    fixture::WriteFile(path, fixture::AssembleZip({fixture::MakeDeflated("big.txt", data)}));
    const std::optional<ZipArchive> archive = ZipArchive::Open(path.c_str());
    ASSERT_TRUE(archive);
    std::string stored;
    const std::optional<EntryRecord> entry = FindEntry(*archive, "big.txt", stored);
    ASSERT_TRUE(entry);

    SeekPointCache& cache = SeekPointCache::OfProcess();
    // The process's cache and bound as the other tests find them, however this ends.
    struct Restore {
        ~Restore() {
            decoder_memory::SetLimit(std::nullopt);
            decoder_memory::SetWaiter(nullptr);
            addDuringWait = nullptr;
            SeekPointCache::OfProcess().SetBudget(0);
        }
    } restore;
    cache.SetBudget(64 << 20);
    std::string read(data.size(), '\0');
    {
        // The first read whole leaves a point in each span of the entry.
        EntryReader whole(*archive, *entry);
        ASSERT_EQ(whole.Read(read), data.size());
        ASSERT_EQ(read, data);
    }
    const std::optional<SeekPointKey> key = SeekPointCache::KeyOf(archive->file(), archive->LocalHeaderAt(*entry));
    ASSERT_TRUE(key);
    std::shared_ptr<EntrySeekPoints> points = cache.Find(*key, data.size());
    ASSERT_TRUE(points);
    ASSERT_FALSE(points->points().empty());
    const std::uint64_t deep = data.size() - 1000;
    ASSERT_NE(points->Before(deep), nullptr);

    EntryReader range(*archive, *entry);
    addDuringWait = &points;
    decoder_memory::SetWaiter(&AddPointsWhileWaiting);
    decoder_memory::SetLimit(decoder_memory::Used());
    ASSERT_TRUE(range.Skip(deep));
    std::string rest(1000, '\0');
    ASSERT_EQ(range.Read(rest), rest.size());
    EXPECT_EQ(rest, data.substr(deep));
}
