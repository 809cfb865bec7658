/*
 * Converts text between the phone's ANSI code page and UTF-16 through iconv, and between UTF-8 and
 * UTF-16 by hand. Each ANSI conversion opens its own iconv descriptor and feeds the whole input
 * through RunIconv. A callback for each direction decides what every refused sequence becomes: the
 * undefined Windows-1252 bytes are carried through as code units of equal value, and anything else
 * becomes U+FFFD or '?'. The UTF-8 pair decodes one code point at a time with DecodeUtf8 and
 * re-encodes it, and the strict flag chooses between failing at the first bad sequence and
 * substituting U+FFFD. The short overloads only supply PhoneCodePage().
 */
#include "CodePage.h"

#include "PhoneEnvironment.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace ce {
namespace {

// iconv is asked for UTF-16 in the machine's own byte order, which has no byte-order mark, so its
// output bytes can be copied straight into char16_t units and AppendUnit's native-order bytes
// match them.
constexpr const char* utf16Name = std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
constexpr char16_t replacementCharacter = 0xFFFD;

// Owns one iconv descriptor; iconv_open reports failure as (iconv_t)-1, which valid() tests and
// the destructor skips, and copying is deleted so the descriptor is closed once.
class Iconv {
public:
    Iconv(const char* to, const char* from) : cd_(::iconv_open(to, from)) {}
    ~Iconv() {
        if (valid()) ::iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// Compares the name upper-cased with '-' and '_' dropped, so "windows-1252", "CP_1252" and
// "ms-ansi" all match.
bool IsWindows1252(const std::string& codePage) {
    std::string name;
    for (char c : codePage) {
        if (c != '-' && c != '_') name += char(std::toupper(static_cast<unsigned char>(c)));
    }
    return name == "WINDOWS1252" || name == "CP1252" || name == "MSANSI";
}

// The five byte values that Windows-1252 leaves unassigned; when iconv refuses one, the callbacks
// keep it as the code unit of equal value, so byte 0x81 becomes U+0081 and back.
bool Undefined1252(unsigned value) {
    return value == 0x81 || value == 0x8D || value == 0x8F || value == 0x90 || value == 0x9D;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Runs one conversion to its end; onInvalid handles an input sequence that
// iconv refuses and returns how many input bytes it consumed.
template <typename OnInvalid>
bool RunIconv(iconv_t cd, const char* in, std::size_t inLeft, std::string& out, OnInvalid onInvalid) {
    // Output passes through a fixed 1 KiB buffer; E2BIG only means the buffer filled, so the loop
    // appends what was produced and calls iconv again from the advanced input pointer.
    char buffer[1024];
    while (inLeft > 0) {
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        char* inPtr = const_cast<char*>(in);
        const std::size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        // errno is saved at once because the append below may allocate and could change it.
        const int code = errno;
        out.append(buffer, std::size_t(outPtr - buffer));
        in = inPtr;
        if (rc != std::size_t(-1)) continue;
        if (code == E2BIG) continue;
        // Any error other than an invalid (EILSEQ) or incomplete (EINVAL) sequence ends the
        // conversion, with errno restored for the caller's message.
        if (code != EILSEQ && code != EINVAL) {
            errno = code;
            return false;
        }
        // The callback's count is capped at the bytes left, so the input pointer never passes the
        // end.
        const std::size_t used = std::min(onInvalid(in, inLeft, out), inLeft);
        in += used;
        inLeft -= used;
    }
    char* outPtr = buffer;
    std::size_t outLeft = sizeof buffer;
    ::iconv(cd, nullptr, nullptr, &outPtr, &outLeft);  // flush any shift state
    out.append(buffer, std::size_t(outPtr - buffer));
    return true;
}

// Appends one code unit as its two bytes in native order, the same order as iconv's UTF-16 output.
void AppendUnit(std::string& out, char16_t unit) {
    char bytes[2];
    std::memcpy(bytes, &unit, 2);
    out.append(bytes, 2);
}

}  // namespace

std::optional<std::u16string> AnsiToUtf16(std::string_view bytes, const std::string& codePage, bool* lossy,
                                          std::string* error) {
    if (lossy) *lossy = false;
    Iconv cd(utf16Name, codePage.c_str());
    if (!cd.valid()) {
        if (error) *error = "unknown code page " + codePage;
        return std::nullopt;
    }
    const bool cp1252 = IsWindows1252(codePage);
    // raw collects UTF-16 bytes, which are packed into char16_t units at the end.
    std::string raw;
    const bool ok = RunIconv(cd.get(), bytes.data(), bytes.size(), raw,
                             [&](const char* at, std::size_t left, std::string& out) -> std::size_t {
                                 const unsigned value = static_cast<unsigned char>(*at);
                                 if (cp1252 && Undefined1252(value)) {
                                     AppendUnit(out, char16_t(value));
                                     return 1;
                                 }
                                 // Any other refused byte becomes one U+FFFD and consumes a single
                                 // byte, after which iconv resumes with the next byte.
                                 if (lossy) *lossy = true;
                                 AppendUnit(out, replacementCharacter);
                                 return left > 0 ? 1 : 0;
                             });
    if (!ok) {
        if (error) *error = std::string("conversion from ") + codePage + " failed: " + std::strerror(errno);
        return std::nullopt;
    }
    // Every write into raw is a whole two-byte unit, so raw.size() / 2 counts the units exactly.
    std::u16string text(raw.size() / 2, u'\0');
    std::memcpy(text.data(), raw.data(), text.size() * 2);
    return text;
}

std::optional<std::string> Utf16ToAnsi(std::u16string_view text, const std::string& codePage, bool* lossy,
                                       std::string* error) {
    if (lossy) *lossy = false;
    Iconv cd(codePage.c_str(), utf16Name);
    if (!cd.valid()) {
        if (error) *error = "unknown code page " + codePage;
        return std::nullopt;
    }
    const bool cp1252 = IsWindows1252(codePage);
    std::string out;
    // The input is the text's raw bytes, two per unit, so the callback counts in bytes.
    const bool ok = RunIconv(cd.get(), reinterpret_cast<const char*>(text.data()), text.size() * 2, out,
                             [&](const char* at, std::size_t left, std::string& sink) -> std::size_t {
                                 // A tail shorter than one unit is consumed without output and
                                 // marked lossy.
                                 if (left < 2) {
                                     if (lossy) *lossy = true;
                                     return left;
                                 }
                                 char16_t unit;
                                 std::memcpy(&unit, at, 2);
                                 // U+0081, U+008D, U+008F, U+0090 and U+009D go back to their
                                 // single bytes, completing the round trip from AnsiToUtf16.
                                 if (cp1252 && Undefined1252(unit)) {
                                     sink += char(unit);
                                     return 2;
                                 }
                                 if (lossy) *lossy = true;
                                 sink += '?';
                                 // A surrogate pair is one character, so it yields a single '?'
                                 // and consumes four bytes; U+1F600 (D83D DE00) becomes one '?',
                                 // while a lone high surrogate consumes only its own two bytes.
                                 if (IsHighSurrogate(unit) && left >= 4) {
                                     char16_t next;
                                     std::memcpy(&next, at + 2, 2);
                                     if (IsLowSurrogate(next)) return 4;
                                 }
                                 return 2;
                             });
    if (!ok) {
        if (error) *error = std::string("conversion to ") + codePage + " failed: " + std::strerror(errno);
        return std::nullopt;
    }
    return out;
}

std::optional<std::u16string> AnsiToUtf16(std::string_view bytes, bool* lossy, std::string* error) {
    return AnsiToUtf16(bytes, PhoneCodePage(), lossy, error);
}

std::optional<std::string> Utf16ToAnsi(std::u16string_view text, bool* lossy, std::string* error) {
    return Utf16ToAnsi(text, PhoneCodePage(), lossy, error);
}

namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point or -1.
long DecodeUtf8(std::string_view text, std::size_t& i) {
    // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, never start a valid
    // sequence and fall to the else branch.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    int length;
    long cp;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        ++i;
        return -1;
    }
    if (text.size() - i < std::size_t(length)) {
        // Every failure advances i by one byte only, so in lossy mode each bad byte gives its own
        // U+FFFD: a truncated "\xE2\x82" at the end yields two.
        ++i;
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        const unsigned char c = static_cast<unsigned char>(text[i + std::size_t(k)]);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        cp = cp << 6 | (c & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 would decode to 0), values above U+10FFFF that F4 can
    // reach, and encoded surrogates.
    const long minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += std::size_t(length);
    return cp;
}

// Code points from U+10000 up split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose
// top ten bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
void AppendUtf16(std::u16string& out, long cp) {
    if (cp < 0x10000) {
        out += char16_t(cp);
    } else {
        cp -= 0x10000;
        out += char16_t(0xD800 + (cp >> 10));
        out += char16_t(0xDC00 + (cp & 0x3FF));
    }
}

// Encodes one code point in one to four bytes; ToUtf8 passes only values up to 0x10FFFF.
void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | (cp >> 12 & 0x3F));
        out += char(0x80 | (cp >> 6 & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

std::optional<std::u16string> FromUtf8(std::string_view text, bool strict) {
    std::u16string out;
    // One UTF-16 unit per input byte is an upper bound, since every code point takes at least as
    // many UTF-8 bytes as UTF-16 units.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const long cp = DecodeUtf8(text, i);
        if (cp < 0) {
            if (strict) return std::nullopt;
            out += replacementCharacter;
        } else {
            AppendUtf16(out, cp);
        }
    }
    return out;
}

std::optional<std::string> ToUtf8(std::u16string_view text, bool strict) {
    std::string out;
    // This reserve is only a lower bound, because units from U+0080 up need two or three bytes
    // each.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high surrogate followed by a low one is rebuilt as one code point and both units are
        // consumed: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            AppendUtf8(out, 0x10000 + ((unsigned long)(unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            if (strict) return std::nullopt;
            AppendUtf8(out, replacementCharacter);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) { return FromUtf8(text, true); }
std::optional<std::string> Utf16ToUtf8(std::u16string_view text) { return ToUtf8(text, true); }
// The non-strict conversions substitute instead of failing, so the optional always holds a value
// here.
std::string Utf16ToUtf8Lossy(std::u16string_view text) { return *ToUtf8(text, false); }
std::u16string Utf8ToUtf16Lossy(std::string_view text) { return *FromUtf8(text, false); }

}  // namespace ce
