#include "DeviceMap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <unistd.h>

namespace benchory::devicemap {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t maxValueFileSize = 64 * 1024;  // far above any real value
constexpr std::size_t sequenceDigits = 8;
constexpr const char* valueSuffix = ".value";

fs::path ValuesDir(const fs::path& root) { return root / "serialcomm"; }
fs::path DosDir(const fs::path& root) { return root / "dosdevices"; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

WriteResult Fail(std::string why) { return {false, std::move(why)}; }

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// A value file is "name\ndata\n"; anything else is not a value.
std::optional<Value> ReadValueFile(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
        if (text.size() > maxValueFileSize) break;
    }
    ::close(fd);
    if (text.size() > maxValueFileSize || text.find('\0') != std::string::npos) return std::nullopt;
    auto first = text.find('\n');
    if (first == std::string::npos || first == 0) return std::nullopt;
    auto second = text.find('\n', first + 1);
    if (second == std::string::npos || second + 1 != text.size()) return std::nullopt;
    return Value{text.substr(0, first), text.substr(first + 1, second - first - 1)};
}

struct Entry {
    unsigned long sequence;
    fs::path file;
};

// The value files in enumeration order.
std::vector<Entry> ListEntries(const fs::path& root) {
    std::vector<Entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(ValuesDir(root), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::string_view suffix(valueSuffix);
        if (name.size() != sequenceDigits + suffix.size() || !name.ends_with(suffix)) continue;
        std::string_view digits(name.data(), sequenceDigits);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        entries.push_back({std::stoul(std::string(digits)), it->path()});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
    return entries;
}

fs::path EntryPath(const fs::path& root, unsigned long sequence) {
    std::string digits = std::to_string(sequence);
    digits.insert(0, sequenceDigits - std::min(sequenceDigits, digits.size()), '0');
    return ValuesDir(root) / (digits + valueSuffix);
}

std::string TempName(const char* what) {
    static std::atomic<unsigned> counter{0};
    return std::string(".tmp-") + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

// Serialises writers (the emulator, udev events, tests) on one device map.
class WriterLock {
public:
    explicit WriterLock(const fs::path& root) {
        std::error_code ec;
        fs::create_directories(ValuesDir(root), ec);
        fs::create_directories(DosDir(root), ec);
        fd_ = ::open((ValuesDir(root) / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            error_ = ErrnoText("cannot open the device map lock in " + root.string());
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = ErrnoText("cannot lock the device map " + root.string());
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~WriterLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    bool held() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    std::string error_;
};

WriteResult WriteTempValue(const fs::path& tmp, std::string_view name, std::string_view data) {
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(ErrnoText("cannot create " + tmp.string()));
    std::string text = std::string(name) + "\n" + std::string(data) + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            auto r = Fail(ErrnoText("cannot write " + tmp.string()));
            ::close(fd);
            ::unlink(tmp.c_str());
            return r;
        }
        done += std::size_t(n);
    }
    ::fsync(fd);
    ::close(fd);
    return {};
}

bool HasLineBreakOrZero(std::string_view s) {
    return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

std::optional<Entry> FindEntry(const fs::path& root, std::string_view name, Value* value) {
    for (const auto& e : ListEntries(root)) {
        auto v = ReadValueFile(e.file);
        if (v && EqualNoCase(v->name, name)) {
            if (value) *value = *v;
            return e;
        }
    }
    return std::nullopt;
}

WriteResult SetValueLocked(const fs::path& root, std::string_view name, std::string_view data) {
    if (name.empty() || HasLineBreakOrZero(name))
        return Fail("a value name must be non-empty and hold no line break or zero byte");
    if (HasLineBreakOrZero(data)) return Fail("value data must hold no line break or zero byte");
    if (name.size() + data.size() + 2 > maxValueFileSize) return Fail("value too long");

    fs::path tmp = ValuesDir(root) / TempName("value");
    Value old;
    auto existing = FindEntry(root, name, &old);
    // A replaced value keeps the spelling of its name.
    if (auto r = WriteTempValue(tmp, existing ? std::string_view(old.name) : name, data); !r)
        return r;

    if (existing) {
        // Replacing in place keeps the value's position in the enumeration.
        if (::rename(tmp.c_str(), existing->file.c_str()) != 0) {
            auto r = Fail(ErrnoText("cannot replace " + existing->file.string()));
            ::unlink(tmp.c_str());
            return r;
        }
        return {};
    }
    auto entries = ListEntries(root);
    unsigned long next = entries.empty() ? 1 : entries.back().sequence + 1;
    // link() never replaces, so a file that appeared meanwhile is not lost.
    for (int attempt = 0; attempt < 1000; ++attempt, ++next) {
        fs::path target = EntryPath(root, next);
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            ::unlink(tmp.c_str());
            return {};
        }
        if (errno != EEXIST) break;
    }
    auto r = Fail(ErrnoText("cannot add a value in " + ValuesDir(root).string()));
    ::unlink(tmp.c_str());
    return r;
}

std::string LowestFreeComName(const fs::path& root) {
    std::set<std::string> used;
    std::error_code ec;
    for (fs::directory_iterator it(DosDir(root), ec), end; !ec && it != end; it.increment(ec))
        used.insert(it->path().filename().string());
    for (const auto& e : ListEntries(root))
        if (auto v = ReadValueFile(e.file)) used.insert(ToLower(v->data));
    for (int n = 3;; ++n) {
        std::string name = "COM" + std::to_string(n);
        if (!used.count(ToLower(name))) return name;
    }
}

WriteResult LinkComName(const fs::path& root, std::string_view comName, const fs::path& node) {
    fs::path tmp = DosDir(root) / TempName("link");
    if (::symlink(node.c_str(), tmp.c_str()) != 0)
        return Fail(ErrnoText("cannot create a link in " + DosDir(root).string()));
    fs::path link = DosDir(root) / ToLower(comName);
    if (::rename(tmp.c_str(), link.c_str()) != 0) {
        auto r = Fail(ErrnoText("cannot create " + link.string()));
        ::unlink(tmp.c_str());
        return r;
    }
    return {};
}

}  // namespace

fs::path DeviceMapRoot() {
    if (const char* dm = std::getenv("BENCHORY_DEVICEMAP"); dm && *dm) return dm;
    if (const char* sim = std::getenv("TAVIK_SIM_DIR"); sim && *sim) return fs::path(sim) / "devicemap";
    // An emulated phone started without TAVIK_SIM_DIR lives in its default
    // runtime folder; the remote-API client finds it there too.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const fs::path emulated = fs::path(runtime && *runtime ? runtime : "/tmp") /
                              ("tavik-sim-" + std::to_string(getuid())) / "devicemap";
    std::error_code ec;
    if (fs::is_directory(emulated, ec)) return emulated;
    return "/run/benchory/devicemap";
}

std::optional<SerialCommKey> SerialCommKey::Open(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(ValuesDir(root), ec)) return std::nullopt;
    SerialCommKey key;
    // A file removed or rewritten between listing and reading is simply not a value.
    for (const auto& e : ListEntries(root))
        if (auto v = ReadValueFile(e.file)) key.values_.push_back(std::move(*v));
    return key;
}

EnumResult SerialCommKey::EnumValue(std::size_t index, std::size_t nameCapacity,
                                    std::size_t dataCapacity) const {
    if (index >= values_.size()) return {};
    const Value& v = values_[index];
    if (v.name.size() + 1 > nameCapacity || v.data.size() + 1 > dataCapacity)
        return {EnumStatus::moreData, {}, {}};
    return {EnumStatus::success, v.name, v.data};
}

bool IsValidComName(std::string_view comName) {
    if (comName.empty() || comName.size() > 64) return false;
    return std::all_of(comName.begin(), comName.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

WriteResult SetValue(const fs::path& root, std::string_view name, std::string_view data) {
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    return SetValueLocked(root, name, data);
}

WriteResult RemoveValue(const fs::path& root, std::string_view name) {
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    auto e = FindEntry(root, name, nullptr);
    if (!e) return Fail("no value named " + std::string(name));
    if (::unlink(e->file.c_str()) != 0) return Fail(ErrnoText("cannot remove " + e->file.string()));
    return {};
}

WriteResult RegisterPort(const fs::path& root, std::string_view valueName, std::string_view comName,
                         const fs::path& deviceNode, std::string* usedComName) {
    if (!comName.empty() && !IsValidComName(comName))
        return Fail("invalid COM name \"" + std::string(comName) + "\"");
    if (deviceNode.empty()) return Fail("no device node given");
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    std::string name = comName.empty() ? LowestFreeComName(root) : std::string(comName);
    // Two ports under one COM name would send one port's user to the other.
    for (const auto& e : ListEntries(root))
        if (auto v = ReadValueFile(e.file); v && EqualNoCase(v->data, name) && !EqualNoCase(v->name, valueName))
            return Fail(name + " already belongs to " + v->name);
    // The link first, so that a reader who finds the value can also open it.
    if (auto r = LinkComName(root, name, deviceNode); !r) return r;
    if (auto r = SetValueLocked(root, valueName, name); !r) {
        ::unlink((DosDir(root) / ToLower(name)).c_str());
        return r;
    }
    if (usedComName) *usedComName = name;
    return {};
}

WriteResult RemovePort(const fs::path& root, std::string_view valueName) {
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    Value value;
    auto e = FindEntry(root, valueName, &value);
    if (!e) return Fail("no value named " + std::string(valueName));
    // The value first, so that no reader finds a port whose link is gone.
    if (::unlink(e->file.c_str()) != 0) return Fail(ErrnoText("cannot remove " + e->file.string()));
    if (IsValidComName(value.data)) {
        fs::path link = DosDir(root) / ToLower(value.data);
        if (::unlink(link.c_str()) != 0 && errno != ENOENT)
            return Fail(ErrnoText("cannot remove " + link.string()));
    }
    return {};
}

std::optional<fs::path> ResolveComName(const fs::path& root, std::string_view comName) {
    if (!IsValidComName(comName)) return std::nullopt;
    fs::path link = DosDir(root) / ToLower(comName);
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (ec || target.empty()) return std::nullopt;
    return target.is_absolute() ? target : DosDir(root) / target;
}

}  // namespace benchory::devicemap
