#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>

#include "platform/input_file.hpp"
#include "platform/output.hpp"
#include "response/headers.hpp"
#include "response/responders.hpp"

namespace {

constexpr std::uint64_t kChunk = 1u << 20;

// Copies exactly `size` bytes in chunks, stopping at the first short read so
// that nothing is sent that was not read from the file.
void CopyToOutput(const InputFile& file, std::uint64_t size, char* buffer) {
    for (std::uint64_t done = 0; done < size;) {
        const auto chunk = static_cast<std::size_t>(std::min(size - done, kChunk));
        const std::size_t got = file.ReadAt(done, {buffer, chunk});
        WriteOutput({buffer, got});
        if (got != chunk) return;
        done += chunk;
    }
}

}  // namespace

void SendWholeArchive(ZipArchive archive, const RequestInfo& info) {
    // The file that was opened and proved to be a zip archive is the one
    // sent, as plain bytes; its path is not looked up again.
    const InputFile& file = archive.file();
    const std::optional<std::uint64_t> size = file.Size();
    // Memory stays bounded by one chunk, whatever the archive's size. The
    // buffer is taken even when the kernel does the copy, so that a lack of
    // memory is answered the same way either way.
    const std::unique_ptr<char[]> buffer(
        size ? new (std::nothrow) char[std::max<std::uint64_t>(std::min(*size, kChunk), 1)] : nullptr);
    if (!buffer) {
        WriteErrorPage(ErrorPage::NoArchive, info.archivePath);
        return;
    }

    WriteOutput("Content-Type: application/zip\n" + TransferHeaders(*size));
    // The kernel copies from the page cache straight into a pipe or socket;
    // elsewhere (a file, a terminal, Windows) the chunks go through the buffer.
    if (!SendFileToOutput(file, 0, *size, kChunk)) CopyToOutput(file, *size, buffer.get());
}
