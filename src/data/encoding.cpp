// Character sets through glibc's iconv: the names it knows, the names of
// UTF-8, and the conversion of import's input in pieces.

#include "data/encoding.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

const iconv_t noConversion = reinterpret_cast<iconv_t>(-1);

// glibc's names of UTF-8 (its aliases of ISO-10646/UTF8/), without the
// trailing slash and the "//" options a name may carry.
constexpr std::array<std::string_view, 6> utf8Names = {
    "UTF-8", "UTF8", "ISO-10646/UTF-8", "ISO-10646/UTF8", "ISO-IR-193", "OSF05010001",
};

} // namespace

bool knownEncoding(const std::string& name) {
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == noConversion) return false;
    iconv_close(cd);
    return true;
}

bool namesUtf8(std::string_view name) {
    std::string upper(name.substr(0, name.find("//")));
    if (upper.ends_with('/')) upper.pop_back();
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return std::find(utf8Names.begin(), utf8Names.end(), upper) != utf8Names.end();
}

Decoder::~Decoder() {
    if (cd != noConversion) iconv_close(cd);
}

bool openDecoder(Decoder& decoder, const std::string& name) {
    decoder.cd = iconv_open("UTF-8", name.c_str());
    return decoder.cd != noConversion;
}

namespace {

// One call of iconv into the room at the end of `out`, which grows by what
// it wrote: a byte of input gives at most 4 bytes of UTF-8, and a stateful
// character set's shift a few more. -1 with errno as iconv leaves it.
std::size_t convertInto(iconv_t cd, char** in, std::size_t* inLeft, std::string& out) {
    std::size_t had = out.size();
    out.resize(had + 4 * (inLeft ? *inLeft : 0) + 16);
    char* to = out.data() + had;
    std::size_t toLeft = out.size() - had;
    std::size_t result = iconv(cd, in, inLeft, &to, &toLeft);
    int error = errno;
    out.resize(static_cast<std::size_t>(to - out.data()));
    errno = error;
    return result;
}

constexpr std::size_t failed = static_cast<std::size_t>(-1);

} // namespace

bool decode(Decoder& decoder, std::string_view bytes, bool last, std::string& out) {
    if (decoder.invalid) return false;
    decoder.waiting.append(bytes);
    char* in = decoder.waiting.data();
    std::size_t inLeft = decoder.waiting.size();
    std::size_t from = out.size();
    bool valid = true;
    while (valid && inLeft > 0) {
        if (convertInto(decoder.cd, &in, &inLeft, out) != failed || errno == E2BIG) continue;
        // A character cut by the end of this piece waits for the next one;
        // one that the input ends inside, and a byte sequence that is no
        // character (EILSEQ), are not valid.
        if (errno == EINVAL && !last) break;
        valid = false;
    }
    // At the end, a stateful character set returns to its initial state.
    while (valid && last && convertInto(decoder.cd, nullptr, nullptr, out) == failed && errno == E2BIG) {
    }
    decoder.waiting.erase(0, decoder.waiting.size() - inLeft);
    decoder.lineEnds += static_cast<std::size_t>(
        std::count(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\n'));
    if (!valid) {
        decoder.invalid = true;
        decoder.waiting.clear();
    }
    return valid;
}
