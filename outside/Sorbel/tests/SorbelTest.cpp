// The engine through its resolver, against a phone on a real pseudo-terminal.
#include "Sorbel.h"
#include "TestPhone.h"

#include "FileFind.h"
#include "Messages.h"
#include "NvLayout.h"
#include "ProgramFolder.h"
#include "TtyLink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using tavik::sim::nv::testing::With;

using tavik::sim::nv::NvFaults;
using Bytes = std::vector<std::uint8_t>;

template <typename F>
F Resolve(const char* module, const char* function) {
    const EngineProc proc = engineResolver(module, function);
    EXPECT_NE(proc, nullptr) << module << "/" << function;
    return reinterpret_cast<F>(proc);
}

EnginePortRecord PortRecord(const std::string& name) {
    EnginePortRecord record{};
    // A fixed field: a name of its full length has no NUL, as the engine allows.
    std::memcpy(record.name, name.data(), std::min(name.size(), sizeof record.name));
    return record;
}

std::string TracePattern() { return "DllEngineErrorTrace-*-" + std::to_string(::getpid()) + ".txt"; }

class SorbelTest : public ::testing::Test {
protected:
    void SetUp() override {
        phone = tavik::sim::nv::testing::StartInProcessPhone();
        ::setenv("BENCHORY_DEVICEMAP", phone->deviceMapRoot().c_str(), 1);
        phone->setTatMode(true);
        ASSERT_EQ(::chdir(folder.path().c_str()), 0);
        EngineStart();
    }
    void TearDown() override {
        EngineStop();
        pc::DeleteFiles(pc::ProgramFolder(), TracePattern());
    }

    std::int32_t Open() { return Resolve<PVX3_6OpenComPortFn>("dllpvx", "PVX3_6OpenComPort")(PortRecord(phone->comName()), 1); }
    std::int32_t Close() { return Resolve<PVX3_1CloseFn>("dllpvx", "PVX3_1Close")(); }
    std::int32_t Ping() { return Resolve<Dv11_12TransmissionPingFn>("dv10main", "dv11_12TransmissionPing")(500, 47606); }
    std::int32_t Read(Bytes& record, std::int32_t group, std::int32_t waitMs = 5000) {
        return Resolve<Dva1_11ReadAdjustedParametersFn>("dva0data", "dva1_11ReadAdjustedParameters")(waitMs, record.data(), group);
    }
    std::int32_t Write(const Bytes& record, std::int32_t group, std::int32_t waitMs = 5000) {
        return Resolve<Dva1_12WriteAdjustedParametersFn>("dva0data", "dva1_12WriteAdjustedParameters")(waitMs, record.data(), group);
    }

    tavik::sim::nv::testing::TempFolder folder;  // the current directory, where backups go
    std::unique_ptr<tavik::sim::nv::testing::PhoneUnderTest> phone;
};

TEST(SorbelResolver, GivesOnlyTheFunctionsOfItsModules) {
    const std::pair<const char*, const char*> known[] = {
        {"dllpvx", "PVX3_6OpenComPort"}, {"dllpvx", "PVX3_1Close"},
        {"dv10main", "dv11_12TransmissionPing"}, {"dv10main", "dv11_13InitTatVar"},
        {"dva0data", "dva1_11ReadAdjustedParameters"}, {"dva0data", "dva1_12WriteAdjustedParameters"},
        {"dva0data", "dva1_13WriteFileParameters"}, {"dva0data", "dva1_14ReadFileParameters"},
    };
    for (const auto& [module, function] : known) EXPECT_NE(engineResolver(module, function), nullptr) << function;
    const std::pair<const char*, const char*> unknown[] = {
        {"dv10main", "PVX3_1Close"}, {"DLLPVX", "PVX3_1Close"}, {"dllpvx", "pvx3_1close"},
        {"/tmp/evil.so", "PVX3_1Close"}, {"./dllpvx.so", "PVX3_1Close"}, {"dllpvx", ""}, {nullptr, "PVX3_1Close"},
        {"dllpvx", nullptr},
    };
    for (const auto& [module, function] : unknown) EXPECT_EQ(engineResolver(module, function), nullptr);
    pc::DeleteFiles(pc::ProgramFolder(), TracePattern());
}

TEST_F(SorbelTest, AConnectionMovesEveryGroupBothWays) {
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Ping(), 0);
    for (std::uint32_t group : {diagframe::groupImei, diagframe::groupAdc, diagframe::groupRadio}) {
        const auto place = *tavik::sim::nv::GroupPlace(group);
        Bytes record(place.size);
        ASSERT_EQ(Read(record, std::int32_t(group)), 0);
        EXPECT_EQ(record, tavik::sim::nv::DefaultGroupRecord(group));
        for (auto& b : record) b = std::uint8_t(b ^ 0x5A);
        EXPECT_EQ(Write(record, std::int32_t(group)), 0);
        EXPECT_EQ(phone->readFlash(place.offset, place.size), record);
    }
    EXPECT_EQ(Close(), 0);
    EXPECT_NE(Close(), 0);  // nothing left to close
}

TEST_F(SorbelTest, APhoneOutsideTatModeRefusesTheConnectionAndThePortIsFreedAgain) {
    phone->setTatMode(false);
    EXPECT_NE(Open(), 0);
    diagframe::TtyLink other;
    EXPECT_TRUE(other.open(phone->deviceMapRoot(), phone->comName()));
    other.close();
    // The failure left a line in the trace beside the program.
    EXPECT_EQ(pc::FindFiles(pc::ProgramFolder(), TracePattern()).size(), 1u);
}

TEST_F(SorbelTest, FaultsGiveFailuresNeverASuccess) {
    phone->setFaults(With(With(NvFaults{}, &NvFaults::answerPingAfter, 2), &NvFaults::failEngineClose, true));
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(Ping(), ENGINE_ERR_NOT_READY);
    EXPECT_EQ(Ping(), ENGINE_ERR_NOT_READY);
    EXPECT_EQ(Ping(), 0);
    EXPECT_NE(Close(), 0);

    const auto before = phone->readFlash(tavik::sim::nv::adcGroupOffset, 132);
    phone->setFaults(With(NvFaults{}, &NvFaults::dropLine, true));
    ASSERT_EQ(Open(), 0);
    Bytes record(132, 0xEE);
    EXPECT_EQ(Read(record, std::int32_t(diagframe::groupAdc), 1000), ENGINE_ERR_NO_REPLY);
    EXPECT_EQ(record, Bytes(132, 0xEE));
    EXPECT_EQ(Write(Bytes(132, 1), std::int32_t(diagframe::groupAdc), 1000), ENGINE_ERR_NO_REPLY);
    EXPECT_EQ(phone->readFlash(tavik::sim::nv::adcGroupOffset, 132), before);
    Close();
}

TEST_F(SorbelTest, CallsWithWrongArgumentsFailWithoutTouchingThePhone) {
    ASSERT_EQ(Open(), 0);
    Bytes record(6864);
    EXPECT_EQ(Read(record, 7), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(Read(record, -1), ENGINE_ERR_ARGUMENT);
    auto readFile = Resolve<Dva1_14ReadFileParametersFn>("dva0data", "dva1_14ReadFileParameters");
    auto writeFile = Resolve<Dva1_13WriteFileParametersFn>("dva0data", "dva1_13WriteFileParameters");
    EXPECT_EQ(writeFile("chosen.rad", record.data(), 6864, 0), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(writeFile(nullptr, record.data(), 132, 0), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(readFile(nullptr, record.data(), 6864, 0), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(readFile("x.rad", record.data(), 6863, 0), ENGINE_ERR_ARGUMENT);
    EXPECT_EQ(Resolve<PVX3_6OpenComPortFn>("dllpvx", "PVX3_6OpenComPort")(PortRecord(phone->comName()), 2),
              ENGINE_ERR_ARGUMENT);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(SorbelTest, BackupsLandInTheCurrentDirectoryUnderTheirOwnNames) {
    auto writeFile = Resolve<Dva1_13WriteFileParametersFn>("dva0data", "dva1_13WriteFileParameters");
    auto readFile = Resolve<Dva1_14ReadFileParametersFn>("dva0data", "dva1_14ReadFileParameters");
    ASSERT_EQ(Open(), 0);  // the phone tells its identity as the connection opens
    const Bytes radio = tavik::sim::nv::DefaultGroupRecord(diagframe::groupRadio);
    ASSERT_EQ(writeFile(nullptr, radio.data(), 6864, 0), 0);
    ASSERT_EQ(writeFile(nullptr, radio.data(), 6864, 0), 0);
    const auto files = pc::FindFiles(folder.path().string(), "Radio_351234567890124_*.rad");
    ASSERT_EQ(files.size(), 2u);
    Bytes back(6864, 0);
    EXPECT_EQ(readFile((folder.path() / files[0]).c_str(), back.data(), 6864, 0), 0);
    EXPECT_EQ(back, radio);
    // A Radio backup is no ADC record.
    Bytes adc(132, 0xEE);
    EXPECT_EQ(readFile((folder.path() / files[0]).c_str(), adc.data(), 132, 19), ENGINE_ERR_BAD_BACKUP);
    EXPECT_EQ(adc, Bytes(132, 0xEE));
    Close();
}

}  // namespace
