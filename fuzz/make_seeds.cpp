// Writes the seed inputs of both fuzz targets: archives like the test
// fixtures (sound ones, and ones whose headers lie) and request
// environments like the tests' requests. Usage: zipcgi_fuzz_seeds DIR
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "archives.hpp"

namespace {

using fixture::AssembleZip;
using fixture::MakeDeflated;
using fixture::MakeStored;
using fixture::RawEntry;

// Each pair is a seed's file name and its bytes. The odd entries start as sound ones from
// MakeStored or MakeDeflated and have single fields changed afterwards, so the data stays as built
// and only what the record claims about it differs.
std::vector<std::pair<std::string, std::string>> Archives() {
    const std::string text = "hello world\n";
    std::string binary(3000, '\0');
    // A fixed formula, so each run writes the same seed. The shifted product is cut to its low
    // byte: for i = 1, 7919 >> 3 is 989, which leaves 221.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
    const std::vector<RawEntry> sound = {MakeStored("docs/", ""), MakeStored("docs/a.txt", text),
                                         MakeDeflated("bin/data.bin", binary), MakeStored("readme", "read me")};

    // Ten bytes of data behind a claim of 100.
    auto shortStored = MakeStored("short.txt", "0123456789");
    shortStored.uncompressedSize = 100;
    // Flag bit 0 marks a ZIP entry as encrypted, and traditional ZIP encryption puts a 12-byte
    // header before the data; the twelve 'h' bytes take its place.
    auto encrypted = MakeStored("secret.txt", std::string(12, 'h') + "cipher");
    encrypted.flags = 1;
    auto unsupported = MakeStored("method99.txt", "plain");
    unsupported.method = 99;
    auto badCrc = MakeStored("badcrc.txt", "payload");
    badCrc.crc ^= 1;
    // 0xffffffff in a 32-bit size field sends a reader to the zip64 extra field, which here names
    // sizes above 4 GiB although the entry holds no data.
    auto zip64 = MakeStored("huge.bin", "");
    zip64.uncompressedSize = zip64.compressedSize = 0xffffffff;
    zip64.centralExtra = fixture::Zip64SizesExtra(5'000'000'000ULL, 4'500'000'000ULL);
    auto moreThanClaimed = MakeDeflated("more.txt", std::string(1000, 'm'));
    moreThanClaimed.uncompressedSize = 10;
    // Offset 0 is where first.txt has its local header in the archive below, so two central
    // records lead to the same place.
    auto overlapping = MakeStored("other.txt", text);
    overlapping.localOffset = 0;

    return {
        {"sound", AssembleZip(sound)},
        {"stub", AssembleZip(sound, {.prefix = "MZ stub\n"})},
        {"junk", AssembleZip(sound, {.suffix = "trailing junk"})},
        {"claims-more", AssembleZip(sound, {.claimedEntries = 9})},
        {"lies", AssembleZip({shortStored, encrypted, unsupported, badCrc, moreThanClaimed})},
        {"zip64", AssembleZip({zip64, MakeStored("after.txt", "x")})},
        {"overlapping", AssembleZip({MakeStored("first.txt", text), overlapping})},
        {"names", AssembleZip({MakeStored("<b>&\"x\"#1.txt", "x"), MakeStored("x\r\nSet-Cookie: a=1", "evil"),
                               MakeStored("caf\xc3\xa9 #1.txt", "cafe"), MakeStored(std::string(300, 'n'), "long"),
                               MakeStored("A.txt", "upper"), MakeStored("a.txt", "lower")})},
        {"empty-behind-stub", AssembleZip({}, {.prefix = "#!/bin/sh\nexit 0\n"})},
    };
}

// NUL goes between the strings and not after the last, the form that SplitAtNul in the request
// target takes apart; a trailing NUL would add an empty variable there.
std::string Environment(const std::vector<std::string>& variables) {
    std::string joined;
    for (const std::string& variable : variables) {
        if (!joined.empty()) joined += '\0';
        joined += variable;
    }
    return joined;
}

std::vector<std::pair<std::string, std::string>> Requests() {
    const std::string path = "PATH_TRANSLATED=/srv/files/t.zip";
    const std::string host = "HTTP_HOST=example.org", info = "PATH_INFO=/files/t.zip";
    // Order matters in "repeats": by the target's model the empty QUERY_STRING= leaves 0a.txt
    // standing, and the two hosts join as "ba". In "decode" one pass turns 0%%2020a into "0% 20a"
    // and leaves %41 alone.
    return {
        {"listing", Environment({path, host, info})},
        {"download", Environment({path, host, info, "QUERY_STRING=download"})},
        {"view", Environment({path, host, info, "QUERY_STRING=0docs/Read%20Me.txt"})},
        {"save", Environment({path, info, host, "QUERY_STRING=1caf%C3%A9%20%231.txt"})},
        {"save-evil", Environment({path, host, info, "QUERY_STRING=1dir/x%0D%0ASet-Cookie:%20a=1.txt"})},
        {"markup", Environment({path, "HTTP_HOST=h\"<", "PATH_INFO=/x#y.zip", "QUERY_STRING=0<b>&\".htm"})},
        {"repeats", Environment({"PATH_TRANSLATED=/nonexistent.zip", "QUERY_STRING=1none", path,
                                 "QUERY_STRING=0a.txt", "QUERY_STRING=", "HTTP_HOST=a", "HTTP_HOST=b", info})},
        {"no-path", Environment({"QUERY_STRING=download", "http_host=x", "PATH_INFO_X=/y"})},
        {"decode", Environment({path, "QUERY_STRING=0%%2020a%41%2.txt"})},
        {"https", Environment({path, "HTTPS=On", "HTTP_HOST=[::1]:8443", "PATH_INFO=/d \xc3\xbc/50% #1?.zip",
                               "HTTPS=1"})},
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " DIR\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    // Both kind names decay to const char*, so the two pairs share one type and fit in one list.
    // The kind becomes the folder and the seed's name the file.
    for (const auto& [kind, seeds] : {std::pair{"archive", Archives()}, std::pair{"request", Requests()}}) {
        std::filesystem::create_directories(dir / kind);
        for (const auto& [name, bytes] : seeds) fixture::WriteFile(dir / kind / name, bytes);
    }
    return 0;
}
