#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform.hpp"
#include "response/headers.hpp"
#include "response/responders.hpp"

namespace {

constexpr std::uint64_t kChunk = 1u << 20;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Copies exactly `size` bytes in chunks, stopping at the first short read so
// that nothing is sent that was not read from the file.
void CopyToOutput(std::FILE* file, std::uint64_t size, char* buffer) {
    for (std::uint64_t remaining = size; remaining > 0;) {
        const auto chunk = static_cast<std::size_t>(std::min(remaining, kChunk));
        const std::size_t got = std::fread(buffer, 1, chunk, file);
        std::fwrite(buffer, 1, got, stdout);
        if (got != chunk) return;
        remaining -= chunk;
    }
}

}  // namespace

void SendWholeArchive(Archive archive, const RequestInfo& info) {
    // minizip has proved the file is a zip archive; from here on it is sent
    // as plain bytes.
    archive.Close();

    const File file(std::fopen(info.archivePath->c_str(), "rb"));
    const std::optional<std::uint64_t> size = file ? FileSize(file.get()) : std::nullopt;
    // Memory stays bounded by one chunk, whatever the archive's size.
    const std::unique_ptr<char[]> buffer(
        size ? new (std::nothrow) char[std::max<std::uint64_t>(std::min(*size, kChunk), 1)] : nullptr);
    if (!buffer) {
        WriteErrorPage(ErrorPage::NoArchive, info.archivePath);
        return;
    }

    std::printf("%s application/zip\n", "Content-Type:");
    WriteTransferHeaders(*size);
    CopyToOutput(file.get(), *size, buffer.get());
}
