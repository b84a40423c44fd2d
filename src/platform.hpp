// The few places where Windows and POSIX differ: this one, and reading the
// archive file and sending bytes to standard output (platform_file.hpp).
#pragma once

// Makes standard output pass every byte unchanged (no LF to CR LF).
void SetBinaryOutput();
