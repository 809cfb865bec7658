// The operations' engine calls, checked against a recording engine put
// behind the resolver seam.
#include "EngineOperations.h"
#include "EngineResolverSeam.h"

#include "TestPhone.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchory {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The recording engine: every call is logged as text; results come from a
// script (a queue per function, 0 once it runs dry); reads fill the record
// from `phoneRecord`, writes keep what they were given.
struct Recorder {
    std::vector<std::string> calls;
    int resolutions = 0;
    std::map<std::string, std::deque<std::int32_t>> script;
    Bytes phoneRecord;
    Bytes written;
    std::string openedName;

    std::int32_t result(const std::string& function) {
        auto& q = script[function];
        if (q.empty()) return 0;
        const std::int32_t r = q.front();
        q.pop_front();
        return r;
    }
};

Recorder* recorder = nullptr;

std::int32_t Open(EnginePortRecord port, std::int32_t channel) {
    recorder->openedName.assign(port.name, sizeof port.name);
    recorder->calls.push_back("open(" + std::to_string(channel) + ")");
    EXPECT_EQ(port.reserved, 0);
    return recorder->result("open");
}
std::int32_t Close() {
    recorder->calls.push_back("close");
    return recorder->result("close");
}
std::int32_t Ping(std::int32_t wait, std::int32_t token) {
    recorder->calls.push_back("ping(" + std::to_string(wait) + "," + std::to_string(token) + ")");
    return recorder->result("ping");
}
std::int32_t InitTatVar() { return 0; }
std::int32_t Read(std::int32_t wait, void* record, std::int32_t group) {
    recorder->calls.push_back("read(" + std::to_string(wait) + "," + std::to_string(group) + ")");
    const std::int32_t r = recorder->result("read");
    if (r == 0) std::memcpy(record, recorder->phoneRecord.data(), recorder->phoneRecord.size());
    return r;
}
std::int32_t Write(std::int32_t wait, const void* record, std::int32_t group) {
    recorder->calls.push_back("write(" + std::to_string(wait) + "," + std::to_string(group) + ")");
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    recorder->written.assign(bytes, bytes + recorder->phoneRecord.size());
    return recorder->result("write");
}
std::int32_t WriteFile(const char* name, const void*, std::int32_t size, std::int32_t group) {
    recorder->calls.push_back(std::string("writefile(") + (name ? name : "null") + "," + std::to_string(size) + "," +
                              std::to_string(group) + ")");
    return recorder->result("writefile");
}
std::int32_t ReadFile(const char* path, void* record, std::int32_t size, std::int32_t group) {
    recorder->calls.push_back(std::string("readfile(") + path + "," + std::to_string(size) + "," +
                              std::to_string(group) + ")");
    const std::int32_t r = recorder->result("readfile");
    if (r == 0) std::memset(record, 0x42, std::size_t(size));
    return r;
}

EngineProc Resolve(const char* module, const char* function) {
    ++recorder->resolutions;
    const std::string key = std::string(module) + "/" + function;
    static const std::map<std::string, EngineProc> table = {
        {"dllpvx/PVX3_6OpenComPort", reinterpret_cast<EngineProc>(&Open)},
        {"dllpvx/PVX3_1Close", reinterpret_cast<EngineProc>(&Close)},
        {"dv10main/dv11_12TransmissionPing", reinterpret_cast<EngineProc>(&Ping)},
        {"dv10main/dv11_13InitTatVar", reinterpret_cast<EngineProc>(&InitTatVar)},
        {"dva0data/dva1_11ReadAdjustedParameters", reinterpret_cast<EngineProc>(&Read)},
        {"dva0data/dva1_12WriteAdjustedParameters", reinterpret_cast<EngineProc>(&Write)},
        {"dva0data/dva1_13WriteFileParameters", reinterpret_cast<EngineProc>(&WriteFile)},
        {"dva0data/dva1_14ReadFileParameters", reinterpret_cast<EngineProc>(&ReadFile)},
    };
    const auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
}

const EngineResolverFn recordingResolver = &Resolve;

class EngineSequence : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = &rec;
        SetEngineResolverVariable(&recordingResolver);
        rec.phoneRecord = Bytes(24);
        for (std::size_t i = 0; i < 24; ++i) rec.phoneRecord[i] = std::uint8_t(0xC0 + i);
        ASSERT_EQ(::chdir(start.path().c_str()), 0);
    }
    void TearDown() override {
        SetEngineResolverVariable(nullptr);
        recorder = nullptr;
    }
    Recorder rec;
    tavik::sim::nv::testing::TempFolder start;   // the current directory at the start
    tavik::sim::nv::testing::TempFolder backups;  // the folder chosen for backups
};

std::vector<std::string> Repeat(const std::string& call, int n) { return std::vector<std::string>(std::size_t(n), call); }

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::string ping = "ping(500,47606)";

struct SequenceCase {
    const char* name;
    std::function<bool(const char* folder)> operation;
    std::map<std::string, std::deque<std::int32_t>> script;
    std::vector<std::string> calls;
    bool result;
};

TEST_F(EngineSequence, CallSequencesFollowTheConnectionRules) {
    char imei[16];
    const auto readImei = [&](const char*) { return EngineReadImei("COM7", imei); };
    const auto writeImei = [](const char*) { return EngineWriteImei("COM7", "35123456789012"); };
    const auto backupImei = [](const char* f) { return EngineBackupImei("COM7", f); };
    const auto backupRadio = [](const char* f) { return EngineBackupRadio("COM7", f); };
    const auto restoreImei = [](const char*) { return EngineRestoreImei("COM7", "x.ime"); };
    const auto restoreAdc = [](const char*) { return EngineRestoreAdc("COM7", "x.pat"); };
    const auto restoreRadio = [](const char*) { return EngineRestoreRadio("COM7", "x.rad"); };
    const std::deque<std::int32_t> noAnswer(40, 1);
    std::deque<std::int32_t> answerOn40th(39, 1);

    const SequenceCase cases[] = {
        {"read IMEI", readImei, {}, {"open(1)", ping, "read(5000,18)", "close"}, true},
        {"open failed: nothing more", readImei, {{"open", {1}}}, {"open(1)"}, false},
        {"open failed in write IMEI", writeImei, {{"open", {7}}}, {"open(1)"}, false},
        {"open failed in a backup", backupImei, {{"open", {1}}}, {"open(1)"}, false},
        {"open failed in restore IMEI: one close", restoreImei, {{"open", {1}}}, {"open(1)", "close"}, false},
        {"open failed in restore ADC: one close", restoreAdc, {{"open", {1}}}, {"open(1)", "close"}, false},
        {"open failed in restore Radio: one close", restoreRadio, {{"open", {1}}}, {"open(1)", "close"}, false},
        {"pings exhausted at exactly 40", readImei, {{"ping", noAnswer}},
         Cat({{"open(1)"}, Repeat(ping, 40), {"close"}}), false},
        {"ping answering on the 40th", readImei, {{"ping", answerOn40th}},
         Cat({{"open(1)"}, Repeat(ping, 40), {"read(5000,18)", "close"}}), true},
        {"ping answering on the 3rd", backupRadio, {{"ping", {1, 1}}},
         Cat({{"open(1)"}, Repeat(ping, 3), {"read(5000,0)", "writefile(null,6864,0)", "close"}}), true},
        {"read from the phone failed", readImei, {{"read", {1}}}, {"open(1)", ping, "read(5000,18)", "close"}, false},
        {"write IMEI: read-modify-write", writeImei, {}, {"open(1)", ping, "read(5000,18)", "write(5000,18)", "close"}, true},
        {"write IMEI: failed read writes nothing", writeImei, {{"read", {1}}},
         {"open(1)", ping, "read(5000,18)", "close"}, false},
        {"write to the phone failed", writeImei, {{"write", {1}}},
         {"open(1)", ping, "read(5000,18)", "write(5000,18)", "close"}, false},
        {"transfer failed and close failed too", writeImei, {{"write", {1}}, {"close", {1}}},
         {"open(1)", ping, "read(5000,18)", "write(5000,18)", "close"}, false},
        {"backup file write failed", backupImei, {{"writefile", {1}}},
         {"open(1)", ping, "read(5000,18)", "writefile(null,24,18)", "close"}, false},
        {"backup whose final close failed", backupImei, {{"close", {1}}},
         {"open(1)", ping, "read(5000,18)", "writefile(null,24,18)", "close"}, false},
        {"read IMEI whose final close failed", readImei, {{"close", {3}}}, {"open(1)", ping, "read(5000,18)", "close"}, false},
        {"restore: unreadable file writes nothing", restoreRadio, {{"readfile", {1}}},
         {"open(1)", ping, "readfile(x.rad,6864,0)", "close"}, false},
        {"restore ADC", restoreAdc, {}, {"open(1)", ping, "readfile(x.pat,132,19)", "write(5000,19)", "close"}, true},
        {"restore IMEI whose write failed", restoreImei, {{"write", {1}}},
         {"open(1)", ping, "readfile(x.ime,24,18)", "write(5000,18)", "close"}, false},
        {"backup into a folder that cannot be entered", [](const char*) { return EngineBackupAdc("COM7", "/nonexistent/x"); },
         {}, {"open(1)", ping, "read(5000,19)", "close"}, false},
    };
    for (const auto& c : cases) {
        rec.calls.clear();
        rec.resolutions = 0;
        rec.script = c.script;
        EXPECT_EQ(c.operation(backups.path().c_str()), c.result) << c.name;
        EXPECT_EQ(rec.calls, c.calls) << c.name;
        // One resolution per call, loops included: nothing resolved is kept.
        EXPECT_EQ(rec.resolutions, int(rec.calls.size())) << c.name;
    }
}

TEST_F(EngineSequence, ReadImeiFormatsTheDigitNibblesAndKeepsTheBufferOnFailure) {
    // Bytes 8 to 15: 35 12 34 56 78 90 1a b? -> digits with letters where a nibble is above 9.
    const Bytes digits{0x35, 0x12, 0x34, 0x56, 0x78, 0x90, 0x1A, 0xB7};
    std::copy(digits.begin(), digits.end(), rec.phoneRecord.begin() + 8);
    char imei[20];
    std::memset(imei, '#', sizeof imei);
    ASSERT_TRUE(EngineReadImei("COM7", imei));
    EXPECT_STREQ(imei, "351234567890" "1ab");
    EXPECT_EQ(imei[16], '#');

    std::memset(imei, '#', sizeof imei);
    rec.script = {{"close", {1}}};
    EXPECT_FALSE(EngineReadImei("COM7", imei));
    EXPECT_EQ(std::string(imei, sizeof imei), std::string(sizeof imei, '#'));
}

TEST_F(EngineSequence, WriteImeiPacksFourteenDigitsAndSendsEverythingElseBackAsRead) {
    ASSERT_TRUE(EngineWriteImei("COM7", "987654321098765"));
    Bytes expected = rec.phoneRecord;
    const Bytes packed{0x98, 0x76, 0x54, 0x32, 0x10, 0x98, 0x76};
    std::copy(packed.begin(), packed.end(), expected.begin() + 8);
    EXPECT_EQ(rec.written, expected);  // byte 15 (digit 15 and engine data) untouched

    // A text that is no run of 14 digits never reaches the engine.
    rec.calls.clear();
    for (const char* bad : {"1234567890123", "1234567890123a", "12345 67890123", ""}) {
        EXPECT_FALSE(EngineWriteImei("COM7", bad)) << bad;
    }
    EXPECT_FALSE(EngineWriteImei("COM7", nullptr));
    EXPECT_TRUE(rec.calls.empty());
}

TEST_F(EngineSequence, PortNamesReachTheEngineWholeOrCutToEight) {
    struct {
        const char* port;
        std::optional<std::string> field;  // the 8-byte name field, or refused
    } const cases[] = {
        {"COM7", std::string("COM7\0\0\0\0", 8)},
        {"", std::string(8, '\0')},
        {"COM12345", std::string("COM12345")},
        {"COM123456", std::string("COM12345")},
        {"COM12345678", std::string("COM12345")},
        {"COM123456789", std::nullopt},
    };
    for (const auto& c : cases) {
        rec.calls.clear();
        rec.openedName.clear();
        char imei[16];
        EXPECT_EQ(EngineReadImei(c.port, imei), c.field.has_value()) << c.port;
        if (c.field) {
            EXPECT_EQ(rec.openedName, *c.field) << c.port;
        } else {
            EXPECT_TRUE(rec.calls.empty()) << c.port;
        }
    }
}

TEST_F(EngineSequence, ABackupLeavesItsFolderAsTheCurrentDirectory) {
    ASSERT_TRUE(EngineBackupRadio("COM7", backups.path().c_str()));
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), backups.path()));
    // A backup that failed before the folder change leaves the directory alone.
    ASSERT_EQ(::chdir(start.path().c_str()), 0);
    rec.script = {{"read", {1}}};
    EXPECT_FALSE(EngineBackupRadio("COM7", backups.path().c_str()));
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), start.path()));
}

}  // namespace
}  // namespace benchory
