// An entry's data as a stream of its decoded bytes, from its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "archive/zip_archive.hpp"

// Decodes an entry in pieces: its memory is a few buffers of a few hundred
// KiB, and the decoder's dictionary or window, which is held to
// DecoderMemoryBudget().
class EntryReader {
public:
    // Why no more bytes come.
    enum class Ending {
        Whole,        // all is well so far: every byte asked for came
        Short,        // the data ended, or broke off, before the stated length
        BadCrc,       // every byte came but the CRC-32 does not match
        Unsupported,  // encrypted, or a method this build cannot decode: nothing comes
        NoMemory,     // the decoder could not have the memory it needs
    };

    // Ready to read `entry` of `archive`, which must outlive it. Whether the
    // entry can be decoded at all is known from here on (ending()): the
    // first piece is decoded here, so a stream that needs more memory than
    // its budget says NoMemory before any byte was read. Any other failure
    // in that piece shows in ending() once the bytes before it were read.
    EntryReader(const ZipArchive& archive, const EntryRecord& entry);
    // The same with a memory budget of the caller's instead of
    // DecoderMemoryBudget().
    EntryReader(const ZipArchive& archive, const EntryRecord& entry, std::uint64_t memoryBudget);
    ~EntryReader();
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // The length to announce: the stated uncompressed size; for a stored
    // entry its compressed size, which is exact.
    std::uint64_t length() const;

    // Fills the front of `out` with the next bytes and answers how many:
    // fewer than asked only once no more can come (all length() bytes were
    // given, or ending() says why not). Never more than length() in all. The
    // last byte comes only after the CRC-32 of the whole entry has matched:
    // with a mismatch every byte but the last comes, and ending() says BadCrc.
    std::size_t Read(std::span<char> out);
    // The next bytes as Read would give them, at most `limit`, seen where
    // the reader holds them decoded already (a small entry decoded whole):
    // no copy. Valid until the next call; empty when none are held, and
    // then Read gives what comes next.
    std::string_view ReadHeld(std::size_t limit);

    // Moves on by `count` bytes without handing them out: they are read (or
    // decoded) and dropped, so that the CRC-32 still covers the whole entry;
    // false when the data ends first. (A part of a stored entry that does
    // not reach its end is sent from the file, not through a reader.) In
    // the resident mode a compressed entry goes on from its last seek point
    // before the new place, when that is past what was decoded: the CRC-32
    // of the bytes before the point was taken when they were decoded, so
    // the check before the last byte still covers the whole entry.
    bool Skip(std::uint64_t count);

    Ending ending() const;

    // How deep a range may start for the decoding up to it to be at most
    // `limit` decoded bytes (RangeDecodeLimit): `limit` from the entry's
    // start, and as far past each of its seek points; no bound for a
    // stored entry or the largest `limit`.
    std::uint64_t RangesUpTo(std::uint64_t limit) const;

    // What is already known against the entry before any byte is read: a
    // failure met in the piece decoded ahead, or a CRC-32 that cannot
    // match (every byte was decoded ahead, or the entry is empty and its
    // CRC-32 is not 0); else ending().
    Ending Foreseen() const;

    // Where a stored entry's bytes begin in the file when all of them lie in
    // it, so that a part of it can be sent by the kernel's copy; absent for
    // every other entry.
    std::optional<std::uint64_t> StoredDataStart() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
