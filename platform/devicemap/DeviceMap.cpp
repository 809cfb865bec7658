/*
 * Keeps a list of named serial-port values and COM-name links as plain files under one root
 * folder: each value is a numbered file in serialcomm/, and each COM name is a symbolic link in
 * dosdevices/. Every entry point first opens the folders through OpenMap, which refuses a link in
 * a folder's place and any folder that another user owns or can write. Writers hold WriterLock, an
 * exclusive flock on serialcomm/.lock, and change files only by writing a temporary file and then
 * renaming or linking it into place. Readers take no lock and skip any file that is gone or
 * damaged when read. The eight-digit number in each file name gives the order.
 */
#include "DeviceMap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace benchory::devicemap {
namespace fs = std::filesystem;

namespace {

// ReadValueFile stops reading once this many bytes are exceeded, and SetValueLocked refuses name
// plus data plus two newlines above it, so any value it writes can be read back.
constexpr std::size_t maxValueFileSize = 64 * 1024;  // far above any real value
// A value file name is exactly eight decimal digits followed by .value; for example, sequence 42
// is stored as 00000042.value.
constexpr std::size_t sequenceDigits = 8;
constexpr const char* valueSuffix = ".value";

fs::path ValuesDir(const fs::path& root) { return root / "serialcomm"; }
fs::path DosDir(const fs::path& root) { return root / "dosdevices"; }

// Only ASCII A to Z are folded, with no locale involved, so every process compares names and COM
// names the same way.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

// Lengths must match first, so COM7 and COM70 differ even though one is a prefix of the other.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return Lower(x) == Lower(y); });
}

// A default-constructed WriteResult {} is the success value; Fail builds the only kind of failure.
WriteResult Fail(std::string why) { return {false, std::move(why)}; }

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// An owned descriptor of the map's folders and files.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // Moving hands the descriptor over and leaves the source at -1, so exactly one Fd closes it.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Closes any descriptor already held before taking the other's; moving an Fd onto itself
    // changes nothing.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Gives up ownership without closing; ClaimComName uses this to return the claim's descriptor
    // to its caller, who must then close it.
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    // -1 marks an empty Fd; operator bool and the destructor both test fd_ >= 0.
    int fd_ = -1;
};

// Who may have written a folder decides whether its contents are believed:
// a map that another user can change could send root's udev helper, or the
// operator's programs, anywhere.
bool TrustedFolder(const struct stat& st, std::string* why) {
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a folder";
        return false;
    }
    // A folder owned by the effective user or by root passes this step; any other owner fails,
    // however strict its mode bits are.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        *why = "owned by another user";
        return false;
    }
    // Group or other write permission fails whoever the owner is; for example, mode 0775 is
    // refused and 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "writable by other users";
        return false;
    }
    return true;
}

// Opens one folder of the map without following a link in its place.
Fd OpenFolder(int at, const char* name, const fs::path& shown, bool create, std::string* error) {
    // With create, EEXIST is accepted, because whether the existing entry is a real folder is
    // decided by the open and checks below, not by mkdirat.
    if (create && ::mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
        *error = ErrnoText("cannot create " + shown.string());
        return Fd();
    }
    // O_NOFOLLOW makes openat fail with ELOOP on a symbolic link, and O_DIRECTORY makes it fail
    // with ENOTDIR on a file; the next branch reports both as "not a folder".
    Fd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        *error = errno == ELOOP || errno == ENOTDIR ? shown.string() + ": not a folder (a link or a file stands there)"
                                                    : ErrnoText("cannot open " + shown.string());
        return Fd();
    }
    // The checks use fstat on the opened descriptor, so they judge exactly the folder that later
    // *at calls work beneath, not whatever the path names afterwards.
    struct stat st {};
    std::string why;
    if (::fstat(fd.get(), &st) != 0) {
        *error = ErrnoText("cannot examine " + shown.string());
        return Fd();
    }
    if (!TrustedFolder(st, &why)) {
        *error = shown.string() + ": " + why + ", refused";
        return Fd();
    }
    return fd;
}

// The map's folders, held open: every later step works beneath them.
struct MapFolders {
    // Within this file, root only builds the paths shown in messages; file access goes through the
    // values and dos descriptors.
    fs::path root;
    Fd values;  // serialcomm/
    Fd dos;     // dosdevices/
    // Holds the reason for the first refusal; callers test which Fd is empty, not whether error is
    // set.
    std::string error;
};

// Writers ask for both folders; readers open only the one they read.
enum class Need { values, dos, both };

MapFolders OpenMap(const fs::path& root, Need need, bool create) {
    MapFolders map;
    map.root = root;
    // An empty root is refused with its own message before any folder is touched.
    if (root.empty()) {
        map.error = "no device map given";
        return map;
    }
    if (create) {
        // The map's parents (/run/benchory) are made for it when missing.
        std::error_code ec;
        // Errors from create_directories are ignored; if the parent is still missing, OpenFolder
        // below reports the failure.
        if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
    }
    // Subfolders are then opened by name relative to this descriptor, not by their full paths.
    Fd top = OpenFolder(AT_FDCWD, root.c_str(), root, create, &map.error);
    if (!top) return map;
    // For Need::both, a refused serialcomm returns before dosdevices is tried, so map.error names
    // the first folder refused.
    if (need != Need::dos) {
        map.values = OpenFolder(top.get(), "serialcomm", ValuesDir(root), create, &map.error);
        if (!map.values) return map;
    }
    // top closes when OpenMap returns; the subfolder descriptors stay valid on their own.
    if (need != Need::values) map.dos = OpenFolder(top.get(), "dosdevices", DosDir(root), create, &map.error);
    return map;
}

// A value file is "name\ndata\n"; anything else is not a value. Only a
// regular file is read, and opening never waits (a FIFO put in a value's
// place would block the reader for good).
std::optional<Value> ReadValueFile(int values, const std::string& name) {
    Fd fd(::openat(values, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    // The type is checked on the descriptor after opening, so a file swapped between listing and
    // opening is judged as it now is.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // An interrupted read is retried; end of file or any other error ends the loop with what
        // has been read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, std::size_t(n));
        // Reading stops once past the limit, so a huge file costs at most one buffer beyond
        // maxValueFileSize before it is rejected.
        if (text.size() > maxValueFileSize) break;
    }
    if (text.size() > maxValueFileSize || text.find('\0') != std::string::npos) return std::nullopt;
    auto first = text.find('\n');
    // first == 0 rejects an empty name line; "COM7" with no newline at all also fails here.
    if (first == std::string::npos || first == 0) return std::nullopt;
    auto second = text.find('\n', first + 1);
    // The second newline must be the last byte: "a\nb\n" gives name a and data b; "a\nb\nc\n" and
    // "a\nb" are rejected; "a\n\n" is accepted with empty data.
    if (second == std::string::npos || second + 1 != text.size()) return std::nullopt;
    return Value{text.substr(0, first), text.substr(first + 1, second - first - 1)};
}

// The names in a folder of the map.
std::vector<std::string> FolderNames(int folder) {
    std::vector<std::string> names;
    // A fresh descriptor of the same folder is opened because closedir closes the descriptor
    // fdopendir took, and the caller's own descriptor must stay open; the new descriptor also
    // lists from the start each time.
    int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    // Entries come in directory order, unsorted; ListEntries sorts them.
    while (const dirent* e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

struct Entry {
    // Parsed from the file name's digits; this number alone orders the values.
    unsigned long sequence;
    std::string name;  // file name in serialcomm/
};

// The value files in enumeration order.
std::vector<Entry> ListEntries(int values) {
    std::vector<Entry> entries;
    for (const auto& name : FolderNames(values)) {
        std::string_view suffix(valueSuffix);
        // A name must be exactly 8 + 6 = 14 characters ending in .value, so 00000042.value passes,
        // while 42.value, .lock and the .tmp- files are skipped.
        if (name.size() != sequenceDigits + suffix.size() || !name.ends_with(suffix)) continue;
        std::string_view digits(name.data(), sequenceDigits);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        // stoul cannot overflow here: eight checked digits are at most 99999999.
        entries.push_back({std::stoul(std::string(digits)), name});
    }
    // Sorted by number rather than by name; for fixed-width names the two orders agree.
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.sequence < b.sequence; });
    return entries;
}

std::string EntryName(unsigned long sequence) {
    std::string digits = std::to_string(sequence);
    // Pads with leading zeros to eight digits; for example, 42 becomes 00000042.value.
    digits.insert(0, sequenceDigits - std::min(sequenceDigits, digits.size()), '0');
    return digits + valueSuffix;
}

std::string TempName(const char* what) {
    // The process id separates processes and the atomic counter separates calls within one
    // process, threads included, giving names like .tmp-value-1234-0 that ListEntries never
    // mistakes for a value.
    static std::atomic<unsigned> counter{0};
    return std::string(".tmp-") + what + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

// Serialises writers (the emulator, udev events, tests) on one device map,
// and holds its folders open for them.
class WriterLock {
public:
    // Creates the map's folders when missing and opens them before locking; the constructor does
    // not throw, and held() and error() report the outcome.
    explicit WriterLock(const fs::path& root) : map_(OpenMap(root, Need::both, true)) {
        if (!map_.values || !map_.dos) {
            error_ = map_.error;
            return;
        }
        // The lock file is opened through serialcomm's descriptor with O_NOFOLLOW, so a link in
        // its place fails the open instead of creating a file where the link points.
        fd_ = Fd(::openat(map_.values.get(), ".lock", O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                          0644));
        struct stat st {};
        // A failed open and a non-regular file both leave fd_ empty, so held() is false whenever
        // error_ is set.
        if (!fd_ || ::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error_ = fd_ ? "the device map lock in " + root.string() + " is not a regular file"
                         : ErrnoText("cannot open the device map lock in " + root.string());
            fd_ = Fd();
            return;
        }
        // Blocks until other writers release the lock; EINTR retries, and any other error gives
        // up. The lock ends when fd_ closes, that is, when the WriterLock is destroyed.
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = ErrnoText("cannot lock the device map " + root.string());
                fd_ = Fd();
                return;
            }
        }
    }
    bool held() const { return bool(fd_); }
    const std::string& error() const { return error_; }
    const MapFolders& map() const { return map_; }

private:
    MapFolders map_;
    Fd fd_;
    std::string error_;
};

// Writes "name\ndata\n" into a new temporary file in serialcomm; O_EXCL refuses an existing name,
// so no file is overwritten. The caller then renames or links it into place.
WriteResult WriteTempValue(const MapFolders& map, const std::string& tmp, std::string_view name,
                           std::string_view data) {
    const fs::path shown = ValuesDir(map.root) / tmp;
    Fd fd(::openat(map.values.get(), tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return Fail(ErrnoText("cannot create " + shown.string()));
    std::string text = std::string(name) + "\n" + std::string(data) + "\n";
    std::size_t done = 0;
    // A short write continues from where it stopped; EINTR retries.
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The message is built before unlinkat so that errno still holds the write's error.
            auto r = Fail(ErrnoText("cannot write " + shown.string()));
            ::unlinkat(map.values.get(), tmp.c_str(), 0);
            return r;
        }
        done += std::size_t(n);
    }
    ::fsync(fd.get());
    return {};
}

bool HasLineBreakOrZero(std::string_view s) {
    // The explicit length 3 is needed: a string_view built from the literal alone would stop at
    // the zero byte and never search for it.
    return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// Returns the first value in sequence order whose stored name matches without regard to case,
// skipping unreadable files; when value is non-null, the match is copied into it.
std::optional<Entry> FindEntry(int values, std::string_view name, Value* value) {
    for (const auto& e : ListEntries(values)) {
        auto v = ReadValueFile(values, e.name);
        if (v && EqualNoCase(v->name, name)) {
            if (value) *value = *v;
            return e;
        }
    }
    return std::nullopt;
}

// Must run under WriterLock: both the search for an existing name and the choice of the next
// number assume no other writer changes serialcomm meanwhile.
WriteResult SetValueLocked(const MapFolders& map, std::string_view name, std::string_view data) {
    if (name.empty() || HasLineBreakOrZero(name))
        return Fail("a value name must be non-empty and hold no line break or zero byte");
    if (HasLineBreakOrZero(data)) return Fail("value data must hold no line break or zero byte");
    // The + 2 counts the two newlines, matching the file layout ReadValueFile accepts.
    if (name.size() + data.size() + 2 > maxValueFileSize) return Fail("value too long");

    const int values = map.values.get();
    const std::string tmp = TempName("value");
    Value old;
    auto existing = FindEntry(values, name, &old);
    // A replaced value keeps the spelling of its name.
    if (auto r = WriteTempValue(map, tmp, existing ? std::string_view(old.name) : name, data); !r) return r;

    // renameat replaces the old file atomically, so a reader sees either the old data or the new,
    // never a missing value.
    if (existing) {
        // Replacing in place keeps the value's position in the enumeration.
        if (::renameat(values, tmp.c_str(), values, existing->name.c_str()) != 0) {
            auto r = Fail(ErrnoText("cannot replace " + (ValuesDir(map.root) / existing->name).string()));
            ::unlinkat(values, tmp.c_str(), 0);
            return r;
        }
        return {};
    }
    // The next number is one above the highest existing one; for example, files 1 and 5 give 6.
    // Numbers freed by removal are not reused, so new values stay last.
    auto entries = ListEntries(values);
    unsigned long next = entries.empty() ? 1 : entries.back().sequence + 1;
    // link() never replaces, so a file that appeared meanwhile is not lost.
    for (int attempt = 0; attempt < 1000; ++attempt, ++next) {
        if (::linkat(values, tmp.c_str(), values, EntryName(next).c_str(), 0) == 0) {
            ::unlinkat(values, tmp.c_str(), 0);
            return {};
        }
        if (errno != EEXIST) break;
    }
    auto r = Fail(ErrnoText("cannot add a value in " + ValuesDir(map.root).string()));
    ::unlinkat(values, tmp.c_str(), 0);
    return r;
}

// Counts as used every dosdevices entry name and the lower-cased data of every value, then tries
// COM3, COM4 and so on in lower case; with COM3 and COM4 taken it returns COM5.
std::string LowestFreeComName(const MapFolders& map) {
    std::set<std::string> used;
    for (const auto& name : FolderNames(map.dos.get())) used.insert(name);
    for (const auto& e : ListEntries(map.values.get()))
        if (auto v = ReadValueFile(map.values.get(), e.name)) used.insert(ToLower(v->data));
    for (int n = 3;; ++n) {
        std::string name = "COM" + std::to_string(n);
        if (!used.count(ToLower(name))) return name;
    }
}

// The link is made under a temporary name and renamed onto the final one, so an existing link for
// the COM name is replaced in one step and is never briefly missing.
WriteResult LinkComName(const MapFolders& map, std::string_view comName, const fs::path& node) {
    const std::string tmp = TempName("link");
    if (::symlinkat(node.c_str(), map.dos.get(), tmp.c_str()) != 0)
        return Fail(ErrnoText("cannot create a link in " + DosDir(map.root).string()));
    // Link names are always lower case, which is how ResolveComName, RemovePort and ClaimComName
    // find them for any spelling.
    const std::string link = ToLower(comName);
    if (::renameat(map.dos.get(), tmp.c_str(), map.dos.get(), link.c_str()) != 0) {
        auto r = Fail(ErrnoText("cannot create " + (DosDir(map.root) / link).string()));
        ::unlinkat(map.dos.get(), tmp.c_str(), 0);
        return r;
    }
    return {};
}

// An emulated phone's runtime folder counts only while its emulator serves
// it (holds the folder's lock) and only when it is this user's own: a folder
// left behind, or one another user made in /tmp, is never taken.
bool EmulatorServes(const fs::path& runtimeDir) {
    Fd dir(::open(runtimeDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The owner must be exactly the effective user, with no group or other write; a folder left by
    // another user fails here.
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    // The emulator's lock file (tavik-sim.lock), held exclusively while it runs.
    Fd lock(::openat(dir.get(), "tavik-sim.lock", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // A shared lock that succeeds shows that nobody holds an exclusive one; it is released when
    // lock closes on return.
    if (::flock(lock.get(), LOCK_SH | LOCK_NB) == 0) return false;  // nobody holds it
    // EWOULDBLOCK means another open file description holds a conflicting lock, which counts as
    // the emulator running; any other error counts as not serving.
    return errno == EWOULDBLOCK;
}

}  // namespace

// An unset or empty BENCHORY_DEVICEMAP falls back to the fixed system path; emulator variables are
// never consulted here.
fs::path SystemDeviceMapRoot() {
    if (const char* dm = std::getenv("BENCHORY_DEVICEMAP"); dm && *dm) return dm;
    return "/run/benchory/devicemap";
}

fs::path DeviceMapRoot() {
    if (const char* dm = std::getenv("BENCHORY_DEVICEMAP"); dm && *dm) return dm;
    if (const char* sim = std::getenv("TAVIK_SIM_DIR"); sim && *sim) return fs::path(sim) / "devicemap";
    // An emulated phone started without TAVIK_SIM_DIR lives in its default
    // runtime folder; the remote-API client finds it there too.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or empty XDG_RUNTIME_DIR falls back to /tmp; the folder name ends in the real user
    // id, so uid 1000 gives tavik-sim-1000.
    const fs::path emulated = fs::path(runtime && *runtime ? runtime : "/tmp") / ("tavik-sim-" + std::to_string(getuid()));
    if (EmulatorServes(emulated)) return emulated / "devicemap";
    return "/run/benchory/devicemap";
}

// Opens only serialcomm and never creates anything; no writer lock is taken, so each file is read
// as it stands at that moment.
std::optional<SerialCommKey> SerialCommKey::Open(const fs::path& root) {
    const MapFolders map = OpenMap(root, Need::values, false);
    if (!map.values) return std::nullopt;
    SerialCommKey key;
    // A file removed or rewritten between listing and reading is simply not a value.
    for (const auto& e : ListEntries(map.values.get()))
        if (auto v = ReadValueFile(map.values.get(), e.name)) key.values_.push_back(std::move(*v));
    return key;
}

// An index past the end returns the default EnumResult, noMoreItems. The capacities count the
// terminating zero: a 259-character name fits the default 260, while a 260-character one gives
// moreData with empty strings.
EnumResult SerialCommKey::EnumValue(std::size_t index, std::size_t nameCapacity,
                                    std::size_t dataCapacity) const {
    if (index >= values_.size()) return {};
    const Value& v = values_[index];
    if (v.name.size() + 1 > nameCapacity || v.data.size() + 1 > dataCapacity)
        return {EnumStatus::moreData, {}, {}};
    return {EnumStatus::success, v.name, v.data};
}

bool IsValidComName(std::string_view comName) {
    // The allowed set has no '/' and no '.', so no valid name can be "." or ".." or a path;
    // "../etc" and "COM7/x" both fail.
    if (comName.empty() || comName.size() > 64) return false;
    return std::all_of(comName.begin(), comName.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

WriteResult SetValue(const fs::path& root, std::string_view name, std::string_view data) {
    // The lock is held for the whole call, so finding a value and appending or replacing it happen
    // as one step for other writers.
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    return SetValueLocked(lock.map(), name, data);
}

// Only the value file is removed; any dosdevices link named by its data stays.
WriteResult RemoveValue(const fs::path& root, std::string_view name) {
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    const int values = lock.map().values.get();
    auto e = FindEntry(values, name, nullptr);
    if (!e) return Fail("no value named " + std::string(name));
    if (::unlinkat(values, e->name.c_str(), 0) != 0)
        return Fail(ErrnoText("cannot remove " + (ValuesDir(root) / e->name).string()));
    return {};
}

WriteResult RegisterPort(const fs::path& root, std::string_view valueName, std::string_view comName,
                         const fs::path& deviceNode, std::string* usedComName) {
    // An empty comName asks for an automatic name. Input is checked before WriterLock, whose
    // constructor creates the map's folders, so refused input creates nothing.
    if (!comName.empty() && !IsValidComName(comName))
        return Fail("invalid COM name \"" + std::string(comName) + "\"");
    if (deviceNode.empty()) return Fail("no device node given");
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    const MapFolders& map = lock.map();
    // The automatic name is chosen under the lock, so two registering writers cannot both take the
    // same free name.
    std::string name = comName.empty() ? LowestFreeComName(map) : std::string(comName);
    // Two ports under one COM name would send one port's user to the other.
    for (const auto& e : ListEntries(map.values.get()))
        if (auto v = ReadValueFile(map.values.get(), e.name);
            v && EqualNoCase(v->data, name) && !EqualNoCase(v->name, valueName))
            return Fail(name + " already belongs to " + v->name);
    // The link first, so that a reader who finds the value can also open it.
    if (auto r = LinkComName(map, name, deviceNode); !r) return r;
    // The same valueName registering again replaces its own value in place through SetValueLocked.
    // If storing fails, the link made just above is removed.
    if (auto r = SetValueLocked(map, valueName, name); !r) {
        ::unlinkat(map.dos.get(), ToLower(name).c_str(), 0);
        return r;
    }
    if (usedComName) *usedComName = name;
    return {};
}

WriteResult RemovePort(const fs::path& root, std::string_view valueName) {
    WriterLock lock(root);
    if (!lock.held()) return Fail(lock.error());
    const MapFolders& map = lock.map();
    Value value;
    auto e = FindEntry(map.values.get(), valueName, &value);
    if (!e) return Fail("no value named " + std::string(valueName));
    // The value first, so that no reader finds a port whose link is gone.
    if (::unlinkat(map.values.get(), e->name.c_str(), 0) != 0)
        return Fail(ErrnoText("cannot remove " + (ValuesDir(root) / e->name).string()));
    // The link is removed only when the data is a valid COM name, so data such as "../x" never
    // becomes a path under dosdevices; a link that is already gone (ENOENT) still counts as
    // success.
    if (IsValidComName(value.data)) {
        const std::string link = ToLower(value.data);
        if (::unlinkat(map.dos.get(), link.c_str(), 0) != 0 && errno != ENOENT)
            return Fail(ErrnoText("cannot remove " + (DosDir(root) / link).string()));
    }
    return {};
}

int ClaimComName(const fs::path& root, std::string_view comName, std::string_view valueName, std::string* error) {
    // Stores the reason only when error is non-null, and returns -1 for the caller.
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return -1;
    };
    if (!IsValidComName(comName)) return fail("invalid COM name \"" + std::string(comName) + "\"");
    // The writer lock guards taking the claim and sweeping stale values, and is released on
    // return; the claim itself lasts through the returned descriptor.
    WriterLock lock(root);
    if (!lock.held()) return fail(lock.error());
    std::string why;
    // The root is opened again to reach claims/, which OpenMap never opens; claims/ is created on
    // first use and checked like the other folders.
    Fd top = OpenFolder(AT_FDCWD, root.c_str(), root, false, &why);
    Fd claims = top ? OpenFolder(top.get(), "claims", root / "claims", true, &why) : Fd();
    if (!claims) return fail(why);
    const std::string file = ToLower(comName) + ".lock";
    // One lock file per lower-cased COM name, so COM7 and com7 share a claim.
    Fd fd(::openat(claims.get(), file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("cannot open the claim " + (root / "claims" / file).string());
    // LOCK_NB refuses a claim held elsewhere at once instead of waiting for its holder to exit.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(ErrnoText("cannot lock the claim " + (root / "claims" / file).string()));
        char buf[32] = {};
        // The holder's pid is read only for the message: at most 31 bytes, with trailing newlines
        // and spaces dropped; an empty or unreadable file just leaves the pid out.
        const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
        std::string pid(buf, n > 0 ? std::size_t(n) : 0);
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        return fail(std::string(comName) + " is taken: another process" + (pid.empty() ? "" : " (" + pid + ")") +
                    " holds it in the device map " + root.string());
    }
    const MapFolders& map = lock.map();
    // Now that this process holds the claim, a value under valueName is left over from an earlier
    // holder and is swept with its link; a different value whose data is this COM name refuses the
    // claim.
    for (const auto& e : ListEntries(map.values.get())) {
        auto v = ReadValueFile(map.values.get(), e.name);
        if (!v) continue;
        if (EqualNoCase(v->name, valueName)) {
            // Its holder was killed before it could take it out.
            ::unlinkat(map.values.get(), e.name.c_str(), 0);
            if (IsValidComName(v->data)) ::unlinkat(map.dos.get(), ToLower(v->data).c_str(), 0);
        } else if (EqualNoCase(v->data, comName)) {
            return fail(std::string(comName) + " is taken: it already belongs to " + v->name + " in the device map " +
                        root.string());
        }
    }
    // The file is truncated before the pid is written, so a refused claimant reads this holder's
    // pid; a failed write loses only that detail of the message.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) {
        [[maybe_unused]] auto n = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
    }
    // Every earlier return closes fd, dropping any lock just taken; here ownership passes to the
    // caller, and closing the descriptor or exiting frees the name while the lock file stays.
    return fd.release();
}

std::optional<fs::path> ResolveComName(const fs::path& root, std::string_view comName) {
    if (!IsValidComName(comName)) return std::nullopt;
    // Read-only: only dosdevices is opened, and nothing is created or locked.
    const MapFolders map = OpenMap(root, Need::dos, false);
    if (!map.dos) return std::nullopt;
    char target[PATH_MAX];
    // readlinkat does not add a zero byte, so n gives the length; a name that is not a link
    // returns -1, which yields nothing.
    const ssize_t n = ::readlinkat(map.dos.get(), ToLower(comName).c_str(), target, sizeof target - 1);
    if (n <= 0) return std::nullopt;
    const fs::path node(std::string(target, std::size_t(n)));
    // A relative target is taken relative to dosdevices, where the link lives; "../tty" becomes
    // <root>/dosdevices/../tty.
    return node.is_absolute() ? node : DosDir(root) / node;
}

}  // namespace benchory::devicemap
