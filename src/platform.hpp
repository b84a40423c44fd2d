// The few places where Windows and POSIX differ, kept in one file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>

// Makes standard output pass every byte unchanged (no LF to CR LF).
void SetBinaryOutput();

// The size of an open file, taken by seeking to its end and back, with
// 64-bit offsets; absent when the file cannot be sought.
std::optional<std::uint64_t> FileSize(std::FILE* file);
