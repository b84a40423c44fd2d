// One streaming decoder for each compression method beyond stored data.
// Each decodes one stream from `input` into the front of `out` and stops
// when `out` is full, the stream ends, the input runs out or the data turns
// out to be bad; bytes it does not produce stay as they were. A method
// whose library this build goes without produces nothing.
#pragma once

#include <span>

#include "archive/compressed_input.hpp"

void InflateStream(CompressedInput& input, std::span<char> out);  // deflate, with zlib
void InflateDeflate64(CompressedInput& input, std::span<char> out);  // with the program's own decoder
void DecodeBzip2(CompressedInput& input, std::span<char> out);
void DecodeLzma(CompressedInput& input, std::span<char> out);  // zip's LZMA: a small header, then raw LZMA1
void DecodeXz(CompressedInput& input, std::span<char> out);
void DecodeZstd(CompressedInput& input, std::span<char> out);
