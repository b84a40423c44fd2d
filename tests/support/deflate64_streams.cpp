/*
 * Makes Deflate64 test data along two paths. On one, sample files are packed by the `7z` command
 * and the resulting ZIP is parsed to cut out each entry's raw compressed bytes, next to what 7-Zip
 * extracts for it. On the other, Deflate64Writer assembles streams bit by bit while the same steps
 * are replayed on a plain string, the expected output. SevenZipDecode joins the two by wrapping a
 * raw stream in a ZIP for 7-Zip to decode. The writer leaves the order of block headers, symbols,
 * end-of-block codes and Finish to its caller.
 */
#include "deflate64_streams.hpp"
#include "command.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <stdexcept>

#include "archives.hpp"

namespace fixture {

namespace {

// Single quotes keep the shell from expanding anything inside. A quote within the word closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command and returns its standard output.
std::string Output(const std::string& command, int* status = nullptr) {
    fixture::CommandResult result = fixture::RunCommand(command);
    // Throws only when the shell cannot be started. A command that fails still returns its output,
    // and the caller learns of the failure only by passing `status`.
    if (!result.ran) throw std::runtime_error("cannot run " + command);
    if (status != nullptr) *status = result.status;
    return std::move(result.out);
}

// Little-endian, as ZIP stores its numbers. The casts to unsigned char stop a byte such as 0xff
// from being sign-extended and spoiling the upper bits.
std::uint32_t Get16(const std::string& bytes, std::size_t at) {
    if (at + 2 > bytes.size()) throw std::runtime_error("archive cut short");
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}

// The low half comes first: bytes 50 4b 01 02 read as 0x02014b50.
std::uint32_t Get32(const std::string& bytes, std::size_t at) { return Get16(bytes, at) | Get16(bytes, at + 2) << 16; }

// The standard fixes mt19937's sequence, so a seed gives the same text everywhere; plain `%` keeps
// that, where a library distribution could differ between implementations. The last word is cut to
// hit `size` exactly.
std::string Words(std::size_t size, unsigned seed) {
    static const char* const kWords[] = {"the",     "archive", "entry",  "window", "of",    "a",      "deflate",
                                         "stream",  "block",   "code",   "length", "and",   "distance", "to",
                                         "Huffman", "table",   "server", "files",  "bytes", "zip"};
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < size) {
        text += kWords[generator() % std::size(kWords)];
        text += generator() % 12 == 0 ? ".\n" : " ";
    }
    text.resize(size);
    return text;
}

// `pattern` must not be empty unless `size` is 0, or the loop would not end. The last copy is cut
// short when `size` is no multiple of the pattern.
std::string Repeated(const std::string& pattern, std::size_t size) {
    std::string out;
    while (out.size() < size) out += pattern;
    out.resize(size);
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Deflate64Samples() {
    return {
        {"text.txt", Words(400'000, 1)},
        // Random bytes in stored blocks (with a compressible tail, or 7-Zip
        // would store the whole entry instead).
        {"random.bin", RandomBytes(300'000, 7) + std::string(20'000, 'r')},
        {"short.txt", "hello, hello, hello world, hello world, hello hello hello world\n"},
        // Repeats 40,000 and 60,000 bytes back (distance codes 30 and 31),
        // and one exactly the window's size back.
        {"period40000.bin", Repeated(RandomBytes(40'000, 11), 70'000)},
        {"period60000.bin", Repeated(RandomBytes(60'000, 12), 200'000)},
        {"period65536.bin", Repeated(RandomBytes(65'536, 13), 200'000)},
        // Text, then a random stretch seen again 50,000 bytes on.
        {"mixed.bin", Words(30'000, 2) + RandomBytes(20'000, 14) + Words(30'000, 3) + RandomBytes(20'000, 14)},
        {"run.bin", std::string(1'000'000, 'a')},
        {"runs.bin", std::string(100'000, '\0') + Repeated("xyz", 150'000) + std::string(70'000, '\xff')},
    };
}

std::vector<SevenZipEntry> SevenZipDeflate64(const std::filesystem::path& folder,
                                             const std::vector<std::pair<std::string, std::string>>& files) {
    std::string names;
    for (const auto& [name, data] : files) {
        WriteFile(folder / name, data);
        names += " " + Quoted(name);
    }
    const std::filesystem::path archive = folder / "deflate64.zip";
    // `7z a` adds to an archive that already exists, so one left by an earlier run would bring its
    // old entries along.
    std::filesystem::remove(archive);
    int status = 0;
    // Running inside the folder keeps its path out of the entry names, and `--` stops a name that
    // begins with a dash from being read as a switch. Error output is merged into the log so that
    // the exception below can show it.
    const std::string log = Output("cd " + Quoted(folder.string()) + " && 7z a -tzip -mm=Deflate64 " +
                                       Quoted(archive.filename().string()) + " --" + names + " 2>&1",
                                   &status);
    if (status != 0) throw std::runtime_error("7z a failed (is p7zip-full installed?):\n" + log);

    // The central directory gives each entry's method, compressed size and
    // local header; the data follows that header's name and extra field.
    const std::string bytes = ReadFile(archive);
    // Searched from the back because the end record follows the entries, and the same four bytes
    // could turn up by chance in compressed data.
    const std::size_t endRecord = bytes.rfind(std::string("PK\x05\x06", 4));
    if (endRecord == std::string::npos) throw std::runtime_error("no end record in " + archive.string());
    const std::uint32_t count = Get16(bytes, endRecord + 10);
    // The end record holds the entry count at offset 10 and the central directory's position at
    // offset 16.
    std::size_t at = Get32(bytes, endRecord + 16);
    std::vector<SevenZipEntry> entries;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (Get32(bytes, at) != 0x02014b50) throw std::runtime_error("bad central record");
        SevenZipEntry entry;
        entry.method = static_cast<std::uint16_t>(Get16(bytes, at + 10));
        const std::uint32_t compressed = Get32(bytes, at + 20);
        const std::uint32_t nameLength = Get16(bytes, at + 28);
        const std::size_t local = Get32(bytes, at + 42);
        // substr would quietly return a shorter name at the end of the file, so the range is
        // checked first.
        if (at + 46 + nameLength > bytes.size()) throw std::runtime_error("archive cut short");
        entry.name = bytes.substr(at + 46, nameLength);
        // Steps over the 46 fixed bytes, the name, the extra field and the comment to the next
        // central record. An 8-byte name with a 36-byte extra field and no comment moves `at` by
        // 90.
        at += 46 + nameLength + Get16(bytes, at + 30) + Get16(bytes, at + 32);

        if (Get32(bytes, local) != 0x04034b50) throw std::runtime_error("bad local header");
        // The lengths are read again from the local header because its extra field may differ in
        // size from the central record's; using the central one could start the stream at the
        // wrong byte.
        const std::size_t data = local + 30 + Get16(bytes, local + 26) + Get16(bytes, local + 28);
        if (data + compressed > bytes.size()) throw std::runtime_error("archive cut short");
        entry.stream = bytes.substr(data, compressed);
        entry.extracted = SevenZipExtract(archive, entry.name);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::string SevenZipExtract(const std::filesystem::path& archive, const std::string& name) {
    // Here standard output is the data itself, so messages are dropped and not merged as they are
    // for `7z a`. With no status asked for, a failed extraction gives whatever was written,
    // possibly nothing.
    return Output("7z x -so " + Quoted(archive.string()) + " " + Quoted(name) + " 2>/dev/null");
}

std::string SevenZipDecode(const std::filesystem::path& folder, const std::string& stream,
                           const std::string& expected) {
    // The entry starts from the plain data, then its method (9 is Deflate64), bytes and compressed
    // size are replaced by those of the stream. The other fields go on describing `expected`,
    // which lets 7-Zip judge the stream against it.
    RawEntry entry = MakeStored("entry.bin", expected);
    entry.method = 9;
    entry.stored = stream;
    entry.compressedSize = static_cast<std::uint32_t>(stream.size());
    const std::filesystem::path archive = folder / "hand-made.zip";
    WriteFile(archive, AssembleZip({entry}));
    return SevenZipExtract(archive, entry.name);
}

// Fills `pending_` from bit 0 and moves it to `bytes_` once 8 bits are in. A final fixed-block
// header sends 1, then type 1 as 1 and 0, leaving 0b011 pending. A `count` of 0 writes nothing,
// which codes without extra bits rely on.
void Deflate64Writer::Bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        pending_ |= ((value >> i) & 1) << pendingBits_;
        if (++pendingBits_ == 8) {
            bytes_ += static_cast<char>(pending_);
            pending_ = pendingBits_ = 0;
        }
    }
}

// Huffman codes go the other way round from other fields, so the bits are sent singly from the
// top: 0b110 with length 3 is written as 1, 1, 0.
void Deflate64Writer::Code(std::uint32_t code, unsigned length) {
    while (length > 0) Bits(code >> --length, 1);
}

void Deflate64Writer::Stored(bool final, const std::string& data) {
    BlockHeader(final, 0);
    // A stored block's length starts on a byte boundary, so the rest of the header's byte is
    // filled with zeros. The two 16-bit fields then keep the writer aligned, which is why the data
    // can go straight into `bytes_`. An empty, non-final block written at a byte boundary is 00 00
    // 00 ff ff.
    if (pendingBits_ > 0) Bits(0, 8 - pendingBits_);
    const auto size = static_cast<std::uint32_t>(data.size());
    Bits(size, 16);
    Bits(~size & 0xffff, 16);
    bytes_ += data;
}

void Deflate64Writer::FixedSymbol(unsigned symbol) {
    // The format's four ranges of fixed codes: 'a' (97) becomes 0x91 in 8 bits, end of block (256)
    // seven zero bits, and 285 becomes 0xc5 in 8 bits.
    if (symbol < 144) Code(0x30 + symbol, 8);
    else if (symbol < 256) Code(0x190 + symbol - 144, 9);
    else if (symbol < 280) Code(symbol - 256, 7);
    else Code(0xc0 + symbol - 280, 8);
}

namespace {

// Codes 257-284, as in Deflate: base and extra bits.
constexpr unsigned kLengthBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
                                      27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
// `code` counts from 0 for symbol 257. The first eight have no extra bits, then four codes share
// each count: index 27 (symbol 284) has 5, covering 227 to 258.
constexpr unsigned LengthExtra(unsigned code) { return code < 8 ? 0 : (code - 4) / 4; }
// Distance codes 0-31: 0-3 have no extra bits, then two codes per count.
constexpr unsigned DistanceExtra(unsigned code) { return code < 4 ? 0 : (code - 2) / 2; }
constexpr unsigned DistanceBase(unsigned code) {
    // Each code starts where the one before it ends, so the base is 1 plus the sizes of the
    // earlier ranges. Code 4 starts at 5, code 30 at 32,769 and code 31 at 49,153, whose 14 extra
    // bits reach 65,536.
    unsigned base = 1;
    for (unsigned i = 0; i < code; ++i) base += 1u << DistanceExtra(i);
    return base;
}

}  // namespace

void Deflate64Writer::FixedLength(unsigned length) {
    // The ranges do not overlap, so at most one code fits. Length 20 is symbol 269 (base 19) with
    // extra value 1, and 258 is symbol 284 with extra value 31. Lengths from 259 up match nothing
    // here and go to code 285, as do those below 3, which it rejects.
    for (unsigned code = 28; code-- > 0;) {
        if (length >= kLengthBase[code] && length - kLengthBase[code] < (1u << LengthExtra(code))) {
            FixedSymbol(257 + code);
            Bits(length - kLengthBase[code], LengthExtra(code));
            return;
        }
    }
    FixedLength285(length);
}

void Deflate64Writer::FixedLength285(unsigned length) {
    // Checked before anything is written: 16 extra bits over a base of 3 end at 65,538.
    if (length < 3 || length > 65538) throw std::invalid_argument("length");
    FixedSymbol(285);
    Bits(length - 3, 16);
}

void Deflate64Writer::FixedDistance(unsigned distance) {
    for (unsigned code = 0; code < 32; ++code) {
        if (distance >= DistanceBase(code) && distance - DistanceBase(code) < (1u << DistanceExtra(code))) {
            // Fixed distance codes are plain 5-bit numbers sent highest bit first, while the extra
            // bits go lowest first. Distance 40,000 is code 30 with 7,231 in 14 bits. Distances of
            // 0 or above 65,536 throw, but whether the stream already holds that much output is up
            // to the caller.
            Code(code, 5);
            Bits(distance - DistanceBase(code), DistanceExtra(code));
            return;
        }
    }
    throw std::invalid_argument("distance");
}

void Deflate64Writer::FixedLiterals(const std::string& text) {
    // Without the cast, a byte from 0x80 up could turn negative and then into a huge symbol
    // number.
    for (char c : text) FixedSymbol(static_cast<unsigned char>(c));
}

HuffmanCode Canonical(const std::vector<std::uint8_t>& lengths) {
    HuffmanCode code{lengths, std::vector<std::uint32_t>(lengths.size())};
    std::uint32_t next = 0;
    // Codes of one length are handed out in symbol order, and doubling `next` moves on to the next
    // length. Lengths {2, 1, 3, 3} give codes 10, 0, 110 and 111. An unused symbol keeps length 0,
    // so Symbol writes no bits for it.
    for (unsigned length = 1; length <= 15; ++length, next <<= 1)
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
            if (lengths[symbol] == length) code.codes[symbol] = next++;
    return code;
}

HuffmanCode Deflate64Writer::DynamicHeader(bool final, unsigned litLenCount, unsigned distanceCount,
                                           const std::vector<std::uint8_t>& codeLengthLengths) {
    // The format fixes this order for sending the code-length code's lengths.
    static constexpr unsigned kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    BlockHeader(final, 2);
    // The counts are sent less their minimum: 286 literal/length codes go out as 29 and 32
    // distance codes as 31.
    Bits(litLenCount - 257, 5);
    Bits(distanceCount - 1, 5);
    Bits(19 - 4, 4);
    for (unsigned symbol : kOrder) Bits(codeLengthLengths.at(symbol), 3);
    return Canonical(codeLengthLengths);
}

std::pair<HuffmanCode, HuffmanCode> Deflate64Writer::DynamicBlock(bool final, const std::vector<std::uint8_t>& litLen,
                                                                  const std::vector<std::uint8_t>& distance) {
    // Every length 0-15 and the three repeat codes, as a complete code.
    std::vector<std::uint8_t> codeLengthLengths(19, 4);
    // Thirteen 4-bit codes and six 5-bit codes fill the code space exactly: 13/16 + 6/32 = 1.
    for (unsigned symbol = 13; symbol < 19; ++symbol) codeLengthLengths[symbol] = 5;
    const HuffmanCode lengthCode = DynamicHeader(final, static_cast<unsigned>(litLen.size()),
                                                 static_cast<unsigned>(distance.size()), codeLengthLengths);
    // Both tables travel as one run of lengths in the same code, literal/length first; the reader
    // splits them by the counts in the header. The caller still has to write the block's body and
    // its symbol 256.
    for (std::uint8_t length : litLen) Symbol(lengthCode, length);
    for (std::uint8_t length : distance) Symbol(lengthCode, length);
    return {Canonical(litLen), Canonical(distance)};
}

std::string Deflate64Writer::Finish() {
    // Padding empties the pending byte, so calling this again returns the same bytes. No
    // end-of-block symbol is added.
    if (pendingBits_ > 0) Bits(0, 8 - pendingBits_);
    return bytes_;
}

namespace {

// Appends a match to what a stream holds.
void Match(std::string& out, std::size_t length, std::size_t distance) {
    // Copied byte by byte because a match may reach into its own output: "ab" with length 5 and
    // distance 2 grows to "abababa". The distance must lie between 1 and the current size.
    for (std::size_t i = 0; i < length; ++i) out += out[out.size() - distance];
}

}  // namespace

std::vector<HandMadeStream> HandMadeDeflate64() {
    std::vector<HandMadeStream> streams;
    {
        // Every length and distance code at its edges, in one fixed block.
        Deflate64Writer writer;
        std::string expected = "ab";
        writer.BlockHeader(true, 1);
        writer.FixedLiterals("ab");
        const std::pair<unsigned, unsigned> matches[] = {
            {65538, 1}, {65538, 2}, {258, 3}, {259, 3}, {257, 65536}, {3, 32768}, {4, 32769}, {5, 49152},
            {6, 49153}, {65538, 65536}, {10, 24577}, {227, 4}, {65537, 7}, {4000, 65535},
        };
        // The order matters, since a distance may not exceed the output so far: the first two
        // matches build up more than 65,536 bytes before the far ones need them. The 'x' varies
        // the data; without it the first two matches would yield nothing but 'b'.
        for (const auto& [length, distance] : matches) {
            writer.FixedMatch(length, distance);
            Match(expected, length, distance);
            writer.FixedLiterals("x");
            expected += 'x';
        }
        // Code 285 also carries the shortest lengths.
        for (unsigned length : {3u, 4u, 258u}) {
            // Called directly because FixedMatch would pick symbols 257, 258 and 284 for these
            // lengths.
            writer.FixedLength285(length);
            writer.FixedDistance(1);
            Match(expected, length, 1);
        }
        writer.FixedSymbol(256);
        streams.push_back({"fixed-long-matches", writer.Finish(), expected});
    }
    {
        // Empty blocks of each kind, stored blocks that fill the window and
        // matches that reach from a fixed block back into them.
        Deflate64Writer writer;
        std::string expected;
        writer.Stored(false, "");
        writer.BlockHeader(false, 1);
        writer.FixedSymbol(256);
        // 65,535 bytes is the most one stored block can hold, so it takes two to exceed the
        // 65,536-byte window.
        for (unsigned seed : {21u, 22u}) {
            const std::string data = RandomBytes(65'535, seed);
            writer.Stored(false, data);
            expected += data;
        }
        writer.BlockHeader(false, 1);
        // Starts at the last byte of the first stored block and runs through the second; its final
        // two bytes repeat its own first two.
        writer.FixedMatch(65538, 65536);
        Match(expected, 65538, 65536);
        writer.FixedMatch(300, 100'000 - 65'536);
        Match(expected, 300, 100'000 - 65'536);
        writer.FixedSymbol(256);
        writer.Stored(false, "stored");
        expected += "stored";
        writer.BlockHeader(true, 1);
        // Repeats "stored" 10,923 times across the block boundary.
        writer.FixedMatch(65538, 6);
        Match(expected, 65538, 6);
        writer.FixedSymbol(256);
        streams.push_back({"blocks", writer.Finish(), expected});
    }
    {
        // Codes of every length 1-15 in both codes, so that the longest go
        // through the decoder's subtables: literals 'a'-'l', end of block,
        // lengths 3 and 4 and code 285; distances 1-14 and codes 30 and 31.
        // Code 285 and distance code 31 are 15 bits long: with all their
        // extra bits a match takes 60 bits.
        std::vector<std::uint8_t> litLen(286, 0), distance(32, 0);
        const unsigned litSymbols[16] = {'a', 'b', 257, 'c', 'd', 'e', 'f', 'g',
                                         'h', 'i', 'j', 258, 'k', 'l', 256, 285};
        const unsigned distanceSymbols[16] = {0, 1, 2, 3, 4, 30, 5, 6, 7, 8, 9, 10, 11, 12, 13, 31};
        // Lengths 1 to 14 are used once and 15 twice, which makes each code complete. 'a' gets 1
        // bit, while 256 and 285 get 15.
        for (unsigned i = 0; i < 16; ++i) {
            litLen[litSymbols[i]] = static_cast<std::uint8_t>(std::min(i + 1, 15u));
            distance[distanceSymbols[i]] = static_cast<std::uint8_t>(std::min(i + 1, 15u));
        }
        Deflate64Writer writer;
        // The stored bytes and the 12 literals after them make 65,547 bytes of history, enough for
        // the 65,536 distance used below. `expected` relies on the same seed giving the same bytes
        // again.
        writer.Stored(false, RandomBytes(65'535, 23));
        std::string expected = RandomBytes(65'535, 23);
        const auto [lit, dist] = writer.DynamicBlock(true, litLen, distance);
        for (unsigned c = 'a'; c <= 'l'; ++c) {
            writer.Symbol(lit, c);
            expected += static_cast<char>(c);
        }
        // (length symbol, its extra bits' value, distance code, its extra bits' value)
        const unsigned matches[][4] = {{257, 0, 0, 0},     {258, 0, 13, 31}, {285, 65535, 31, 16383},
                                       {285, 0, 30, 0},    {257, 0, 12, 0},  {285, 1000, 11, 15},
                                       {285, 255, 31, 0},  {258, 0, 30, 16383}};
        for (const auto& [symbol, extra, code, distanceExtra] : matches) {
            // The base table ends at symbol 284, so 285 is handled apart. For example {285, 1000,
            // 11, 15} means length 1,003 at distance 49 + 15 = 64.
            const unsigned extraBits = symbol == 285 ? 16 : LengthExtra(symbol - 257);
            const unsigned length = (symbol == 285 ? 3 : kLengthBase[symbol - 257]) + extra;
            writer.Symbol(lit, symbol);
            writer.Bits(extra, extraBits);
            writer.Symbol(dist, code);
            writer.Bits(distanceExtra, DistanceExtra(code));
            Match(expected, length, DistanceBase(code) + distanceExtra);
        }
        // The longest matches at every bit position.
        for (unsigned i = 0; i < 24; ++i) {
            // 'a' takes 1 bit and a match 60, so the changing number of literals shifts the start
            // of the matches through all eight bit offsets within a byte.
            for (unsigned k = 0; k < i % 8; ++k) {
                writer.Symbol(lit, 'a');
                expected += 'a';
            }
            writer.Symbol(lit, 285);
            writer.Bits(0xffe0 + i, 16);
            writer.Symbol(dist, 31);
            writer.Bits(0x3fe0 + i, 14);
            // Length runs from 65,507 and distance from 65,505, so these matches overlap
            // themselves by two bytes.
            Match(expected, 3 + 0xffe0 + i, DistanceBase(31) + 0x3fe0 + i);
        }
        writer.Symbol(lit, 256);
        streams.push_back({"dynamic-long-codes", writer.Finish(), expected});
    }
    return streams;
}

}  // namespace fixture
