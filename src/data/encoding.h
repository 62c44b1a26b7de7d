// Import's input in another character set: converted to UTF-8 by glibc's
// iconv, piece by piece as it is read, before the CSV reader sees it.
#pragma once

#include <cstddef>
#include <iconv.h>
#include <string>
#include <string_view>

// Whether glibc's iconv knows the name as a character set to convert from.
[[nodiscard]] bool knownEncoding(const std::string& name);

// Whether the name is one of glibc's names of UTF-8, in any case: input in
// it is taken as it is, unconverted.
[[nodiscard]] bool namesUtf8(std::string_view name);

// One conversion to UTF-8 under way. Only the bytes of a character cut by
// the end of a read wait for the next one, so its memory stays within one
// read's output.
struct Decoder {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    std::string waiting;      // the start of a character the next bytes complete
    std::size_t lineEnds = 0; // LFs in the output so far
    bool invalid = false;     // the input is not valid in the character set: nothing more is converted

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder();
};

// Opens the conversion from the named character set; false when iconv does
// not know it.
[[nodiscard]] bool openDecoder(Decoder& decoder, const std::string& name);

// Appends the UTF-8 of `bytes` to `out`; `last` when no more input comes.
// False when the input is not valid in the character set: `out` then ends
// with what came before the first byte that is not, `invalid` is set and
// `lineEnds` counts the line ends before it.
bool decode(Decoder& decoder, std::string_view bytes, bool last, std::string& out);
