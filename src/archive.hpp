// The open archive: one owner at a time, closed exactly once by unzClose.
#pragma once

#include <memory>
#include <type_traits>

#include <unzip.h>

using ArchiveHandle = std::unique_ptr<std::remove_pointer_t<unzFile>, decltype(&unzClose)>;
