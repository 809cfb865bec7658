// Pelmora's INI engine: reads a key's value from an 8-bit INI file and sets a
// key by rewriting the whole file through "\Windows\<name>.tmp". Paths are
// CE paths; all text inside the engine is UTF-16. Reports go to the debug
// output under the source ".\RdWrtIni".
#pragma once

#include "CeFile.h"

#include <array>
#include <cstddef>

namespace pelmora {

inline constexpr std::size_t lineUnits = 260;      // a line holds at most 259 characters
inline constexpr std::size_t keyLineUnits = 256;   // a composed line holds at most 255
inline constexpr std::size_t ansiLineBytes = 260;  // a converted line holds at most 259 bytes
inline constexpr std::size_t intValueUnits = 80;
inline constexpr std::size_t intTextUnits = 16;
inline constexpr std::size_t pathUnits = 260;      // a path holds at most 259 characters

using LineBuffer = std::array<char16_t, lineUnits>;

// How the last ReadIniFile went, beyond its count.
enum class IniReadStatus {
    whole,    // the text was read and converted whole
    missing,  // the file does not exist
    empty,    // the file holds no text (nothing, or only FF FE)
    partial,  // the text stops at a zero byte or holds bytes the code page does not define
    failed,   // the file exists but could not be read
};

// Reads the file into iniText; the number of UTF-16 units, 0 when nothing could be read.
std::size_t ReadIniFile(const char16_t* path);
IniReadStatus LastIniReadStatus();

// The text of the file read last (zero-ended) and its length; null when released.
const char16_t* IniText();
std::size_t IniTextLength();
void ReleaseIniText();

// What ReadLine met, beyond its result.
struct LineInfo {
    std::size_t length = 0;  // characters of the line, also those beyond the buffer
    std::size_t consumed = 0;  // the line and its line end
    bool truncated = false;  // the line was longer than 259 characters and was cut
    bool ended = false;      // a CR or LF ended the line
};

// Copies the line of iniText at position into destination and returns the
// next position, or 0 at the end of the text (a short last piece is then not
// counted as a line by the rule; info still describes it).
std::size_t ReadLine(LineBuffer& destination, std::size_t position, std::size_t length, LineInfo* info = nullptr);

bool IsCommentLine(const char16_t* line);
bool IsSectionLine(const char16_t* line, const char16_t* section);
bool ParseKeyLine(const char16_t* line, const char16_t* key, std::size_t* valueStart = nullptr,
                  std::size_t* valueLength = nullptr);

// The number of characters copied (0: not found, or an empty value).
std::size_t GetString(const char16_t* section, const char16_t* key, char16_t* destination, std::size_t capacity,
                      const char16_t* path);
int GetInt(const char16_t* section, const char16_t* key, int defaultValue, const char16_t* path);

// True when the file was rewritten with the key set.
bool WriteString(const char16_t* section, const char16_t* key, const char16_t* value, const char16_t* path);
bool WriteInt(const char16_t* section, const char16_t* key, int value, const char16_t* path);

// False when the line could not be written whole; the caller then drops the output.
bool WriteLine(ce::File& output, const char16_t* line);
bool WriteKeyLine(ce::File& output, const char16_t* section, const char16_t* key, const char16_t* value);

}  // namespace pelmora
