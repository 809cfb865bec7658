// The remote-API client against a real tavik-sim: the probe file, copies and
// program starts, as Benchory and Corvane use them.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "StationTable.h"
#include "TavikSim.h"
#include "rapi/Rapi.h"
#include "rapi/Win32.h"

namespace tavik::sim {
namespace {

using testing::TavikSim;

// Whether this file can be found through the remote API is the test of whether the phone answers.
constexpr const char16_t* probeFile = u"\\Windows\\System\\System.mky";

// One remote-API connection, closed again at the end of the test.
class Connection {
public:
    // Each test ends its remote-API session here, whatever state it was left in.
    ~Connection() { CeRapiUninit(); }
    // The outcome once the phone answered or waitMs passed (then "no answer").
    HRESULT open(DWORD waitMs) {
        // Any earlier session is ended first, so open can be called again after a reboot or flash.
        CeRapiUninit();
        // The first field carries the structure's size.
        init_ = {sizeof(RAPIINIT), nullptr, 0};
        const HRESULT started = CeRapiInitEx(&init_);
        if (FAILED(started)) return started;
        // Any nonzero wait result is reported as noAnswer. Otherwise the HRESULT that the phone's
        // answer put in hrRapiInit is returned.
        if (rapi::pc::WaitForSingleObject(init_.heRapiInit, waitMs) != 0) return noAnswer;
        return init_.hrRapiInit;
    }
    static constexpr HRESULT noAnswer = HRESULT_FROM_WIN32(ERROR_TIMEOUT);

private:
    RAPIINIT init_{};
};

bool ProbeFileFound() {
    CE_FIND_DATA data{};
    // The find handle is closed again, because only whether the file was found matters.
    const HANDLE find = CeFindFirstFile(probeFile, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    CeFindClose(find);
    return true;
}

bool CopyToPhone(const std::filesystem::path& source, const char16_t* target) {
    std::ifstream in(source, std::ios::binary);
    // The whole source is read into memory before the phone file is created.
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    const HANDLE file = CeCreateFile(target, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = CeWriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
    // CeCloseHandle runs first, so the handle is closed even when the write failed. Success also
    // needs every byte to have been written.
    return CeCloseHandle(file) && ok && written == bytes.size();
}

// CeCreateProcess's result: 0 when started, else CeGetLastError.
DWORD Start(const char16_t* program, const char16_t* commandLine, DWORD* processId = nullptr) {
    PROCESS_INFORMATION info{};
    if (!CeCreateProcess(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                         &info))
        return CeGetLastError();
    // Both handles are closed, so only the process id is kept.
    CeCloseHandle(info.hProcess);
    CeCloseHandle(info.hThread);
    if (processId) *processId = info.dwProcessId;
    return 0;
}

TEST(RemoteApi, ProbeFileAnswersInNormalModeOnlyAndAgainAfterFlashing) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    sim.exportRuntimeDir();
    Connection connection;
    ASSERT_EQ(connection.open(10000), S_OK);
    EXPECT_TRUE(ProbeFileFound());

    // The download-mode request word is written into the flash at the flag's offset, so the next
    // reboot comes up in download mode.
    ASSERT_TRUE(sim.writeWord(benchory::downloadModeFlagOffset, benchory::downloadModeRequest));
    ASSERT_TRUE(sim.command("reboot").ok);
    ASSERT_TRUE(sim.waitBooted());
    ASSERT_EQ(sim.status()["mode"], "download");
    EXPECT_FALSE(ProbeFileFound());
    // In download mode the failed find sets RPC_S_SERVER_UNAVAILABLE as its last error.
    EXPECT_EQ(CeGetLastError(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_NE(connection.open(1000), S_OK) << "download mode does not answer";

    // Flashing brings the phone back to normal mode, where the probe file is found again.
    ASSERT_TRUE(sim.command("flash").ok);
    ASSERT_TRUE(sim.waitBooted());
    ASSERT_EQ(connection.open(10000), S_OK);
    EXPECT_TRUE(ProbeFileFound());

    ASSERT_TRUE(sim.command("unplug").ok);
    EXPECT_FALSE(ProbeFileFound()) << "an unplugged phone drops its client";
}

TEST(RemoteApi, CopiedProgramRunsWithItsCommandLine) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    sim.exportRuntimeDir();
    Connection connection;
    ASSERT_EQ(connection.open(10000), S_OK);
    ASSERT_TRUE(CopyToPhone(ECHO_PROGRAM, u"\\Program Files\\Echo.exe"));

    DWORD pid = 0;
    // The quotes around 2 reach the program unchanged.
    ASSERT_EQ(Start(u"\\Program Files\\Echo.exe", u"\"2\"", &pid), 0u);
    const std::string tag = "Echo.exe[" + std::to_string(pid) + "]: ";
    ASSERT_TRUE(sim.waitForLog(tag + "exited with code 0")) << sim.log();
    const std::string log = sim.log();
    EXPECT_NE(log.find(tag + "argv[0]=\\Program Files\\Echo.exe"), std::string::npos) << log;
    EXPECT_NE(log.find(tag + "argv[1]=\"2\""), std::string::npos) << log;
    EXPECT_NE(log.find(tag + "env TAVIK_PHONE_CONTROL=" + sim.phoneControlSocket().string()), std::string::npos);
    EXPECT_NE(log.find(tag + "cwd=" + sim.phoneRoot().string()), std::string::npos);

    // A text file written straight into the phone's root, without the remote API, is refused as
    // not being a program.
    std::ofstream(sim.phoneRoot() / "Program Files" / "Pelmora.txt") << "[Pelmora]\n";
    EXPECT_EQ(Start(u"\\Program Files\\Missing.exe", u"1"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Start(u"\\Program Files\\Pelmora.txt", u"1"), ERROR_BAD_EXE_FORMAT);
    // The refuse-start setting is sent through the sim's control command and cleared again, after
    // which the same start succeeds.
    ASSERT_TRUE(sim.command("fault refuse-start 1").ok);
    EXPECT_EQ(Start(u"\\Program Files\\Echo.exe", u"1"), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(sim.command("fault clear").ok);
    EXPECT_EQ(Start(u"\\Program Files\\Echo.exe", u"1"), 0u);
}

TEST(RemoteApi, WiporaStartedOnThePhoneRestartsIt) {
    TavikSim sim;
    ASSERT_TRUE(sim.start());
    sim.exportRuntimeDir();
    Connection connection;
    ASSERT_EQ(connection.open(10000), S_OK);
    ASSERT_TRUE(CopyToPhone(std::filesystem::path(BENCHORY_PROGRAM_DIR) / "Wipora.exe",
                            u"\\Program Files\\Wipora.exe"));
    ASSERT_EQ(Start(u"\\Program Files\\Wipora.exe", u"2"), 0u);
    // Started with the argument 2, the copied program restarts the phone, and the test waits for
    // the second boot in normal mode.
    ASSERT_TRUE(sim.waitForLog("booted in normal mode (boot 2)")) << sim.log();
    EXPECT_NE(sim.log().find("Wipora: restarting the phone"), std::string::npos);
}

}  // namespace
}  // namespace tavik::sim
