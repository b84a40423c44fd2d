#include "platform.hpp"

#include <cstdio>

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
