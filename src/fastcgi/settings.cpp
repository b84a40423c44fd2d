#include "fastcgi/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "platform/sandbox.hpp"

namespace {

// A whole number from the variable `name`, or `fallback` when it is unset
// or not a number in [least, most] (said on standard error).
unsigned long Number(const char* name, unsigned long fallback, unsigned long least, unsigned long most) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-' || value < least || value > most) {
        std::fprintf(stderr, "zipcgi: %s=%s is not a number from %lu to %lu; using %lu\n", name, text, least, most,
                     fallback);
        return fallback;
    }
    return value;
}

}  // namespace

namespace fastcgi {

Settings ReadSettings() {
    Settings settings;
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned long defaultWorkers = cores > 0 ? static_cast<unsigned long>(cores) : 1;
    settings.workers = static_cast<unsigned>(Number("ZIPCGI_FCGI_WORKERS", defaultWorkers, 1, 4096));
    settings.requestsPerWorker = static_cast<unsigned>(Number("ZIPCGI_FCGI_MAX_REQUESTS", 10000, 1, 1UL << 31));
    // Seconds; 0 waits without limit.
    settings.requestTimeout = std::chrono::seconds(Number("ZIPCGI_FCGI_REQUEST_TIMEOUT", 10, 0, 86400));
    settings.sendTimeout = std::chrono::seconds(Number("ZIPCGI_FCGI_SEND_TIMEOUT", 30, 0, 86400));
    // Bytes a second; 0 takes any rate.
    settings.minRate = Number("ZIPCGI_FCGI_MIN_RATE", 1024, 0, 1UL << 30);
    settings.maxConnections = static_cast<unsigned>(Number("ZIPCGI_FCGI_MAX_CONNECTIONS", 4096, 1, 1UL << 20));
    settings.maxAnswers = static_cast<unsigned>(Number("ZIPCGI_FCGI_MAX_ANSWERS", 256, 1, 1UL << 16));
    settings.connectionBuffer = Number("ZIPCGI_FCGI_CONNECTION_BUFFER", 256UL << 10, 64UL << 10, 1UL << 30);
    settings.seekPointBytes = Number("ZIPCGI_SEEK_POINT_BYTES", 32UL << 20, 0, 1UL << 40);
    // The directories of the archives asked for last, read once; bounded
    // by bytes, as a count of archives says nothing of their size.
    settings.indexBytes = Number("ZIPCGI_INDEX_BYTES", settings.indexBytes, 0, ~0UL);
    settings.indexLog = Number("ZIPCGI_INDEX_LOG", 0, 0, 1) == 1;
    // Half of the worker's address space by default (a quarter is one
    // answer's most, DecoderMemoryBudget), so that its stacks, buffers and
    // libraries keep the other half; 4 GiB without a limit (1 GiB in a
    // 32-bit build).
    std::uint64_t decoderMemory = sizeof(void*) >= 8 ? std::uint64_t{4} << 30 : std::uint64_t{1} << 30;
    if (const std::optional<std::uint64_t> limit = AddressSpaceLimit()) {
        decoderMemory = std::min(decoderMemory, *limit / 2);
    }
    settings.decoderMemory = Number("ZIPCGI_FCGI_DECODER_MEMORY", decoderMemory, 1UL << 20,
                                    sizeof(void*) >= 8 ? 1UL << 46 : 1UL << 31);
    settings.decoderWait = std::chrono::seconds(Number("ZIPCGI_FCGI_DECODER_WAIT", 5, 0, 3600));
    // The ceiling of the workers once started for slow clients, which now
    // cost a worker nothing.
    if (std::getenv("ZIPCGI_FCGI_MAX_WORKERS") != nullptr) {
        std::fprintf(stderr, "zipcgi: ZIPCGI_FCGI_MAX_WORKERS is not read: the workers are ZIPCGI_FCGI_WORKERS, "
                             "each serving many connections\n");
    }
    // The origin the workers fetch from, set up before their confinement;
    // a request's ZIPCGI_ORIGIN must be there.
    const auto text = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    settings.origin.origin = text("ZIPCGI_FCGI_ORIGIN");
    settings.origin.certificateFile = text("ZIPCGI_ORIGIN_CA_FILE");
    settings.origin.keysFile = text("ZIPCGI_ORIGIN_KEYS_FILE");
    // How long a worker reads an object it has opened without asking the
    // origin again; every read of its bytes is conditional on its tag all
    // the same, so this bounds only how old a listing may be.
    settings.origin.revalidateMilliseconds =
        Number("ZIPCGI_ORIGIN_REVALIDATE_SECONDS", 30, 0, 86400) * std::uint64_t{1000};
    // Folders separated by ':', as in PATH.
    if (const char* roots = std::getenv("ZIPCGI_ARCHIVE_ROOTS"); roots != nullptr) {
        settings.rootsGiven = true;
        std::string_view rest = roots;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            if (const std::string_view root = rest.substr(0, colon); !root.empty()) settings.roots.emplace_back(root);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    return settings;
}

}  // namespace fastcgi
