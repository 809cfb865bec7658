/*
 * Reads and rewrites INI files on the phone through one process-wide text buffer. ReadIniFile
 * loads a whole file from the ANSI code page into UTF-16 after an optional FF FE pair. It also
 * sets a status telling whether the file was missing, empty, failed, partial or whole, and it
 * always drops any earlier text first. ReadLine and LineWalker walk that text line by line for
 * GetString, GetInt and WriteString. GetInt and WriteString release the text when done.
 * WriteString rewrites the file into a temporary file under \Windows with the key set, then copies
 * that over the original.
 */
#include "RdWrtIni.h"

#include "CodePage.h"
#include "DebugPrint.h"
#include "DebugReport.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#define INI_REPORT(...) DebugReport(".\\RdWrtIni", __LINE__, __VA_ARGS__)

namespace pelmora {
namespace {

// Far beyond any INI file of the phone; a larger file is refused like an
// allocation that failed, instead of being read into memory.
constexpr std::uint64_t maxFileBytes = 16u << 20;

// Shared by every reader and writer below; the status starts as missing until a read sets it.
std::unique_ptr<char16_t[]> iniText;
std::size_t iniTextLength = 0;
IniReadStatus iniReadStatus = IniReadStatus::missing;

bool IsWhite(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }

// Letters of ASCII and Latin-1 fold; the names of this system are ASCII.
char16_t Fold(char16_t c) {
    // Latin-1 letters 0xC0 to 0xDE, except 0xD7, also fold: 0xC4 becomes 0xE4.
    if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return char16_t(c + 0x20);
    return c;
}

bool SameIgnoringCase(const char16_t* a, const char16_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        // Stops at the first NUL in either text; the two match there only if both end at the same
        // place.
        if (a[i] == 0 || b[i] == 0) return a[i] == b[i];
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

std::size_t Length(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

// Shorter than pathUnits, so that the path fits together with its NUL.
bool Fits(const char16_t* path) { return Length(path) < pathUnits; }

// Walks the lines of iniText in order, by ReadLine's end rule: the short
// piece where it stops is dropped when it has a line end. Only a last line
// without one (two characters at most) is still handed out, so that a
// rewrite keeps that text.
class LineWalker {
public:
    // The length is clamped to the loaded text, and is 0 when no text is loaded.
    explicit LineWalker(std::size_t length) : length_(iniText ? std::min(length, iniTextLength) : 0) {}
    bool next() {
        while (!done_) {
            ++number_;
            // Example "a=1\r\nb": the first call returns 5, handing out "a=1". The second call
            // gets 0 with one character consumed and no line end after it, so "b" is still handed
            // out and the walk ends.
            const std::size_t following = ReadLine(line_, position_, length_, &info_);
            if (following != 0) {
                position_ = following;
                return true;
            }
            // Nothing consumed means the end of the text was reached without a last piece.
            if (info_.consumed == 0) break;
            // ReadLine leaves an LF that is the text's last character, so the
            // line end is looked for after the copied text, not in consumed.
            const bool hasLineEnd = position_ + info_.length < length_;
            position_ += info_.consumed;
            done_ = position_ >= length_;
            if (!hasLineEnd) return true;
        }
        done_ = true;
        return false;
    }
    const char16_t* line() const { return line_.data(); }
    bool truncated() const { return info_.truncated; }
    std::size_t number() const { return number_; }

private:
    LineBuffer line_{};
    LineInfo info_;
    std::size_t position_ = 0;
    std::size_t length_;
    std::size_t number_ = 0;
    bool done_ = false;
};

// Adds a second report only when the last error was a refused path.
void ReportRefusal() {
    if (ce::LastErrorRefusedPath()) INI_REPORT("ReadIniFile, %s\n", ce::LastErrorText().c_str());
}

}  // namespace

IniReadStatus LastIniReadStatus() { return iniReadStatus; }
const char16_t* IniText() { return iniText.get(); }
std::size_t IniTextLength() { return iniText ? iniTextLength : 0; }

void ReleaseIniText() {
    iniText.reset();
    iniTextLength = 0;
}

// Returns the text length in UTF-16 units, and 0 for a missing, empty or failed file; the status
// tells these apart.
std::size_t ReadIniFile(const char16_t* path) {
    // A failed read must not leave the text of an earlier file behind for
    // the next rewrite to copy.
    ReleaseIniText();
    // Stays failed unless a later step sets missing, empty, partial or whole.
    iniReadStatus = IniReadStatus::failed;
    const bool usable = path != nullptr && Fits(path);
    ce::File file;
    if (usable) file = ce::File::OpenForRead(path);
    if (!file.valid()) {
        // A path that does not fit is never opened and is reported with ENAMETOOLONG.
        const int code = usable ? ce::LastError() : ENAMETOOLONG;
        INI_REPORT("ReadIniFile, CreateFile failed on INI file: %s, err %d\n", Shown(path).c_str(), code);
        if (usable) ReportRefusal();
        // Only "no such file" counts as missing; every other open error leaves failed.
        if (code == ENOENT) iniReadStatus = IniReadStatus::missing;
        return 0;
    }
    const std::optional<std::uint64_t> size = file.size();
    if (!size) {
        file.close();
        INI_REPORT("ReadIniFile, GetFileInformationByHandle failed on INI file: %s\n", Shown(path).c_str());
        return 0;
    }
    // An odd size is rounded up to even, 7 becomes 8; the read later takes what the file gives.
    std::uint64_t n = *size + (*size & 1);
    if (n >= 2) {
        std::uint8_t mark[2];
        std::size_t got = 0;
        if (!file.read(mark, got)) {
            ce::DebugPrint("ReadIniFile, ReadFile fail, err = [%d]\n", ce::LastError());
            return 0;
        }
        // Only FF then FE is skipped. Any other first pair, or a one-byte file, rewinds so that
        // the bytes are read as text.
        if (got == 2 && mark[0] == 0xFF && mark[1] == 0xFE) {
            n -= 2;
        } else if (!file.rewind()) {
            ce::DebugPrint("ReadIniFile, ReadFile fail, err = [%d]\n", ce::LastError());
            return 0;
        }
    }
    // A zero-byte file, or one with only the FF FE pair, counts as empty.
    if (n == 0) {
        file.close();
        iniReadStatus = IniReadStatus::empty;
        return 0;
    }
    std::unique_ptr<std::uint8_t[]> bytes;
    // Two extra zero bytes end the text; a file over 16 MiB gets no buffer and fails like an
    // allocation.
    if (n <= maxFileBytes) bytes.reset(new (std::nothrow) std::uint8_t[std::size_t(n) + 2]());
    if (!bytes) {
        ce::DebugPrint("ReadIniFile, no enough memory\n");
        return 0;
    }
    std::size_t got = 0;
    const bool readOk = file.read({bytes.get(), std::size_t(n)}, got);
    const int readError = ce::LastError();
    file.close();
    if (!readOk) {
        ce::DebugPrint("ReadIniFile, ReadFile fail, err = [%d]\n", readError);
        return 0;
    }

    // The text ends at the first NUL byte; bytes after it make the status partial.
    const std::size_t textBytes = ::strnlen(reinterpret_cast<const char*>(bytes.get()), got);
    bool lossy = false;
    std::string error;
    const std::optional<std::u16string> text =
        ce::AnsiToUtf16({reinterpret_cast<const char*>(bytes.get()), textBytes}, &lossy, &error);
    if (!text) {
        INI_REPORT("ReadIniFile, cannot convert INI file %s: %s\n", Shown(path).c_str(), error.c_str());
        return 0;
    }
    iniText.reset(new (std::nothrow) char16_t[text->size() + 1]);
    if (!iniText) {
        ce::DebugPrint("ReadIniFile, no enough momery\n");
        return 0;
    }
    std::memcpy(iniText.get(), text->c_str(), (text->size() + 1) * sizeof(char16_t));
    iniTextLength = text->size();
    // Partial also when a byte had no UTF-16 equivalent in the code page; only whole text lets
    // WriteString rewrite the file.
    iniReadStatus = textBytes < got || lossy ? IniReadStatus::partial : IniReadStatus::whole;
    return iniTextLength;
}

// Returns the position just past the line and its end, or 0 when a piece of at most two units near
// the end remains. info tells the full line length, the units consumed, whether the line was cut
// and whether an end was skipped.
std::size_t ReadLine(LineBuffer& destination, std::size_t position, std::size_t length, LineInfo* info) {
    const char16_t* text = iniText.get();
    const std::size_t n = text ? std::min(length, iniTextLength) : 0;
    std::size_t i = std::min(position, n);
    std::size_t copied = 0;
    bool truncated = false;
    while (i < n && text[i] != u'\r' && text[i] != u'\n') {
        // The buffer takes 259 characters; the rest of a longer line is passed
        // over so that the next line still starts where it really starts.
        if (copied < lineUnits - 1) {
            destination[copied++] = text[i];
        } else {
            truncated = true;
        }
        ++i;
    }
    destination[copied] = 0;
    // Counts the whole line, including the part beyond the buffer.
    const std::size_t lineLength = i - std::min(position, n);
    std::size_t skipped = 0;
    // CR, LF and CR LF each end a line.
    if (i < n && text[i] == u'\r') {
        ++i;
        ++skipped;
    }
    // An LF that is the text's last unit is left unconsumed.
    if (i < n && text[i] == u'\n' && i != n - 1) {
        ++i;
        ++skipped;
    }
    const std::size_t consumed = lineLength + skipped;
    if (info) *info = {lineLength, consumed, truncated, skipped > 0};
    // Example, text of 10 units at position 8 with "x\r": 2 units are consumed and 8 + 2 >= 10, so
    // 0 comes back. It also returns 0 for an empty text.
    if (consumed <= 2 && position + 2 >= n) return 0;
    return position + consumed;
}

// Empty lines count as comments too.
bool IsCommentLine(const char16_t* line) { return line[0] == 0 || line[0] == u';'; }

bool IsSectionLine(const char16_t* line, const char16_t* section) {
    const std::size_t sectionLength = Length(section);
    // The line length must be exactly the name's length plus two, so white space around it makes
    // it no match.
    return line[0] == u'[' && Length(line) == sectionLength + 2 && SameIgnoringCase(line + 1, section, sectionLength);
}

// A key line needs an '=' with at least one non-white character before it. valueStart and
// valueLength may be null.
bool ParseKeyLine(const char16_t* line, const char16_t* key, std::size_t* valueStart, std::size_t* valueLength) {
    if (IsCommentLine(line)) return false;
    const std::u16string_view text(line);
    const std::size_t equals = text.find(u'=');
    if (equals == std::u16string_view::npos) return false;
    bool named = false;
    for (std::size_t i = 0; i < equals; ++i) named = named || !IsWhite(text[i]);
    if (!named) return false;
    const std::size_t keyLength = Length(key);
    if (text.size() < keyLength || !SameIgnoringCase(line, key, keyLength)) return false;

    std::size_t start = equals + 1;
    std::size_t end = text.size();
    while (start < end && IsWhite(text[start])) ++start;
    while (end > start && IsWhite(text[end - 1])) --end;
    // White space around the value and one pair of quotes go: ' "abc" ' gives abc; a lone opening
    // quote is dropped too, so '"abc' gives abc.
    if (start < end && text[start] == u'"') {
        ++start;
        if (start < end && text[end - 1] == u'"') --end;
    }
    if (valueStart) *valueStart = start;
    if (valueLength) *valueLength = end - start;
    return true;
}

// Returns the number of units copied, with destination set to an empty text on every path past the
// argument check. Only the first section of that name is searched. The loaded text is left for the
// caller to release.
std::size_t GetString(const char16_t* section, const char16_t* key, char16_t* destination, std::size_t capacity,
                      const char16_t* path) {
    if (section == nullptr || path == nullptr || key == nullptr || destination == nullptr || capacity == 0) return 0;
    destination[0] = 0;
    const std::size_t length = ReadIniFile(path);
    // A missing, empty or unreadable file all land here.
    if (length == 0) {
        INI_REPORT("GetString, Could not ReadIniFile INI file: %s\n", Shown(path).c_str());
        return 0;
    }
    LineWalker lines(length);
    bool inSection = false;
    while (lines.next()) {
        if (lines.truncated()) {
            INI_REPORT("GetString, line %zu of INI file %s is longer than %zu characters; only its first %zu are used\n",
                       lines.number(), Shown(path).c_str(), lineUnits - 1, lineUnits - 1);
        }
        const char16_t* line = lines.line();
        if (!inSection) {
            inSection = IsSectionLine(line, section);
            // The section line itself carries no key.
            continue;
        }
        // The next section ends the search: a key found only in a later section of the same name
        // is not returned.
        if (line[0] == u'[') return 0;
        std::size_t start = 0;
        std::size_t length = 0;
        if (ParseKeyLine(line, key, &start, &length)) {
            // A longer value is cut to capacity - 1 units.
            const std::size_t copied = std::min(length, capacity - 1);
            std::memcpy(destination, line + start, copied * sizeof(char16_t));
            destination[copied] = 0;
            return copied;
        }
    }
    return 0;
}

int GetInt(const char16_t* section, const char16_t* key, int defaultValue, const char16_t* path) {
    // Missing arguments give 0, not defaultValue.
    if (section == nullptr || key == nullptr || path == nullptr) return 0;
    char16_t value[intValueUnits];
    const std::size_t copied = GetString(section, key, value, intValueUnits, path);
    ReleaseIniText();
    // A missing key or empty value gives defaultValue.
    if (copied == 0) return defaultValue;

    // Decimal with optional white space and sign; numbers beyond the range of
    // a 32-bit int stay at its ends instead of wrapping onto a valid state.
    const char16_t* p = value;
    while (IsWhite(*p)) ++p;
    bool negative = false;
    if (*p == u'+' || *p == u'-') negative = *p++ == u'-';
    long long number = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        number = number * 10 + (*p - u'0');
        // Example: "3000000000" gives INT_MAX and "-9999999999" gives INT_MIN. "12abc" gives 12,
        // and "abc" gives 0 rather than defaultValue.
        if (number > 1LL + INT_MAX) number = 1LL + INT_MAX;
    }
    if (negative) number = -number;
    if (number > INT_MAX) number = INT_MAX;
    return int(number);
}

bool WriteLine(ce::File& output, const char16_t* line) {
    bool lossy = false;
    std::string error;
    // A lossy conversion is still written; only a failed one stops the line.
    const std::optional<std::string> bytes = ce::Utf16ToAnsi(line, &lossy, &error);
    if (!bytes) {
        INI_REPORT("WriteLine, %s\n", error.c_str());
        return false;
    }
    // The buffer holds ansiLineBytes + 1 bytes, exactly the longest allowed line plus CR and LF.
    if (bytes->size() > ansiLineBytes - 1) {
        INI_REPORT("WriteLine, the line takes %zu bytes in the code page, more than %zu; the file is left unchanged\n",
                   bytes->size(), ansiLineBytes - 1);
        return false;
    }
    std::uint8_t converted[ansiLineBytes + 1];
    std::memcpy(converted, bytes->data(), bytes->size());
    converted[bytes->size()] = '\r';
    converted[bytes->size() + 1] = '\n';
    if (!output.write({converted, bytes->size() + 2})) {
        INI_REPORT("WriteLine, %s\n", ce::LastErrorText().c_str());
        return false;
    }
    return true;
}

bool WriteKeyLine(ce::File& output, const char16_t* section, const char16_t* key, const char16_t* value) {
    // With no key or value nothing is written, and the call counts as done.
    if (key == nullptr || value == nullptr) return true;
    char16_t composed[keyLineUnits];
    auto compose = [&](std::initializer_list<std::u16string_view> parts) {
        std::size_t length = 0;
        for (std::u16string_view part : parts) length += part.size();
        if (length > keyLineUnits - 1) {
            INI_REPORT("WriteKeyLine, the line would take %zu characters, more than %zu; the file is left unchanged\n",
                       length, keyLineUnits - 1);
            return false;
        }
        std::size_t at = 0;
        for (std::u16string_view part : parts) {
            std::memcpy(composed + at, part.data(), part.size() * sizeof(char16_t));
            at += part.size();
        }
        composed[at] = 0;
        return true;
    };
    if (section != nullptr) {
        // A section given means "[section]" is written first, as for a key appended to a new
        // section at the end of the file.
        if (!compose({u"[", section, u"]"}) || !WriteLine(output, composed)) return false;
    }
    return compose({key, u"=", value}) && WriteLine(output, composed);
}

namespace {

// Writes the text of iniText with the key set; false when a line could not
// be written whole.
bool WriteRewritten(ce::File& output, std::size_t length, const char16_t* section, const char16_t* key,
                    const char16_t* value, const char16_t* path) {
    LineWalker lines(length);
    bool inSection = false;
    bool written = false;
    while (lines.next()) {
        // Writing a cut line would lose its tail, so the whole rewrite is refused.
        if (lines.truncated()) {
            INI_REPORT("WriteString, line %zu of INI file %s is longer than %zu characters; the file is left unchanged\n",
                       lines.number(), Shown(path).c_str(), lineUnits - 1);
            return false;
        }
        const char16_t* line = lines.line();
        if (inSection) {
            if (line[0] == u'[') {
                // The section ends here: a key it lacked goes after its last line.
                if (!written && !WriteKeyLine(output, nullptr, key, value)) return false;
                written = true;
                inSection = false;
            } else {
                // Only the first matching key line is replaced; once written, later key lines of
                // the same name are copied unchanged.
                if (!written && ParseKeyLine(line, key)) {
                    if (!WriteKeyLine(output, nullptr, key, value)) return false;
                    written = true;
                } else if (!WriteLine(output, line)) {
                    return false;
                }
                continue;
            }
        }
        // The header line itself falls through and is copied.
        if (IsSectionLine(line, section)) inSection = true;
        if (!WriteLine(output, line)) return false;
    }
    // If the section was last, only the key line is added. If the section never appeared,
    // "[section]" and the key are appended; an empty file becomes just these two lines.
    if (!written) return WriteKeyLine(output, inSection ? nullptr : section, key, value);
    return true;
}

}  // namespace

bool WriteString(const char16_t* section, const char16_t* key, const char16_t* value, const char16_t* path) {
    if (path == nullptr) return false;
    if (section == nullptr || key == nullptr || value == nullptr) {
        INI_REPORT("WriteString, no section, key or value for INI file %s\n", Shown(path).c_str());
        return false;
    }
    // The same limits WriteKeyLine checks, tested before the file is touched.
    if (Length(section) + 2 > keyLineUnits - 1 || Length(key) + 1 + Length(value) > keyLineUnits - 1) {
        INI_REPORT("WriteString, the key line for INI file %s would be longer than %zu characters; "
                   "the file is left unchanged\n",
                   Shown(path).c_str(), keyLineUnits - 1);
        return false;
    }

    const std::size_t length = ReadIniFile(path);
    const IniReadStatus status = LastIniReadStatus();
    // Missing or empty files are allowed and give a new file holding just the section and key.
    if (status == IniReadStatus::failed || status == IniReadStatus::partial) {
        // Rewriting from what could be read would lose the rest of the file.
        INI_REPORT("WriteString, INI file %s cannot be read whole; it is left unchanged\n", Shown(path).c_str());
        ReleaseIniText();
        return false;
    }

    const std::u16string_view full(path);
    const std::size_t slash = full.rfind(u'\\');
    // Example: "\Program Files\Pelmora.txt" gives "\Windows\Pelmora.txt.tmp".
    const std::u16string temp =
        u"\\Windows\\" + std::u16string(slash == std::u16string_view::npos ? full : full.substr(slash + 1)) + u".tmp";
    ce::File output;
    if (temp.size() < pathUnits) output = ce::File::CreateForWrite(temp);
    if (!output.valid()) {
        INI_REPORT("Could not open output file: %s\n", Shown(temp.c_str()).c_str());
        if (temp.size() < pathUnits) ReportRefusal();
        ReleaseIniText();
        return false;
    }

    bool ok = WriteRewritten(output, length, section, key, value, path);
    // A failed close is reported only if the writes had succeeded, so one failure gives one
    // report.
    if (!output.close() && ok) {
        INI_REPORT("WriteString, could not write %s: %s\n", Shown(temp.c_str()).c_str(), ce::LastErrorText().c_str());
        ok = false;
    }
    // The original is overwritten only after the whole temporary file was written; otherwise it
    // keeps its old text.
    if (ok && !ce::CopyFile(temp, full)) {
        INI_REPORT("WriteString, could not copy %s over %s, err %d\n", Shown(temp.c_str()).c_str(), Shown(path).c_str(),
                   ce::LastError());
        ok = false;
    }
    // The temporary file is deleted and the text released on every path after the open.
    ce::DeleteFile(temp);
    ReleaseIniText();
    return ok;
}

bool WriteInt(const char16_t* section, const char16_t* key, int value, const char16_t* path) {
    char text[intTextUnits];
    // "%i" gives a plain decimal: -1 becomes "-1"; each character is widened unit by unit.
    std::snprintf(text, sizeof text, "%i", value);
    char16_t wide[intTextUnits];
    std::size_t i = 0;
    for (; text[i] != 0; ++i) wide[i] = char16_t(text[i]);
    wide[i] = 0;
    return WriteString(section, key, wide, path);
}

}  // namespace pelmora
