#include "platform.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

void SetBinaryOutput() {
#ifdef _WIN32
    // The C runtime would otherwise widen every LF to CR LF, breaking both
    // the header block's exact line ends and every binary body.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

std::optional<std::uint64_t> FileSize(std::FILE* file) {
#ifdef _WIN32
    if (_fseeki64(file, 0, SEEK_END) != 0) return std::nullopt;
    const long long end = _ftelli64(file);
    if (end < 0 || _fseeki64(file, 0, SEEK_SET) != 0) return std::nullopt;
#else
    if (fseeko(file, 0, SEEK_END) != 0) return std::nullopt;
    const off_t end = ftello(file);
    if (end < 0 || fseeko(file, 0, SEEK_SET) != 0) return std::nullopt;
#endif
    return static_cast<std::uint64_t>(end);
}
