// Writes the seeds of the deflate64 fuzz target: the streams 7-Zip makes of
// the tests' samples and the tests' hand-made streams, in DIR/deflate64,
// with what 7-Zip extracts from each in DIR/deflate64-expected.
// Usage: zipcgi_fuzz_deflate64_seeds DIR
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "archives.hpp"
#include "deflate64_streams.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::filesystem::path scratch = dir / ("deflate64-work-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "deflate64");
    std::filesystem::create_directories(dir / "deflate64-expected");
    std::filesystem::create_directories(scratch);
    try {
        const auto write = [&](const std::string& name, const std::string& stream, const std::string& expected) {
            fixture::WriteFile(dir / "deflate64" / name, stream);
            fixture::WriteFile(dir / "deflate64-expected" / name, expected);
        };
        for (const auto& entry : fixture::SevenZipDeflate64(scratch, fixture::Deflate64Samples()))
            if (entry.method == 9) write(entry.name, entry.stream, entry.extracted);
        for (const auto& made : fixture::HandMadeDeflate64())
            write(made.name, made.stream, fixture::SevenZipDecode(scratch, made.stream, made.expected));
    } catch (const std::exception& error) {
        std::cerr << argv[0] << ": " << error.what() << "\n";
        std::filesystem::remove_all(scratch);
        return 1;
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
