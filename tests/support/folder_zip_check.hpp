// Runs folder_zip_check.py: a folder's zip read back against its source.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "command.hpp"

namespace fixture {

inline std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (const char c : bytes) {
        hex += kDigits[static_cast<unsigned char>(c) >> 4];
        hex += kDigits[static_cast<unsigned char>(c) & 15];
    }
    return hex;
}

// What the checker says of `result`, made of `folder` (its stored path) of
// `source`: "checked N entries\n" when every entry is faithful.
inline std::string FolderZipChecked(const std::filesystem::path& source, const std::string& folder,
                                    const std::filesystem::path& result) {
    const std::string command = "python3 '" ZIPCGI_TEST_SUPPORT_DIR "/folder_zip_check.py' '" + source.string() +
                                "' '" + Hex(folder) + "' '" + result.string() + "' 2>&1";
    CommandResult read = RunCommand(command);
    return read.ran ? std::move(read.out) : "cannot run python3";
}

}  // namespace fixture
