// Pelmora.exe run as a real process against a temporary phone: a root
// folder, a store list and a flash image.
#include "FlashImage.h"
#include "PhoneFolder.h"
#include "StationTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Start walks this process's environment through environ to copy it for the child.
extern char** environ;

namespace {

using benchory::LoadLe32;
using benchory::StoreLe32;

// Short names for the station state and FTM flag word values that the tests write to the flash and
// expect back.
constexpr std::uint32_t todo = benchory::stateToDo;
constexpr std::uint32_t invalid = benchory::stateInvalid;
constexpr std::uint32_t raised = benchory::ftmFlagRaised;
constexpr std::uint32_t clear = benchory::ftmFlagClear;
using Words = std::array<std::uint32_t, 6>;

// What one run of Pelmora.exe gave. exitCode stays -1 when the process could not be started at
// all.
struct Outcome {
    int exitCode = -1;
    std::string reports;  // standard error, with report line numbers replaced by N
};

// A fresh temporary phone per object: its PhoneFolder, a store list whose one store has the
// MSFlash profile on flash.img, and a newly created image. Tests that change the store list or
// image do so after construction.
class Phone {
public:
    // The store list opens with a comment line, so every run also parses past a comment before the
    // store line.
    Phone() {
        PhoneFolder::Write(storeList(), "# stores of the test phone\nDSK1:\tMSFlash\tflash.img\n");
        EXPECT_TRUE(ce::FlashImage(image()).create());
    }

    std::filesystem::path image() const { return folder.base() / "flash.img"; }
    std::filesystem::path storeList() const { return folder.base() / "stores.txt"; }

    // The record or word read at offset. If the image cannot be read, a non-fatal failure is added
    // and the bytes stay zero, so checks on the result fail too.
    std::vector<std::uint8_t> Flash(std::uint32_t offset, std::size_t size) const {
        std::vector<std::uint8_t> bytes(size);
        EXPECT_TRUE(ce::FlashImage(image()).read(offset, bytes));
        return bytes;
    }
    // ASSERT_TRUE here returns only from SetFlash; the calling test goes on and fails on its later
    // checks.
    void SetFlash(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
        ASSERT_TRUE(ce::FlashImage(image()).write(offset, bytes));
    }
    // The little-endian 32-bit word at offset, for example the FTM flag word or the download mode
    // flag.
    std::uint32_t Word(std::uint32_t offset) const { return LoadLe32(Flash(offset, 4).data()); }
    // The six state words in stationTable order, each taken from the ProductionParam record at
    // that station's stateOffset. The same order is used by SetStations and FlagFile, so index i
    // means the same station in all three.
    Words Stations() const {
        const std::vector<std::uint8_t> record = Flash(benchory::productionParamOffset, benchory::productionParamSize);
        Words words{};
        for (std::size_t i = 0; i < 6; ++i) words[i] = LoadLe32(record.data() + benchory::stationTable[i].stateOffset);
        return words;
    }
    // A ProductionParam whose bytes outside the state words are a pattern
    // that a write must keep.
    void SetStations(const Words& words) {
        // Fills the whole record with the byte i*7+3, cut to 8 bits (i = 40 gives 283, stored as
        // 27), then puts each state word over the pattern at its offset.
        std::vector<std::uint8_t> record(benchory::productionParamSize);
        for (std::size_t i = 0; i < record.size(); ++i) record[i] = std::uint8_t(i * 7 + 3);
        for (std::size_t i = 0; i < 6; ++i) StoreLe32(record.data() + benchory::stationTable[i].stateOffset, words[i]);
        SetFlash(benchory::productionParamOffset, record);
    }
    // Compares the first 136 bytes of the record with the pattern SetStations wrote. Any byte
    // there that a job changed makes it return false.
    bool RecordPatternKept() const {
        const std::vector<std::uint8_t> record = Flash(benchory::productionParamOffset, benchory::productionParamSize);
        for (std::size_t i = 0; i < 136; ++i) {
            if (record[i] != std::uint8_t(i * 7 + 3)) return false;
        }
        return true;
    }

    // argv[0] is the program's CE path; the rest as given. The environment is
    // this process's without the phone's variables, plus env.
    Outcome Start(const std::vector<std::string>& arguments, std::map<std::string, std::string> env = {}) const {
        // try_emplace keeps a value the caller passed for these names. A caller passing an empty
        // value drops the variable (see the loop below), so {"TAVIK_PHONE_STORES", ""} runs the
        // program without it.
        env.try_emplace("TAVIK_PHONE_ROOT", folder.root().string());
        env.try_emplace("TAVIK_PHONE_STORES", storeList().string());
        std::vector<std::string> environment;
        // Variables starting with TAVIK_PHONE_ inherited from the test runner are left out, so
        // only the phone set up here is seen.
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::string_view(*e).rfind("TAVIK_PHONE_", 0) != 0) environment.emplace_back(*e);
        }
        for (const auto& [name, value] : env) {
            if (!value.empty()) environment.push_back(name + "=" + value);
        }
        // argv[0] is the CE path the phone would pass; the host path of the program is given to
        // posix_spawn separately.
        std::vector<std::string> argv{"\\Program Files\\Pelmora.exe"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return Spawn(argv, environment);
    }

    PhoneFolder folder;

private:
    // Null-ended pointers into the strings' own buffers, as posix_spawn wants. texts must stay
    // alive and unchanged until the spawn is done.
    static std::vector<char*> Pointers(std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (std::string& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    }

    // The child's standard input and output go to /dev/null. Its standard error goes into a pipe,
    // which becomes Outcome::reports.
    static Outcome Spawn(std::vector<std::string> argv, std::vector<std::string> environment) {
        int pipeFds[2];
        // O_CLOEXEC closes both pipe ends in the child on exec. The dup2 onto fd 2 below makes a
        // copy without that flag, so only standard error stays open.
        EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
        const std::string program = std::string(BENCHORY_PROGRAM_DIR) + "/Pelmora.exe";
        std::vector<char*> args = Pointers(argv);
        std::vector<char*> envs = Pointers(environment);
        pid_t pid = -1;
        const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envs.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        Outcome run;
        if (rc != 0) {
            ::close(pipeFds[0]);
            ADD_FAILURE() << "cannot start " << program;
            return run;
        }
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) run.reports.append(buffer, std::size_t(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal is given 128 plus the signal number, so an abort shows as 134
        // rather than a normal exit code.
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.reports = std::regex_replace(run.reports, std::regex(" line [0-9]+: "), " line N: ");
        return run;
    }
};

// Counts the writes of the flash image: each one renames a new image into
// place. The moves from the temporary names are watched too, since the
// kernel merges identical events that follow each other.
class ImageWrites {
public:
    // Watches the folder that holds the image, since a write replaces the image by renaming
    // another file onto its name.
    explicit ImageWrites(const Phone& phone) : name_(phone.image().filename().string()) {
        // Non-blocking, so Count stops reading as soon as no more events are queued instead of
        // waiting.
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(fd_, 0);
        EXPECT_GE(::inotify_add_watch(fd_, phone.image().parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
    }
    ~ImageWrites() { ::close(fd_); }
    // Reads all queued events and adds each move whose target is the image's name. The total
    // builds up in count_ across calls, so one object counts from its construction on.
    int Count() {
        alignas(inotify_event) char buffer[8192];
        ssize_t n;
        while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && name_ == event->name) ++count_;
                // Each event is its header followed by len bytes of name, the name padded with
                // zeros. The next event starts after both.
                p += sizeof(inotify_event) + event->len;
            }
        }
        return count_;
    }

private:
    std::string name_;
    int fd_ = -1;
    int count_ = 0;
};

// A [Pelmora] section with one "name=value" line per station in stationTable order, each ended by
// CR LF. Values {1, 2, 1, 1, 1, 1} give a second line ending in "=2\r\n".
std::string FlagFile(const std::array<int, 6>& values) {
    std::string text = "[Pelmora]\r\n";
    for (std::size_t i = 0; i < 6; ++i) {
        text += std::string(benchory::stationTable[i].name) + "=" + std::to_string(values[i]) + "\r\n";
    }
    return text;
}

// The report ReadIniFile gives when the flag file does not exist.
const std::string notFound =
    "ERROR: .\\RdWrtIni line N: ReadIniFile, CreateFile failed on INI file: \\Program Files\\Pelmora.txt, err 2\n";

TEST(PelmoraProcess, JobOneWritesTheSevenLineFlagFileFromTheFlash) {
    Phone phone;
    phone.SetStations({0, todo, invalid, 0, 0, 0});
    const Outcome run = phone.Start({"1"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(PhoneFolder::Read(phone.folder.flagFile()),
              "[Pelmora]\r\nCalibration=1\r\nFinal Test=0\r\nBoard MMI=0\r\nAssembly MMI=1\r\nAntenna Test=1\r\n"
              "Write IMEI=1\r\n");
    // Only the first of the six writes finds no file yet.
    EXPECT_EQ(run.reports, notFound);
    // Each rewrite goes through Pelmora.txt.tmp in \Windows; none may be left behind after the
    // last one.
    EXPECT_FALSE(std::filesystem::exists(phone.folder.root() / "Windows" / "Pelmora.txt.tmp"));
}

// The existing file has LF line ends. The rewrite gives every line CR LF and keeps comments and
// other sections. It updates the two keys present in place and adds the four missing keys at the
// end of [Pelmora], before [After].
TEST(PelmoraProcess, JobOneKeepsOtherSectionsAndCommentsOfAnExistingFile) {
    Phone phone;
    phone.SetStations({todo, 0, 0, 0, 0, todo});
    PhoneFolder::Write(phone.folder.flagFile(),
                       "; station states\n[Before]\nCalibration=1\n[Pelmora]\nCalibration=1\n; keep me\n"
                       "Write IMEI=1\n[After]\nx=1\n");
    const Outcome run = phone.Start({"1"});
    // The file exists from the first write on, so no read is reported.
    EXPECT_EQ(run.reports, "");
    EXPECT_EQ(PhoneFolder::Read(phone.folder.flagFile()),
              "; station states\r\n[Before]\r\nCalibration=1\r\n[Pelmora]\r\nCalibration=0\r\n; keep me\r\n"
              "Write IMEI=0\r\nFinal Test=1\r\nBoard MMI=1\r\nAssembly MMI=1\r\nAntenna Test=1\r\n[After]\r\nx=1\r\n");
}

// One flag file, the flash state words before and after job 2, and the FTM flag word expected
// after it.
struct SyncCase {
    const char* name;
    std::string file;
    Words flashBefore;
    Words flashAfter;
    std::uint32_t ftmFlag;
    int imageWrites;  // 1: only the FTM flag word; 2: the record too
};

TEST(PelmoraProcess, JobTwoSetsTheStationsAndTheFtmFlagWord) {
    const Words allToDo{todo, todo, todo, todo, todo, todo};
    const SyncCase cases[] = {
        {"all done", FlagFile({1, 1, 1, 1, 1, 1}), allToDo, {0, 0, 0, 0, 0, 0}, clear, 2},
        {"only the two MMI stations to do", FlagFile({1, 1, 0, 0, 1, 1}), allToDo, {0, 0, todo, todo, 0, 0}, clear, 2},
        {"only Antenna Test to do", FlagFile({1, 1, 1, 1, 0, 1}), allToDo, {0, 0, 0, 0, todo, 0}, raised, 2},
        {"Final Test 2 is invalid and does not raise the flag", FlagFile({1, 2, 1, 1, 1, 1}), allToDo,
         {0, invalid, 0, 0, 0, 0}, clear, 2},
        {"a missing key is invalid", "[Pelmora]\r\nCalibration=1\r\nFinal Test=1\r\nBoard MMI=1\r\nAssembly MMI=1\r\n"
                                     "Write IMEI=0\r\n",
         allToDo, {0, 0, 0, 0, invalid, todo}, raised, 2},
        {"file matching the flash writes only the flag word", FlagFile({0, 1, 1, 1, 1, 1}), {todo, 0, 0, 0, 0, 0},
         {todo, 0, 0, 0, 0, 0}, raised, 1},
        {"keys in small letters, LF line ends", "[pelmora]\ncalibration=1\nfinal test=1\nboard mmi=1\n"
                                                "assembly mmi=1\nantenna test=1\nwrite imei=1\n",
         {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, clear, 1},
    };
    for (const SyncCase& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        phone.SetStations(c.flashBefore);
        PhoneFolder::Write(phone.folder.flagFile(), c.file);
        ImageWrites writes(phone);
        // The argument carries its quotes, as on the phone's command line; job 2 is still chosen.
        const Outcome run = phone.Start({"\"2\""});
        EXPECT_EQ(run.exitCode, 0);
        // Success is reported on standard error as an ERROR line, like every other report.
        EXPECT_EQ(run.reports, "ERROR: .\\Pelmora line N: Write config successfully.\n");
        EXPECT_EQ(phone.Stations(), c.flashAfter);
        EXPECT_EQ(phone.Word(benchory::ftmFlagInfoOffset), c.ftmFlag);
        EXPECT_TRUE(phone.RecordPatternKept());
        // When the file matches the record already in flash, only the flag word is written: one
        // rename instead of two.
        EXPECT_EQ(writes.Count(), c.imageWrites);
        EXPECT_EQ(PhoneFolder::Read(phone.folder.flagFile()), c.file) << "job 2 only reads the file";
    }
}

// Job 3 changes only the four bytes at downloadModeFlagOffset; the whole image is compared to
// prove that.
TEST(PelmoraProcess, JobThreeSetsTheDownloadModeFlag) {
    Phone phone;
    const std::vector<std::uint8_t> before = phone.Flash(0, ce::FlashImage::defaultSize);
    const Outcome run = phone.Start({"3"});
    EXPECT_EQ(run.exitCode, 0);
    // No flag file is read or written by job 3, so no ReadIniFile report precedes this one.
    EXPECT_EQ(run.reports, "ERROR: .\\Pelmora line N: WriteDownloadModeFlag successfully.\n");
    std::vector<std::uint8_t> expected = before;
    const std::uint8_t flag[] = {0x00, 0x00, 0xFF, 0xFF};
    std::copy(std::begin(flag), std::end(flag), expected.begin() + benchory::downloadModeFlagOffset);
    EXPECT_TRUE(phone.Flash(0, ce::FlashImage::defaultSize) == expected);
}

// The arguments after argv[0], the exact reports, and whether the flag file exists afterwards.
struct DispatchCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string reports;
    bool flagFileWritten;
};

// Only the first character of argument one counts: "12" runs job 1, and so does "\"1 x\" y" once
// rebuilt. "4" and an empty quoted argument run no job and report nothing.
TEST(PelmoraProcess, TheFirstCharacterOfArgumentOneChoosesTheJob) {
    const DispatchCase cases[] = {
        {"no argument at all", {}, "ERROR: .\\Pelmora line N: No param, the program can't run.\n", false},
        {"an empty command line", {""}, "ERROR: .\\Pelmora line N: No param, the program can't run.\n", false},
        {"12 is job 1", {"12"}, notFound, true},
        {"a quoted argument with blanks", {"\"1 x\" y"}, notFound, true},
        {"a hand run with split arguments", {"1", "extra"}, notFound, true},
        {"4 does nothing", {"4"}, "", false},
        {"an empty quoted argument does nothing", {"\"\""}, "", false},
    };
    for (const DispatchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        const Outcome run = phone.Start(c.arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.reports, c.reports);
        EXPECT_EQ(std::filesystem::exists(phone.folder.flagFile()), c.flagFileWritten);
    }
}

// Even with both phone variables unset, a missing argument is the only report. The parameter check
// comes before the store is opened.
TEST(PelmoraProcess, WithoutAnArgumentTheStoresAreNotLookedAt) {
    Phone phone;
    const Outcome run = phone.Start({}, {{"TAVIK_PHONE_STORES", ""}, {"TAVIK_PHONE_ROOT", ""}});
    EXPECT_EQ(run.reports, "ERROR: .\\Pelmora line N: No param, the program can't run.\n");
}

// DSK0 has another profile and is skipped. DSK1's "msflash" matches MSFlash in another case and is
// taken before DSK2, and the blank line between them is accepted. other.img keeps its size and an
// untouched word at the flag offset.
TEST(PelmoraProcess, TheFirstStoreWithTheFlashProfileIsUsedWhateverItsCase) {
    Phone phone;
    ASSERT_TRUE(ce::FlashImage(phone.folder.base() / "other.img").create());
    PhoneFolder::Write(phone.storeList(),
                       "DSK0:\tFATFS\tother.img\n\nDSK1:\tmsflash\tflash.img\nDSK2:\tMSFlash\tother.img\n");
    const Outcome run = phone.Start({"3"});
    EXPECT_EQ(run.reports, "ERROR: .\\Pelmora line N: WriteDownloadModeFlag successfully.\n");
    EXPECT_EQ(phone.Word(benchory::downloadModeFlagOffset), benchory::downloadModeRequest);
    EXPECT_EQ(ce::FlashImage(phone.folder.base() / "other.img").size(), ce::FlashImage::defaultSize);
    std::vector<std::uint8_t> word(4);
    ASSERT_TRUE(ce::FlashImage(phone.folder.base() / "other.img").read(benchory::downloadModeFlagOffset, word));
    EXPECT_EQ(LoadLe32(word.data()), 0xFFFFFFFFu);
}

// A store list or environment override that leaves no usable flash store, and the words the report
// must contain.
struct StoreFault {
    const char* name;
    std::string storeList;                    // empty: keep the phone's list
    std::map<std::string, std::string> env;   // overrides
    std::string cause;                        // in the report before the dispatcher's
};

// Each fault gives a report that starts with OpenFlashStore and ends with the dispatcher's failure
// line. Job 3 then leaves the download mode word unchanged.
TEST(PelmoraProcess, APhoneWithoutAUsableFlashStoreFailsToInitialize) {
    const StoreFault faults[] = {
        {"no store with the flash profile", "DSK1:\tFATFS\tflash.img\n", {}, "no store has the profile MSFlash"},
        {"no store at all", "# nothing\n", {}, "holds no store"},
        {"the store's image is missing", "DSK1:\tMSFlash\tnone.img\n", {}, "none.img of store DSK1: does not exist"},
        {"a malformed store list", "DSK1: MSFlash flash.img\n", {}, "stores.txt:1: expected device name"},
        {"no store list", "", {{"TAVIK_PHONE_STORES", "/nonexistent/stores.txt"}}, "cannot read store list"},
        {"not started by the phone", "", {{"TAVIK_PHONE_STORES", ""}}, "TAVIK_PHONE_STORES is not set"},
    };
    for (const StoreFault& f : faults) {
        SCOPED_TRACE(f.name);
        Phone phone;
        // An empty storeList keeps the list the Phone wrote; the env overrides may then remove or
        // redirect it.
        if (!f.storeList.empty()) PhoneFolder::Write(phone.storeList(), f.storeList);
        const Outcome run = phone.Start({"3"}, f.env);
        EXPECT_EQ(run.exitCode, 0);
        const std::string tail = "ERROR: .\\Pelmora line N: Failed to initialize NV operation.\n";
        ASSERT_GE(run.reports.size(), tail.size()) << run.reports;
        EXPECT_EQ(run.reports.substr(run.reports.size() - tail.size()), tail);
        EXPECT_EQ(run.reports.rfind("ERROR: .\\Pelmora line N: OpenFlashStore, ", 0), 0u) << run.reports;
        EXPECT_NE(run.reports.find(f.cause), std::string::npos) << run.reports;
        EXPECT_EQ(phone.Word(benchory::downloadModeFlagOffset), 0xFFFFFFFFu);
        // The store is opened before the command is looked at.
        const Outcome other = phone.Start({"4"}, f.env);
        EXPECT_NE(other.reports.find(tail), std::string::npos) << other.reports;
    }
}

TEST(PelmoraProcess, JobTwoWithoutAReadableFlagFileLeavesTheFlashAlone) {
    struct Case {
        const char* name;
        bool makeFolder;
        std::optional<std::string> bytes;  // the file's text, when there is a file
        std::string readReport;
    };
    // A folder in place of the file fails to open with err 21. An empty file and the UTF-16 file
    // open without a report, but neither gives whole text, so all four refuse the flash write.
    const Case cases[] = {
        {"no flag file", false, std::nullopt, notFound},
        {"the flag file is a folder", true, std::nullopt,
         "ERROR: .\\RdWrtIni line N: ReadIniFile, CreateFile failed on INI file: \\Program Files\\Pelmora.txt, "
         "err 21\n"},
        {"an empty flag file", false, "", ""},
        {"a UTF-16 flag file", false, std::string("\xFF\xFE[\0P\0]\0", 8), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Phone phone;
        phone.SetStations({0, 0, todo, todo, 0, 0});
        if (c.makeFolder) std::filesystem::create_directory(phone.folder.flagFile());
        if (c.bytes) PhoneFolder::Write(phone.folder.flagFile(), *c.bytes);
        ImageWrites writes(phone);
        const Outcome run = phone.Start({"2"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.reports, c.readReport +
                                   "ERROR: .\\Pelmora line N: FlagFileToFlash, the flag file \\Program "
                                   "Files\\Pelmora.txt is missing or cannot be read whole; the flash is left unchanged\n"
                                   "ERROR: .\\Pelmora line N: Failed to write config.\n");
        // Not one rename of the image, and the station words stay as set.
        EXPECT_EQ(writes.Count(), 0);
        EXPECT_EQ(phone.Stations(), (Words{0, 0, todo, todo, 0, 0}));
    }
}

TEST(PelmoraProcess, AFailingFlashRequestIsReportedAndStopsTheJob) {
    Phone phone;
    // An image too small for the records: every request at their offsets fails.
    std::filesystem::remove(phone.image());
    // 0x81000 is 528384 bytes. Each record's offset lies beyond it, so each job fails at its first
    // flash request.
    ASSERT_TRUE(ce::FlashImage(phone.image()).create(0x81000));

    Outcome run = phone.Start({"3"});
    EXPECT_EQ(run.reports,
              "ERROR: .\\Pelmora line N: WriteDownloadModeFlag, flash request failed: range 0x86000+4 lies outside "
              "the image of 528384 bytes\n"
              "ERROR: .\\Pelmora line N: WriteDownloadModeFlag write config.\n");

    run = phone.Start({"1"});
    EXPECT_EQ(run.reports,
              "ERROR: .\\Pelmora line N: FlashReadFTMFlagInfo, flash request failed: range 0x81800+4 lies outside "
              "the image of 528384 bytes\n");
    // Job 1 fails on reading the flag word, before any flag file is written.
    EXPECT_FALSE(std::filesystem::exists(phone.folder.flagFile()));

    PhoneFolder::Write(phone.folder.flagFile(), FlagFile({1, 1, 1, 1, 1, 1}));
    run = phone.Start({"2"});
    EXPECT_EQ(run.reports,
              "ERROR: .\\Pelmora line N: FlashReadProductionParam, flash request failed: range 0x82000+160 lies "
              "outside the image of 528384 bytes\n"
              "ERROR: .\\Pelmora line N: Failed to write config.\n");
}

TEST(PelmoraProcess, AFlagFileFolderLeadingOutOfThePhoneIsRefused) {
    Phone phone;
    phone.SetStations({0, 0, 0, 0, 0, 0});
    const std::filesystem::path outside = phone.folder.base() / "outside";
    std::filesystem::create_directory(outside);
    // remove succeeds only on an empty folder; the fresh phone's Program Files has nothing in it
    // yet.
    std::filesystem::remove(phone.folder.root() / "Program Files");
    std::filesystem::create_directory_symlink(outside, phone.folder.root() / "Program Files");

    // Job 1 must refuse the path through the symlink: nothing lands in outside, and both the read
    // and the write refuse it.
    const Outcome run = phone.Start({"1"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_NE(run.reports.find("ReadIniFile, CE path \\Program Files\\Pelmora.txt leads out of the phone root"),
              std::string::npos)
        << run.reports;
    EXPECT_NE(run.reports.find("cannot be read whole; it is left unchanged"), std::string::npos) << run.reports;
}

// Pelmora.exe is copied to the phone for every operation: whatever the build
// type, it carries no debug information, and outside a sanitized tree (whose
// copy keeps the sanitizers and its symbols for their reports) it is
// stripped and small.
TEST(PelmoraProcess, TheProgramIsBuiltSmallInEveryBuildType) {
    // The program is read whole and checked as a 64-bit ELF file. Its section header table must
    // lie inside the file before any header is copied out of it.
    const std::string program = std::string(BENCHORY_PROGRAM_DIR) + "/Pelmora.exe";
    const std::string bytes = PhoneFolder::Read(program);
    ASSERT_GE(bytes.size(), sizeof(Elf64_Ehdr)) << program;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    ASSERT_EQ(header.e_shentsize, sizeof(Elf64_Shdr));
    ASSERT_LE(header.e_shoff + std::uint64_t(header.e_shnum) * sizeof(Elf64_Shdr), bytes.size());
    ASSERT_LT(header.e_shstrndx, header.e_shnum);
    auto section = [&](std::size_t i) {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof s, sizeof s);
        return s;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    std::vector<std::string> sections;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        // A section's name sits in the section-name table at its offset plus sh_name; at is
        // checked to be inside the file before use.
        const std::size_t at = names.sh_offset + section(i).sh_name;
        ASSERT_LT(at, bytes.size());
        // c_str ends the buffer with a zero, so even a name at the very end of the file is read to
        // an end.
        sections.emplace_back(bytes.c_str() + at);
    }
    for (const std::string& name : sections) {
        // No section of debug information, plain or compressed, in any build type.
        EXPECT_FALSE(name.starts_with(".debug") || name.starts_with(".zdebug")) << name;
    }
    bool sanitized = false;
#if defined(__SANITIZE_ADDRESS__)
    sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    sanitized = true;
#endif
#endif
    if (!sanitized) {
        // A stripped program has no .symtab. Its size must also stay under the 256 KiB limit the
        // bench measures against.
        EXPECT_EQ(std::count(sections.begin(), sections.end(), ".symtab"), 0) << "not stripped";
        EXPECT_LT(bytes.size(), 256u * 1024);
    }
}

}  // namespace
