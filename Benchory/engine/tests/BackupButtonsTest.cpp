// The six backup and restore buttons as the operator meets them: the picker,
// the wait cursor, the TAT handshake on the serial link, the engine transfer
// and the one message each way out shows. The phone is the emulated one on a
// real pseudo-terminal, the engine the real one; a resolver in front of it
// records which engine functions were asked for.
#include "BackupHandlers.h"

#include "EngineOperations.h"
#include "EngineResolverSeam.h"
#include "FileFind.h"
#include "Messages.h"
#include "NvLayout.h"
#include "ProgramFolder.h"
#include "PtyPeer.h"
#include "ScriptedOperator.h"
#include "TestPhone.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace benchory {
namespace {

namespace nv = tavik::sim::nv;
using nv::testing::With;
using tavik::sim::DiagFaults;
using tavik::sim::nv::NvFaults;
using Bytes = std::vector<std::uint8_t>;
using Event = ScriptedOperator::Event;

// Every engine function asked for, then handed on to the real engine.
std::vector<std::string>* engineCalls = nullptr;

EngineProc RecordAndForward(const char* module, const char* function) {
    if (engineCalls) engineCalls->push_back(std::string(module) + "/" + function);
    return engineResolver(module, function);
}

const EngineResolverFn recordingResolver = &RecordAndForward;

struct Button {
    const char* name;
    bool restore;  // asks for a file rather than a folder
    BackupGroup group;
    std::uint32_t nvGroup;
    const char* picker;  // the browser's title or the file dialog's filter
    const char* failure;
    bool (*backup)(const char*, const char*);
    const char* pattern;  // the backup files of the group
};

void PrintTo(const Button& b, std::ostream* os) { *os << b.name; }

const Button buttons[] = {
    {"BackupImei", false, BackupGroup::Imei, diagframe::groupImei, "Select Directory:", "Backup IMEI is error!\t",
     EngineBackupImei, "IMEI_*.ime"},
    {"RestoreImei", true, BackupGroup::Imei, diagframe::groupImei, "IMEI Files (*.ime)|*.ime||",
     "Restore IMEI is error!\t", EngineBackupImei, "IMEI_*.ime"},
    {"BackupAdc", false, BackupGroup::Adc, diagframe::groupAdc, "Select Directory:", "Backup ADC is error!\t",
     EngineBackupAdc, "ADC_*.pat"},
    {"RestoreAdc", true, BackupGroup::Adc, diagframe::groupAdc, "ADC Files (*.pat)|*.pat||",
     "Restore ADC is error!\t", EngineBackupAdc, "ADC_*.pat"},
    {"BackupRadio", false, BackupGroup::Radio, diagframe::groupRadio, "Select Directory:", "Backup Radio is error!\t",
     EngineBackupRadio, "Radio_*.rad"},
    {"RestoreRadio", true, BackupGroup::Radio, diagframe::groupRadio, "Radio Files (*.rad)|*.rad||",
     "Restore Radio is error!\t", EngineBackupRadio, "Radio_*.rad"},
};

class BackupButtons : public ::testing::TestWithParam<Button> {
protected:
    void SetUp() override {
        phone = nv::testing::StartInProcessPhone();
        ::setenv("BENCHORY_DEVICEMAP", phone->deviceMapRoot().c_str(), 1);
        port = phone->comName();
        EngineStart();
        engineCalls = &calls;
        SetEngineResolverVariable(&recordingResolver);
        home = std::filesystem::current_path();
        ASSERT_EQ(::chdir(start.path().c_str()), 0);
    }
    void TearDown() override {
        SetEngineResolverVariable(nullptr);
        engineCalls = nullptr;
        EngineStop();
        std::filesystem::current_path(home);
        pc::DeleteFiles(pc::ProgramFolder(), "DllEngineErrorTrace-*-" + std::to_string(::getpid()) + ".txt");
    }

    void Click(ScriptedOperator& op) {
        if (GetParam().restore) {
            RestoreCommand(op, port, GetParam().group);
        } else {
            BackupCommand(op, port, GetParam().group);
        }
    }
    // What the button's picker gives back when the operator chooses.
    std::string Choice() {
        if (!GetParam().restore) return backups.path().string();
        if (file.empty()) {
            // A backup made beforehand, in a folder of its own, by the engine
            // itself; the phone then leaves TAT mode, for the button to enter.
            phone->setTatMode(true);
            EXPECT_TRUE(GetParam().backup(port.c_str(), files.path().c_str()));
            const auto found = pc::FindFiles(files.path().string(), GetParam().pattern);
            EXPECT_EQ(found.size(), 1u);
            if (!found.empty()) file = (files.path() / found[0]).string();
            std::filesystem::current_path(start.path());
            phone->setTatMode(false);
        }
        return file;
    }
    Bytes Group() const {
        const auto place = *nv::GroupPlace(GetParam().nvGroup);
        return phone->readFlash(place.offset, place.size);
    }
    void SetGroup(const Bytes& bytes) { phone->writeFlash(nv::GroupPlace(GetParam().nvGroup)->offset, bytes); }
    Event Picker(const std::filesystem::path& from) const {
        return {GetParam().restore ? Event::File : Event::Folder, GetParam().picker,
                std::filesystem::canonical(from).string(), 0};
    }

    nv::testing::TempFolder start;    // the current directory when the button is clicked
    nv::testing::TempFolder backups;  // the folder chosen for backups
    nv::testing::TempFolder files;    // where the file to restore was made
    std::filesystem::path home;
    std::unique_ptr<nv::testing::PhoneUnderTest> phone;
    std::string port;
    std::string file;
    std::vector<std::string> calls;
};

// Events as text, so that a difference shows whole in the failure.
std::vector<std::string> Texts(const std::vector<Event>& events) {
    static const char* const kinds[] = {"message", "question", "folder", "file"};
    std::vector<std::string> out;
    for (const auto& e : events) {
        out.push_back(std::string(kinds[e.kind]) + " [" + e.text + "] from [" + e.start + "] at wait depth " +
                      std::to_string(e.waitDepth));
    }
    return out;
}

std::vector<std::string> Texts(const ScriptedOperator& op) { return Texts(op.events()); }

TEST_P(BackupButtons, ACancelledOrUnusablePickDoesNothingMore) {
    // The serial side is a silent line of our own: whatever is sent on it shows.
    testing::PtyPeer line;
    ::setenv("BENCHORY_DEVICEMAP", line.root().c_str(), 1);
    std::vector<std::optional<std::string>> picks = {std::nullopt, std::string()};
    // A folder path that does not fit the browser's 260-byte buffer.
    if (!GetParam().restore) picks.push_back("/" + std::string(259, 'f'));
    for (const auto& pick : picks) {
        const std::string what = pick ? "pick of " + std::to_string(pick->size()) + " bytes" : "cancel";
        ScriptedOperator op;
        op.PickNext(pick);
        calls.clear();
        Click(op);
        EXPECT_EQ(Texts(op), Texts({Picker(start.path())})) << what;
        EXPECT_EQ(op.waitCursorUses(), 0) << what;
        EXPECT_TRUE(calls.empty()) << what;
        EXPECT_EQ(line.Receive(300), Bytes{}) << what;
        EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::current_path(), start.path())) << what;
    }
}

TEST_P(BackupButtons, ARefusedTatHandshakeStopsBeforeTheEngine) {
    const std::string chosen = Choice();
    phone->setLineFaults(With(DiagFaults{}, &DiagFaults::refuseTat, true));
    const Bytes before = Group();
    ScriptedOperator op;
    op.PickNext(chosen);
    calls.clear();
    Click(op);
    // The message is shown under the wait cursor, which ends once it is closed.
    EXPECT_EQ(Texts(op), Texts({Picker(start.path()), {Event::Message, "TAT Mode Init is error!\t", {}, 1}}));
    EXPECT_EQ(op.waitCursorUses(), 1);
    EXPECT_EQ(op.waitDepth(), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(Group(), before);
    EXPECT_TRUE(pc::FindFiles(backups.path().string(), GetParam().pattern).empty());
}

TEST_P(BackupButtons, AFailedTransferShowsTheButtonsOwnMessage) {
    const std::string chosen = Choice();
    phone->setFaults(With(NvFaults{}, &NvFaults::dropLine, true));
    ScriptedOperator op;
    op.PickNext(chosen);
    calls.clear();
    Click(op);
    EXPECT_EQ(Texts(op), Texts({Picker(start.path()), {Event::Message, GetParam().failure, {}, 1}}));
    EXPECT_EQ(op.waitCursorUses(), 1);
    EXPECT_EQ(op.waitDepth(), 0);
    EXPECT_FALSE(calls.empty());
}

TEST_P(BackupButtons, SuccessIsSilentAndTheNextPickerStartsWhereTheBackupWent) {
    const std::string chosen = Choice();
    const Bytes original = Group();
    if (GetParam().restore) {
        Bytes other = original;
        for (auto& b : other) b = std::uint8_t(~b);
        SetGroup(other);
    }
    ScriptedOperator op;
    op.PickNext(chosen);
    calls.clear();
    Click(op);
    EXPECT_EQ(Texts(op), Texts({Picker(start.path())}));
    EXPECT_EQ(op.waitCursorUses(), 1);
    EXPECT_EQ(op.waitDepth(), 0);
    EXPECT_FALSE(calls.empty());
    EXPECT_EQ(Group(), original);
    if (GetParam().restore) return;

    EXPECT_EQ(pc::FindFiles(backups.path().string(), GetParam().pattern).size(), 1u);
    // The next folder browser and file dialog open at the backup's folder.
    ScriptedOperator next;
    BackupCommand(next, port, GetParam().group);
    RestoreCommand(next, port, GetParam().group);
    const std::string filter = [&] {
        for (const auto& b : buttons)
            if (b.restore && b.group == GetParam().group) return std::string(b.picker);
        return std::string();
    }();
    ASSERT_EQ(next.events().size(), 2u);
    EXPECT_TRUE(std::filesystem::equivalent(next.events()[0].start, backups.path()));
    EXPECT_EQ(next.events()[1].text, filter);
    EXPECT_TRUE(std::filesystem::equivalent(next.events()[1].start, backups.path()));
}

INSTANTIATE_TEST_SUITE_P(SixButtons, BackupButtons, ::testing::ValuesIn(buttons),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace benchory
