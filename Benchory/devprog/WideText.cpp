/*
 * Decodes UTF-8 by hand into UTF-16 units and writes a terminating zero. It refuses bad lead or
 * continuation bytes, truncated sequences, overlong forms, surrogates and values above 0x10FFFF.
 * When it returns false, out may already hold some units.
 */
#include "WideText.h"

namespace benchory {

bool AnsiToWide(const std::string& text, char16_t* out, std::size_t capacity) {
    std::size_t n = 0;
    auto put = [&](char16_t unit) {
        // n + 1 >= capacity keeps one unit for the zero, so a capacity of 4 holds three units.
        if (n + 1 >= capacity) return false;  // keep room for the zero
        out[n++] = unit;
        return true;
    };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        std::size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else return false;
        if (i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // The table is indexed by sequence length. For example, C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // For U+1F600, subtracting 0x10000 gives 0xF600. The high unit is 0xD800 + 0x3D = 0xD83D
        // and the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            if (!put(char16_t(0xD800 + (cp >> 10))) || !put(char16_t(0xDC00 + (cp & 0x3FF)))) return false;
        } else if (!put(char16_t(cp))) {
            return false;
        }
        i += len;
    }
    // With capacity 0 even empty text fails, while capacity 1 gives just the zero.
    if (n >= capacity) return false;
    out[n] = 0;
    return true;
}

}  // namespace benchory
