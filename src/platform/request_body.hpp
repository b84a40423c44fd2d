// A CGI request's body, which arrives on standard input. No answer reads
// it, but a server that is still writing it when the program has answered
// and exited meets a closed pipe: Apache cuts the answer or sends none
// (AH02651), nginx + fcgiwrap answers 502. So the body is read and dropped
// before the answer is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// What is read at most, and for how long: a client that sends more, or
// sends it more slowly, is answered anyway (its server may then cut the
// answer, which is that client's own doing).
inline constexpr std::uint64_t kMostBodyRead = std::uint64_t{64} << 20;
inline constexpr std::chrono::milliseconds kBodyReadTime{10'000};

// CONTENT_LENGTH of the "NAME=value" list (the last one, as with every
// variable): a number of decimal digits only; absent when it is not one.
std::optional<std::uint64_t> ContentLength(const char* const* environment);

// Reads standard input up to CONTENT_LENGTH bytes (at most kMostBodyRead)
// and drops them, until it ends, or until kBodyReadTime has passed. No
// CONTENT_LENGTH, or 0: nothing is read. For CGI mode only: in FastCGI mode
// standard input is the listening socket, and a request's body arrives in
// its own records.
void DiscardRequestBody(const char* const* environment);
