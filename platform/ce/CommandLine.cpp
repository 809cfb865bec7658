/*
 * Builds a device program's UTF-16 command line and module path from argv, decoding UTF-8
 * leniently so that no argument is refused.
 */
#include "CommandLine.h"

#include "CodePage.h"

namespace ce {

std::u16string CommandLine(int argc, const char* const* argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return Utf8ToUtf16Lossy(line);
}

std::u16string ModulePath(int argc, const char* const* argv, std::size_t capacity) {
    if (argc < 1 || argv[0] == nullptr || capacity == 0) return {};
    std::u16string path = Utf8ToUtf16Lossy(argv[0]);
    // With capacity 4, three units are kept.
    if (path.size() > capacity - 1) path.resize(capacity - 1);
    return path;
}

}  // namespace ce
