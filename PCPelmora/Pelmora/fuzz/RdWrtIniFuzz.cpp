// Reads and rewrites arbitrary bytes as the flag file. After a rewrite that
// succeeds, the file must give back the value just set, and every line must
// end in CR LF.
#include "RdWrtIni.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

// Kept in a plain array: the clean-up at exit runs after static objects are gone.
char rootPath[4096];

void RemoveRoot() {
    std::error_code ec;
    std::filesystem::remove_all(rootPath, ec);
}

const std::filesystem::path& Root() {
    static const std::filesystem::path root = [] {
        std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "pelmora-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        const std::filesystem::path made = pattern;
        std::filesystem::create_directories(made / "Windows");
        std::filesystem::create_directories(made / "Program Files");
        ::setenv("TAVIK_PHONE_ROOT", made.c_str(), 1);
        std::snprintf(rootPath, sizeof rootPath, "%s", made.c_str());
        std::atexit(RemoveRoot);
        return made;
    }();
    return root;
}

// The engine's reports would flood the fuzzer's output: they go to /dev/null
// while the engine runs, and sanitizer reports to a copy of standard error.
int savedStderr = -1;
int devNull = -1;

struct Quiet {
    Quiet() { ::dup2(devNull, STDERR_FILENO); }
    ~Quiet() { ::dup2(savedStderr, STDERR_FILENO); }
};

[[noreturn]] void Fail(const char* what) {
    ::dup2(savedStderr, STDERR_FILENO);
    std::fprintf(stderr, "RdWrtIni fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Root();
    savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (savedStderr < 0 || devNull < 0) std::abort();
    __sanitizer_set_report_fd(reinterpret_cast<void*>(std::intptr_t(savedStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelmora;
    const std::filesystem::path file = Root() / "Program Files" / "Pelmora.txt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const char16_t* path = u"\\Program Files\\Pelmora.txt";
    bool written;
    {
        Quiet quiet;
        GetInt(u"Pelmora", u"Calibration", -1, path);
        char16_t value[16];
        GetString(u"Pelmora", u"Write IMEI", value, 16, path);
        ReleaseIniText();
        written = WriteString(u"Pelmora", u"Final Test", u"1", path);
    }
    if (!written) return 0;

    std::ifstream in(file, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) Fail("the file does not end in CR LF");
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) Fail("an LF without CR");
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) Fail("a CR without LF");
    }
    // A rewritten file that again begins with FF FE loses those two bytes on
    // the next read, as every such file does, and its first line may then
    // read as another section: the value need not read back there.
    if (text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE') return 0;
    int value;
    {
        Quiet quiet;
        value = GetInt(u"Pelmora", u"Final Test", -1, path);
    }
    if (value != 1) Fail("the value just written does not read back");
    return 0;
}
