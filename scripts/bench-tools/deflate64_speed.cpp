// Times zipcgi's Deflate64 decoder against zlib's inflate on the same data,
// compressed by 7-Zip once as Deflate64 and once as Deflate (each the first
// entry of a zip archive). Both decode in a stream into a 1 MiB buffer, as
// an entry is sent out.
//
//   deflate64_speed compare DEFLATE64.zip DEFLATE.zip [RUNS]
//       alternates the two RUNS times (default 5) and prints the medians
//       side by side with their ratio
//   deflate64_speed deflate DEFLATE.zip [RUNS]
//       the ways a deflated entry can be decoded: zlib's inflate and the
//       program's own decoder in a stream into a 1 MiB buffer, and
//       libdeflate's one call into a buffer of the whole entry
//   deflate64_speed deflate64 DEFLATE64.zip
//   deflate64_speed inflate DEFLATE.zip
//   deflate64_speed own-inflate DEFLATE.zip
//       decodes once (for scripts/bench, which times whole runs): the
//       program's decoder on Deflate64, zlib or the program's decoder on
//       Deflate
//
// Every run checks that all of the entry came out; the CRC is checked by
// an untimed run of each before the timed ones of compare.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "archive/inflater.hpp"

namespace {

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "deflate64_speed: %s\n", message.c_str());
    std::exit(1);
}

std::uint32_t Get16(const std::string& bytes, std::size_t at) {
    if (at + 2 > bytes.size()) Die("archive cut short");
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
}
std::uint32_t Get32(const std::string& bytes, std::size_t at) { return Get16(bytes, at) | Get16(bytes, at + 2) << 16; }

struct Entry {
    unsigned method;
    std::string stream;  // the compressed bytes
    std::uint32_t crc;
    std::uint64_t size;
};

// The first entry of a small archive without zip64 records, as 7z writes it.
Entry FirstEntry(const char* path, unsigned method) {
    std::ifstream file(path, std::ios::binary);
    if (!file) Die(std::string("cannot read ") + path);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    if (end == std::string::npos) Die(std::string("no end record in ") + path);
    const std::size_t central = Get32(bytes, end + 16);
    if (Get32(bytes, central) != 0x02014b50) Die("bad central record");
    Entry entry{Get16(bytes, central + 10), {}, Get32(bytes, central + 16), Get32(bytes, central + 24)};
    if (entry.method != method) Die(std::string(path) + ": entry method is not " + std::to_string(method));
    const std::size_t local = Get32(bytes, central + 42);
    const std::size_t data = local + 30 + Get16(bytes, local + 26) + Get16(bytes, local + 28);
    const std::size_t compressed = Get32(bytes, central + 20);
    if (data + compressed > bytes.size()) Die("archive cut short");
    entry.stream = bytes.substr(data, compressed);
    return entry;
}

constexpr std::size_t kOutput = 1 << 20;

void Check(const Entry& entry, std::uint64_t size, bool withCrc, uLong crc, const char* what) {
    if (size != entry.size || (withCrc && crc != entry.crc)) Die(std::string(what) + " did not give the entry back");
}

void DecodeDeflate64(const Entry& entry, std::vector<char>& buffer, bool withCrc,
                     Inflater::Format format = Inflater::Format::Deflate64) {
    Inflater decoder(format);
    std::span<const unsigned char> input(reinterpret_cast<const unsigned char*>(entry.stream.data()),
                                         entry.stream.size());
    std::uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        std::span<char> output(buffer.data(), buffer.size());
        const Inflater::Status status = decoder.Step(input, output);
        const std::size_t produced = buffer.size() - output.size();
        if (withCrc) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(produced));
        size += produced;
        if (status == Inflater::Status::End) break;
        if (status == Inflater::Status::Error || (produced == 0 && input.empty()))
            Die("Deflate64 stream broken");
    }
    Check(entry, size, withCrc, crc, "Inflater");
}

void Inflate(const Entry& entry, std::vector<char>& buffer, bool withCrc) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) Die("inflateInit2");
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(entry.stream.data()));
    stream.avail_in = static_cast<uInt>(entry.stream.size());
    std::uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    for (;;) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
        stream.avail_out = static_cast<uInt>(buffer.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = buffer.size() - stream.avail_out;
        if (withCrc) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(produced));
        size += produced;
        if (result == Z_STREAM_END) break;
        if (result != Z_OK) Die("Deflate stream broken");
    }
    inflateEnd(&stream);
    Check(entry, size, withCrc, crc, "inflate");
}

// libdeflate's one call over the whole stream into a buffer of the whole
// entry, as the program decoded deflated entries before it streamed them.
void InflateWhole(const Entry& entry, std::vector<char>& whole, bool withCrc) {
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    if (decompressor == nullptr) Die("libdeflate_alloc_decompressor");
    whole.resize(static_cast<std::size_t>(entry.size));
    std::size_t produced = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor, entry.stream.data(), entry.stream.size(), whole.data(), whole.size(), &produced);
    libdeflate_free_decompressor(decompressor);
    if (result != LIBDEFLATE_SUCCESS) Die("libdeflate failed");
    Check(entry, produced, withCrc, withCrc ? crc32(0, reinterpret_cast<const Bytef*>(whole.data()),
                                                    static_cast<uInt>(produced)) : 0, "libdeflate");
}

template <typename Decode>
double Seconds(Decode decode) {
    const auto start = std::chrono::steady_clock::now();
    decode();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char> buffer(kOutput);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "deflate64" && argc == 3) {
        DecodeDeflate64(FirstEntry(argv[2], 9), buffer, false);
        return 0;
    }
    if (mode == "own-inflate" && argc == 3) {
        DecodeDeflate64(FirstEntry(argv[2], 8), buffer, false, Inflater::Format::Deflate);
        return 0;
    }
    if (mode == "inflate" && argc == 3) {
        Inflate(FirstEntry(argv[2], 8), buffer, false);
        return 0;
    }
    // One row of the table below (its header with "deflate-header"): the
    // data's LABEL, then the times.
    if (mode == "deflate-header" && argc == 2) {
        std::printf("| data | own decoder, streamed | zlib inflate, streamed | libdeflate, whole entry | own / zlib | own / libdeflate |\n"
                    "|---|---:|---:|---:|---:|---:|\n");
        return 0;
    }
    if ((mode == "deflate" && (argc == 3 || argc == 4)) || (mode == "deflate-row" && argc == 5)) {
        const bool row = mode == "deflate-row";
        const std::string label = row ? argv[2] : "";
        if (row) ++argv, --argc;
        const Entry deflate = FirstEntry(argv[2], 8);
        const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 5;
        std::vector<char> whole;
        DecodeDeflate64(deflate, buffer, true, Inflater::Format::Deflate);
        Inflate(deflate, buffer, true);
        InflateWhole(deflate, whole, true);
        std::vector<double> ours, zlib, libdeflate;
        for (int i = 0; i < runs; ++i) {
            ours.push_back(Seconds([&] { DecodeDeflate64(deflate, buffer, false, Inflater::Format::Deflate); }));
            zlib.push_back(Seconds([&] { Inflate(deflate, buffer, false); }));
            std::vector<char>().swap(whole);  // fresh memory each time, as each request had
            libdeflate.push_back(Seconds([&] { InflateWhole(deflate, whole, false); }));
        }
        const double a = Median(ours), b = Median(zlib), c = Median(libdeflate);
        const double mb = static_cast<double>(deflate.size) / 1e6;
        if (!row) {
            std::printf("| data | own decoder, streamed | zlib inflate, streamed | libdeflate, whole entry | own / zlib | own / libdeflate |\n"
                        "|---|---:|---:|---:|---:|---:|\n");
        }
        std::printf("| %s%.1f MB (Deflate %.1f MB) | %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.2f× | %.2f× |\n",
                    row ? (label + ", ").c_str() : "", mb, static_cast<double>(deflate.stream.size()) / 1e6, a, mb / a,
                    b, mb / b, c, mb / c, a / b, a / c);
        return 0;
    }
    if (mode != "compare" || argc < 4 || argc > 5) {
        std::fprintf(stderr,
                     "usage: deflate64_speed compare DEFLATE64.zip DEFLATE.zip [RUNS]\n"
                     "       deflate64_speed deflate DEFLATE.zip [RUNS]\n"
                     "       deflate64_speed deflate-header | deflate-row LABEL DEFLATE.zip RUNS\n"
                     "       deflate64_speed deflate64 DEFLATE64.zip | inflate DEFLATE.zip | own-inflate DEFLATE.zip\n");
        return 2;
    }
    const Entry deflate64 = FirstEntry(argv[2], 9), deflate = FirstEntry(argv[3], 8);
    if (deflate64.crc != deflate.crc || deflate64.size != deflate.size) Die("the archives hold different data");
    const int runs = argc == 5 ? std::max(1, std::atoi(argv[4])) : 5;
    DecodeDeflate64(deflate64, buffer, true);
    Inflate(deflate, buffer, true);
    std::vector<double> ours, zlib;
    for (int i = 0; i < runs; ++i) {
        ours.push_back(Seconds([&] { DecodeDeflate64(deflate64, buffer, false); }));
        zlib.push_back(Seconds([&] { Inflate(deflate, buffer, false); }));
    }
    const double a = Median(ours), b = Median(zlib), mb = static_cast<double>(deflate.size) / 1e6;
    std::printf("| data | Inflater | zlib inflate (Deflate) | ratio |\n|---|---:|---:|---:|\n");
    std::printf("| %.1f MB (Deflate64 %.1f MB, Deflate %.1f MB) | %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.2f× |\n",
                mb, static_cast<double>(deflate64.stream.size()) / 1e6,
                static_cast<double>(deflate.stream.size()) / 1e6, a, mb / a, b, mb / b, a / b);
    return 0;
}
