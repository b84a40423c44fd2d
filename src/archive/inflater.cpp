#include "archive/inflater.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The buffer: the window (the last 64 KiB decoded, which distances reach
// back into) followed by decoded bytes not yet handed out. Symbols are
// decoded only while the end is below kDecodeLimit, so the longest match
// and the 8-byte overshoot of the match copy always fit behind it.
constexpr std::size_t kWindow = 64 * 1024;
constexpr std::size_t kMaxMatch = 65538;
constexpr std::size_t kCopyOvershoot = 8;
constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::size_t kDecodeLimit = kBufferSize - kMaxMatch - kCopyOvershoot;
static_assert(kDecodeLimit > 2 * kWindow);

// The fast loop reads the input 8 bytes at a time, twice per symbol.
constexpr std::size_t kFastInput = 16;

// A table entry: the bits it consumes (0-7), its extra bits or, for a
// subtable pointer, the subtable's index bits (8-12), flags (13-15), and its
// value (16-31): the literal byte, length or distance base, or subtable
// start. A special entry is the end of the block (value 0) or a code that
// is not valid here (value 1).
constexpr std::uint32_t kSpecial = 1u << 13;
constexpr std::uint32_t kSubtable = 1u << 14;
constexpr std::uint32_t kLiteral = 1u << 15;
constexpr std::uint32_t kEndOfBlock = kSpecial;
constexpr std::uint32_t kInvalid = kSpecial | (1u << 16);

constexpr unsigned Used(std::uint32_t entry) { return entry & 0xff; }
constexpr unsigned Extra(std::uint32_t entry) { return (entry >> 8) & 0x1f; }
constexpr std::uint32_t Value(std::uint32_t entry) { return entry >> 16; }
constexpr std::uint64_t Mask(unsigned count) { return (std::uint64_t{1} << count) - 1; }

constexpr std::uint32_t Entry(std::uint32_t value, unsigned extra) { return value << 16 | extra << 8; }

// What each literal/length symbol stands for (without the bits it uses).
// Deflate64 gives code 285 the length base 3 and 16 extra bits, where
// Deflate has 258 and none, and only Deflate64 has distance codes 30 and
// 31; 286 and 287 exist only in the fixed code and are invalid.
struct SymbolEntries {
    std::uint32_t litLen[288];
    std::uint32_t distance[32];
    std::uint32_t codeLength[19];

    explicit constexpr SymbolEntries(bool deflate64) : litLen(), distance(), codeLength() {
        for (std::uint32_t i = 0; i < 256; ++i) litLen[i] = Entry(i, 0) | kLiteral;
        litLen[256] = kEndOfBlock;
        constexpr std::uint16_t lengthBase[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
                                                  27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
        for (unsigned i = 0; i < 28; ++i) litLen[257 + i] = Entry(lengthBase[i], i < 8 ? 0 : (i - 4) / 4);
        litLen[285] = deflate64 ? Entry(3, 16) : Entry(258, 0);
        litLen[286] = litLen[287] = kInvalid;
        std::uint32_t base = 1;
        for (unsigned i = 0; i < 32; ++i) {
            const unsigned extra = i < 4 ? 0 : (i - 2) / 2;
            distance[i] = i >= 30 && !deflate64 ? kInvalid : Entry(base, extra);
            base += 1u << extra;
        }
        for (std::uint32_t i = 0; i < 19; ++i) codeLength[i] = Entry(i, 0);
    }
};
constexpr SymbolEntries kSymbols64(true);
constexpr SymbolEntries kSymbolsDeflate(false);
static_assert(Value(kSymbols64.distance[30]) == 32769 && Extra(kSymbols64.distance[31]) == 14);
static_assert(Value(kSymbols64.distance[31]) == 49153 && Value(kSymbols64.litLen[284]) == 227);
static_assert(Value(kSymbolsDeflate.litLen[285]) == 258 && kSymbolsDeflate.distance[30] == kInvalid);

const SymbolEntries& SymbolsOf(Inflater::Format format) {
    return format == Inflater::Format::Deflate64 ? kSymbols64 : kSymbolsDeflate;
}

constexpr unsigned kMaxCodeLength = 15;

constexpr unsigned Reverse(unsigned code, unsigned length) {
    unsigned reversed = 0;
    for (unsigned i = 0; i < length; ++i, code >>= 1) reversed = reversed << 1 | (code & 1);
    return reversed;
}

// Builds the decoding table of a canonical Huffman code from its code
// lengths. False for an oversubscribed code, and for an incomplete one
// unless `allowSingle` and it is a single code of one bit (a distance code
// for one distance) or empty; unused entries (which only such codes have)
// decode as invalid after one bit, which is all it takes to tell, as zlib
// tells it.
constexpr bool BuildTable(const std::uint8_t* lengths, unsigned count, const std::uint32_t* entries,
                          unsigned primaryBits, std::uint32_t* table, std::size_t capacity, bool allowSingle) {
    unsigned perLength[kMaxCodeLength + 1] = {};
    for (unsigned i = 0; i < count; ++i) ++perLength[lengths[i]];
    perLength[0] = 0;
    int left = 1;
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        left = left * 2 - static_cast<int>(perLength[length]);
        if (left < 0) return false;
    }
    const unsigned used = count - [&] {
        unsigned zeros = 0;
        for (unsigned i = 0; i < count; ++i) zeros += lengths[i] == 0;
        return zeros;
    }();
    if (left > 0 && !(used == 0 || (allowSingle && used == 1 && perLength[1] == 1))) return false;

    // Symbols in canonical order (by length, then symbol) with their codes.
    unsigned next[kMaxCodeLength + 2] = {};
    unsigned code[kMaxCodeLength + 1] = {};
    for (unsigned length = 1; length <= kMaxCodeLength; ++length) {
        next[length + 1] = next[length] + perLength[length];
        code[length] = (code[length - 1] + perLength[length - 1]) << 1;
    }
    std::uint16_t sorted[288] = {};
    for (unsigned i = 0; i < count; ++i)
        if (lengths[i] != 0) sorted[next[lengths[i]]++] = static_cast<std::uint16_t>(i);

    const std::size_t primarySize = std::size_t{1} << primaryBits;
    std::fill(table, table + primarySize, kInvalid | 1);
    std::size_t tableEnd = primarySize;
    unsigned codes[288] = {};
    for (unsigned i = 0; i < used; ++i) codes[i] = code[lengths[sorted[i]]]++;

    for (unsigned i = 0; i < used;) {
        const unsigned length = lengths[sorted[i]];
        if (length <= primaryBits) {
            const std::uint32_t entry = entries[sorted[i]] | length;
            for (std::size_t at = Reverse(codes[i], length); at < primarySize; at += std::size_t{1} << length)
                table[at] = entry;
            ++i;
            continue;
        }
        // The codes that share these first bits are next to each other in
        // canonical order; their subtable is as deep as the longest of them.
        const auto prefixOf = [&](unsigned k) { return codes[k] >> (lengths[sorted[k]] - primaryBits); };
        const unsigned prefix = prefixOf(i);
        unsigned last = i, deepest = length;
        while (last < used && prefixOf(last) == prefix) deepest = std::max<unsigned>(deepest, lengths[sorted[last++]]);
        const unsigned subBits = deepest - primaryBits;
        const std::size_t subSize = std::size_t{1} << subBits;
        if (tableEnd + subSize > capacity) return false;  // cannot happen with the sizes in the header
        std::fill(table + tableEnd, table + tableEnd + subSize, kInvalid | subBits);
        table[Reverse(prefix, primaryBits)] =
            static_cast<std::uint32_t>(tableEnd) << 16 | subBits << 8 | kSubtable | primaryBits;
        for (; i < last; ++i) {
            const unsigned rest = lengths[sorted[i]] - primaryBits;
            const std::uint32_t entry = entries[sorted[i]] | rest;
            for (std::size_t at = Reverse(codes[i] & static_cast<unsigned>(Mask(rest)), rest); at < subSize;
                 at += std::size_t{1} << rest)
                table[tableEnd + at] = entry;
        }
        tableEnd += subSize;
    }
    return true;
}

// The fixed code's tables, indexed like the dynamic ones (no subtables:
// its codes are at most 9 bits).
template <unsigned LitLenBits, unsigned DistanceBits>
struct FixedTables {
    std::uint32_t litLen[1u << LitLenBits];
    std::uint32_t distance[1u << DistanceBits];

    explicit constexpr FixedTables(const SymbolEntries& symbols) : litLen(), distance() {
        std::uint8_t lengths[288];
        std::fill(lengths, lengths + 144, 8);
        std::fill(lengths + 144, lengths + 256, 9);
        std::fill(lengths + 256, lengths + 280, 7);
        std::fill(lengths + 280, lengths + 288, 8);
        BuildTable(lengths, 288, symbols.litLen, LitLenBits, litLen, std::size(litLen), false);
        std::fill(lengths, lengths + 32, 5);
        BuildTable(lengths, 32, symbols.distance, DistanceBits, distance, std::size(distance), false);
    }
};


// Looks up the next code in `bits`, of which `count` are known (the others
// zero). False when more bits are needed to tell.
bool Lookup(const std::uint32_t* table, unsigned primaryBits, std::uint64_t bits, unsigned count,
            std::uint32_t& entry, unsigned& used) {
    std::uint32_t found = table[bits & Mask(primaryBits)];
    unsigned total = Used(found);
    if (found & kSubtable) {
        if (count < primaryBits) return false;
        found = table[Value(found) + ((bits >> primaryBits) & Mask(Extra(found)))];
        total = primaryBits + Used(found);
    }
    if (total > count) return false;
    entry = found;
    used = total;
    return true;
}

// Copies a match behind `out` in the buffer that starts at `start`; false
// for a distance past the start of what was decoded. May write up to
// kCopyOvershoot bytes past the match.
inline unsigned char* CopyMatch(unsigned char* out, const unsigned char* start, std::uint32_t length,
                                std::uint32_t distance) {
    if (distance > static_cast<std::size_t>(out - start)) return nullptr;
    const unsigned char* from = out - distance;
    unsigned char* const end = out + length;
    if (distance >= 8) {
        do {
            std::uint64_t word;
            std::memcpy(&word, from, 8);
            std::memcpy(out, &word, 8);
            from += 8;
            out += 8;
        } while (out < end);
    } else if (distance == 1) {
        std::memset(out, *from, length);
    } else {
        for (; out < end; ++out, ++from) *out = *from;
    }
    return end;
}

}  // namespace

Inflater::Inflater(Format format) : buffer_(new unsigned char[kBufferSize]), format_(format) {}

Inflater::~Inflater() = default;

Inflater::Status Inflater::Step(std::span<const unsigned char>& input, std::span<char>& output) {
    const std::size_t before = input.size();
    const Status status = Run(input, output);
    consumed_ += before - input.size();
    return status;
}

Inflater::Status Inflater::Run(std::span<const unsigned char>& input, std::span<char>& output) {
    for (;;) {
        const std::size_t count = std::min(end_ - flushed_, output.size());
        if (count > 0) {
            std::memcpy(output.data(), buffer_.get() + flushed_, count);
            output = output.subspan(count);
            flushed_ += count;
        }
        if (flushed_ < end_) return Status::Progress;
        if (state_ == State::Failed) return Status::Error;
        if (state_ == State::Done) return Status::End;
        if (end_ >= kDecodeLimit) {
            // Everything was handed out: keep just the window.
            std::memmove(buffer_.get(), buffer_.get() + end_ - kWindow, kWindow);
            base_ += end_ - kWindow;
            end_ = flushed_ = kWindow;
        }
        if (Decode(input) == Stop::NeedInput) {
            if (end_ == flushed_) return Status::Progress;
        }
    }
}

bool Inflater::Pull(std::span<const unsigned char>& input) {
    if (input.empty()) return false;
    bits_ |= std::uint64_t{input.front()} << bitCount_;
    bitCount_ += 8;
    input = input.subspan(1);
    return true;
}

bool Inflater::Need(std::span<const unsigned char>& input, unsigned count) {
    while (bitCount_ < count)
        if (!Pull(input)) return false;
    return true;
}

std::uint32_t Inflater::Take(unsigned count) {
    const auto value = static_cast<std::uint32_t>(bits_ & Mask(count));
    bits_ >>= count;
    bitCount_ -= count;
    return value;
}

bool Inflater::Next(std::span<const unsigned char>& input, const std::uint32_t* table,
                            unsigned primaryBits, std::uint32_t& entry, unsigned& used) {
    while (!Lookup(table, primaryBits, bits_, bitCount_, entry, used))
        if (!Pull(input)) return false;
    return true;
}

Inflater::Stop Inflater::Decode(std::span<const unsigned char>& input) {
    static constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                          11, 4,  12, 3, 13, 2, 14, 1, 15};
    if (skipBits_ > 0) {
        if (!Need(input, skipBits_)) return Stop::NeedInput;
        Take(skipBits_);
        skipBits_ = 0;
    }
    for (;;) {
        switch (state_) {
        case State::BlockHeader: {
            if (!Need(input, 3)) return Stop::NeedInput;
            const std::uint32_t header = Take(3);
            finalBlock_ = (header & 1) != 0;
            switch (header >> 1) {
            case 0:
                Take(bitCount_ & 7);
                state_ = State::StoredHeader;
                break;
            case 1:
                UseFixedTables();
                state_ = State::Symbols;
                break;
            case 2:
                state_ = State::TableHeader;
                break;
            default:
                Fail();
                return Stop::Finished;
            }
            break;
        }
        case State::StoredHeader: {
            if (!Need(input, 32)) return Stop::NeedInput;
            const std::uint32_t lengths = Take(32);
            storedLeft_ = lengths & 0xffff;
            if ((lengths >> 16) != (~storedLeft_ & 0xffff)) {
                Fail();
                return Stop::Finished;
            }
            state_ = State::Stored;
            break;
        }
        case State::Stored: {
            // Whole bytes still in the bit buffer come first (there are none
            // after a header read byte by byte, but nothing relies on it).
            while (storedLeft_ > 0 && bitCount_ >= 8 && end_ < kDecodeLimit) {
                buffer_[end_++] = static_cast<unsigned char>(Take(8));
                --storedLeft_;
            }
            const std::size_t count =
                bitCount_ >= 8 ? 0 : std::min({std::size_t{storedLeft_}, input.size(), kDecodeLimit - end_});
            // (An empty input may have no bytes behind it at all, as after a resumed point.)
            if (count > 0) std::memcpy(buffer_.get() + end_, input.data(), count);
            input = input.subspan(count);
            end_ += count;
            storedLeft_ -= static_cast<std::uint32_t>(count);
            if (storedLeft_ == 0) {
                EndBlock();
                break;
            }
            return end_ >= kDecodeLimit ? Stop::Full : Stop::NeedInput;
        }
        case State::TableHeader: {
            if (!Need(input, 14)) return Stop::NeedInput;
            litLenCount_ = 257 + Take(5);
            distanceCount_ = 1 + Take(5);
            codeLengthCount_ = 4 + Take(4);
            // Codes 286 and 287 cannot occur, nor in Deflate distance codes
            // 30 and 31; zlib refuses a table that lists them, and so does
            // this decoder.
            if (litLenCount_ > 286 || (format_ == Format::Deflate && distanceCount_ > 30)) {
                Fail();
                return Stop::Finished;
            }
            std::fill(std::begin(codeLengthLengths_), std::end(codeLengthLengths_), std::uint8_t{0});
            lengthsRead_ = 0;
            state_ = State::CodeLengthCodes;
            break;
        }
        case State::CodeLengthCodes: {
            for (; lengthsRead_ < codeLengthCount_; ++lengthsRead_) {
                if (!Need(input, 3)) return Stop::NeedInput;
                codeLengthLengths_[kCodeLengthOrder[lengthsRead_]] = static_cast<std::uint8_t>(Take(3));
            }
            if (!BuildTable(codeLengthLengths_, 19, kSymbols64.codeLength, kCodeLengthBits, codeLengthTable_,
                            kCodeLengthTableSize, false)) {
                Fail();
                return Stop::Finished;
            }
            // A code of no code lengths at all reads, as in zlib, as a
            // length of 0 for every bit, until the missing end-of-block
            // code shows the table is bad.
            if (std::all_of(std::begin(codeLengthLengths_), std::end(codeLengthLengths_),
                            [](std::uint8_t length) { return length == 0; })) {
                std::fill(std::begin(codeLengthTable_), std::end(codeLengthTable_), Entry(0, 0) | 1);
            }
            lengthsRead_ = 0;
            state_ = State::CodeLengths;
            break;
        }
        case State::CodeLengths: {
            const unsigned total = litLenCount_ + distanceCount_;
            while (lengthsRead_ < total) {
                std::uint32_t entry;
                unsigned used;
                if (!Next(input, codeLengthTable_, kCodeLengthBits, entry, used)) return Stop::NeedInput;
                if (entry & kSpecial) {
                    Fail();
                    return Stop::Finished;
                }
                const std::uint32_t symbol = Value(entry);
                if (symbol < 16) {
                    Take(used);
                    lengths_[lengthsRead_++] = static_cast<std::uint8_t>(symbol);
                    continue;
                }
                // 16 repeats the previous length 3-6 times, 17 and 18 write
                // 3-10 and 11-138 zeros.
                const unsigned extra = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
                if (!Need(input, used + extra)) return Stop::NeedInput;
                Take(used);
                const unsigned repeat = Take(extra) + (symbol == 18 ? 11 : 3);
                if ((symbol == 16 && lengthsRead_ == 0) || repeat > total - lengthsRead_) {
                    Fail();
                    return Stop::Finished;
                }
                const std::uint8_t value = symbol == 16 ? lengths_[lengthsRead_ - 1] : 0;
                std::fill(lengths_ + lengthsRead_, lengths_ + lengthsRead_ + repeat, value);
                lengthsRead_ += repeat;
            }
            if (!BuildDynamicTables()) {
                Fail();
                return Stop::Finished;
            }
            state_ = State::Symbols;
            break;
        }
        case State::Symbols:
        case State::Distance: {
            const Stop stop = DecodeSymbols(input);
            if (stop != Stop::Continue) return stop;
            break;
        }
        case State::Done:
        case State::Failed:
            return Stop::Finished;
        }
    }
}

void Inflater::UseFixedTables() {
    static constexpr FixedTables<kLitLenBits, kDistanceBits> kFixed64(kSymbols64);
    static constexpr FixedTables<kLitLenBits, kDistanceBits> kFixedDeflate(kSymbolsDeflate);
    const auto& fixed = format_ == Format::Deflate64 ? kFixed64 : kFixedDeflate;
    litLen_ = fixed.litLen;
    distance_ = fixed.distance;
}

bool Inflater::BuildDynamicTables() {
    // A block without an end-of-block code could never end.
    if (lengths_[256] == 0) return false;
    const SymbolEntries& symbols = SymbolsOf(format_);
    if (!BuildTable(lengths_, litLenCount_, symbols.litLen, kLitLenBits, litLenTable_, kLitLenTableSize, true))
        return false;
    if (!BuildTable(lengths_ + litLenCount_, distanceCount_, symbols.distance, kDistanceBits, distanceTable_,
                    kDistanceTableSize, true))
        return false;
    litLen_ = litLenTable_;
    distance_ = distanceTable_;
    return true;
}

Inflater::Stop Inflater::DecodeSymbols(std::span<const unsigned char>& input) {
    for (;;) {
        if (end_ >= kDecodeLimit) return Stop::Full;
        if (state_ == State::Symbols) {
            if (input.size() >= kFastInput) {
                FastSymbols(input);
                if (state_ != State::Symbols) return Stop::Continue;
                continue;
            }
            std::uint32_t entry;
            unsigned used;
            if (!Next(input, litLen_, kLitLenBits, entry, used)) return Stop::NeedInput;
            if (entry & kLiteral) {
                Take(used);
                buffer_[end_++] = static_cast<unsigned char>(Value(entry));
                continue;
            }
            if (entry & kSpecial) {
                Take(used);
                if (Value(entry) == Value(kEndOfBlock)) {
                    EndBlock();
                } else {
                    Fail();
                }
                return Stop::Continue;
            }
            if (!Need(input, used + Extra(entry))) return Stop::NeedInput;
            Take(used);
            matchLength_ = Value(entry) + Take(Extra(entry));
            state_ = State::Distance;
        }
        std::uint32_t entry;
        unsigned used;
        if (!Next(input, distance_, kDistanceBits, entry, used)) return Stop::NeedInput;
        if (entry & kSpecial) {
            Fail();
            return Stop::Continue;
        }
        if (!Need(input, used + Extra(entry))) return Stop::NeedInput;
        Take(used);
        const std::uint32_t distance = Value(entry) + Take(Extra(entry));
        unsigned char* const out = CopyMatch(buffer_.get() + end_, buffer_.get(), matchLength_, distance);
        if (out == nullptr) {
            Fail();
            return Stop::Continue;
        }
        end_ = static_cast<std::size_t>(out - buffer_.get());
        state_ = State::Symbols;
    }
}

void Inflater::FastSymbols(std::span<const unsigned char>& input) {
    const unsigned char* in = input.data();
    const unsigned char* const inStart = in;
    const unsigned char* const inLast = in + input.size() - kFastInput;
    unsigned char* const start = buffer_.get();
    unsigned char* out = start + end_;
    unsigned char* const outLast = start + kDecodeLimit;
    const std::uint32_t* const litLen = litLen_;
    const std::uint32_t* const distanceTable = distance_;
    std::uint64_t bits = bits_;
    unsigned count = bitCount_;

    // Tops the bit buffer up to 56-63 bits with one unaligned load. The bits
    // above `count` are those of the next bytes, so a later load ORs in the
    // same values.
    const auto refill = [&] {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        bits |= word << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    const auto lookup = [&](const std::uint32_t* table, unsigned primaryBits) {
        std::uint32_t entry = table[bits & Mask(primaryBits)];
        if (entry & kSubtable) {
            bits >>= primaryBits;
            count -= primaryBits;
            entry = table[Value(entry) + (bits & Mask(Extra(entry)))];
        }
        bits >>= Used(entry);
        count -= Used(entry);
        return entry;
    };

    while (in <= inLast && out < outLast) {
        refill();
        std::uint32_t entry = lookup(litLen, kLitLenBits);
        if (entry & kLiteral) {
            *out++ = static_cast<unsigned char>(Value(entry));
            continue;
        }
        if (entry & kSpecial) {
            if (Value(entry) == Value(kEndOfBlock)) {
                EndBlock();
            } else {
                Fail();
            }
            break;
        }
        const std::uint32_t length = Value(entry) + static_cast<std::uint32_t>(bits & Mask(Extra(entry)));
        bits >>= Extra(entry);
        count -= Extra(entry);
        // A distance takes at most 15 + 14 bits.
        if (count < 29) refill();
        entry = lookup(distanceTable, kDistanceBits);
        if (entry & kSpecial) {
            Fail();
            break;
        }
        const std::uint32_t distance = Value(entry) + static_cast<std::uint32_t>(bits & Mask(Extra(entry)));
        bits >>= Extra(entry);
        count -= Extra(entry);
        unsigned char* const after = CopyMatch(out, start, length, distance);
        if (after == nullptr) {
            Fail();
            break;
        }
        out = after;
    }
    end_ = static_cast<std::size_t>(out - start);

    // Whole bytes left in the bit buffer go back to the input, so that the
    // slow path and the end of the stream see exactly the bytes not used.
    const unsigned unread =
        std::min<unsigned>(count >> 3, static_cast<unsigned>(std::min<std::size_t>(in - inStart, 8)));
    in -= unread;
    count -= unread * 8;
    bits_ = bits & Mask(count);
    bitCount_ = count;
    input = input.subspan(static_cast<std::size_t>(in - inStart));
}

namespace {

// A point's state: what block it is in, then the window.
enum class PointBlock : std::uint8_t { Header, Stored, Fixed, Dynamic };
struct PointHeader {
    PointBlock block;
    std::uint8_t finalBlock;
    std::uint16_t litLenCount, distanceCount;
    std::uint32_t storedLeft;
    std::uint8_t lengths[286 + 32];
};

}  // namespace

std::optional<SeekPoint> Inflater::Mark() const {
    PointHeader header{};
    switch (state_) {
    case State::BlockHeader: header.block = PointBlock::Header; break;
    case State::Stored: header.block = PointBlock::Stored; break;
    case State::Symbols: header.block = litLen_ == litLenTable_ ? PointBlock::Dynamic : PointBlock::Fixed; break;
    default: return std::nullopt;  // inside a header or a match: not a place to start from
    }
    if (skipBits_ > 0) return std::nullopt;
    header.finalBlock = finalBlock_ ? 1 : 0;
    header.storedLeft = storedLeft_;
    header.litLenCount = static_cast<std::uint16_t>(litLenCount_);
    header.distanceCount = static_cast<std::uint16_t>(distanceCount_);
    std::copy(std::begin(lengths_), std::end(lengths_), header.lengths);
    const std::size_t reach = format_ == Format::Deflate64 ? kWindow : kWindow / 2;
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(reach, decoded()));
    SeekPoint point;
    point.output = decoded();
    point.inputBit = consumed_ * 8 - bitCount_;
    point.state.resize(sizeof header + window);
    std::memcpy(point.state.data(), &header, sizeof header);
    std::memcpy(point.state.data() + sizeof header, buffer_.get() + end_ - window, window);
    return point;
}

bool Inflater::Resume(const SeekPoint& point) {
    PointHeader header{};
    if (point.state.size() < sizeof header || point.state.size() - sizeof header > kWindow) return false;
    std::memcpy(&header, point.state.data(), sizeof header);
    const std::size_t window = point.state.size() - sizeof header;
    if (window > point.output) return false;
    finalBlock_ = header.finalBlock != 0;
    storedLeft_ = header.storedLeft;
    switch (header.block) {
    case PointBlock::Header: state_ = State::BlockHeader; break;
    case PointBlock::Stored: state_ = State::Stored; break;
    case PointBlock::Fixed:
        UseFixedTables();
        state_ = State::Symbols;
        break;
    case PointBlock::Dynamic:
        if (header.litLenCount < 257 || header.litLenCount > 286 || header.distanceCount < 1 ||
            header.distanceCount > 32) {
            return false;
        }
        litLenCount_ = header.litLenCount;
        distanceCount_ = header.distanceCount;
        std::copy(std::begin(header.lengths), std::end(header.lengths), lengths_);
        if (!BuildDynamicTables()) return false;
        state_ = State::Symbols;
        break;
    default: return false;
    }
    std::memcpy(buffer_.get(), point.state.data() + sizeof header, window);
    end_ = flushed_ = window;
    base_ = point.output - window;
    bits_ = 0;
    bitCount_ = 0;
    consumed_ = point.inputBit / 8;
    skipBits_ = static_cast<unsigned>(point.inputBit % 8);
    return true;
}
