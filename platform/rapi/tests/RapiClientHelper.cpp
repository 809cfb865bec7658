// A second client process for the remote-API tests.
//   rapi_client_helper connect <waitMs>         prints the outcome as 0x%08X
//   rapi_client_helper copy-forever <src> <dst>  copies src to dst on the phone
//       again and again, 4096 bytes per call, until it is killed
#include "rapi/Rapi.h"
#include "rapi/Utf16.h"
#include "rapi/Win32.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Turns a command-line argument into UTF-16; text that does not convert gives an empty string
// rather than ending the program.
std::u16string Wide(const char* text) {
    return rapi::Utf8ToUtf16(text).value_or(u"");
}

// Status 2 marks bad arguments, which keeps them apart from the status 1 that marks a failed
// connection or call.
int Usage() {
    std::fprintf(stderr, "usage: rapi_client_helper connect <waitMs> | copy-forever <src> <dst>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return Usage();
    const std::string mode = argv[1];
    RAPIINIT init{sizeof(RAPIINIT), nullptr, 0};
    if (FAILED(CeRapiInitEx(&init))) return 1;
    // Only "connect" takes its wait from the argument; copy-forever always waits ten seconds. atoi
    // gives 0 for text that is no number, which makes the wait a single check.
    const DWORD waitMs = mode == "connect" ? static_cast<DWORD>(std::atoi(argv[2])) : 10000;
    if (rapi::pc::WaitForSingleObject(init.heRapiInit, waitMs) != WAIT_OBJECT_0) {
        std::printf("timeout\n");
        CeRapiUninit();
        return 1;
    }
    // The outcome is printed whether or not the connection succeeded. The flush lets a parent that
    // reads the output see it before the child is killed.
    std::printf("0x%08X\n", static_cast<unsigned>(init.hrRapiInit));
    std::fflush(stdout);
    if (mode == "connect") {
        CeRapiUninit();
        return 0;
    }
    // Unknown modes, a wrong argument count and a failed connection all end here. Each of them
    // comes only after the connection has been tried.
    if (mode != "copy-forever" || argc != 4 || FAILED(init.hrRapiInit)) return Usage();

    const std::u16string source = Wide(argv[2]);
    const std::u16string target = Wide(argv[3]);
    // The target is opened once with CREATE_ALWAYS and never reopened. Each pass of the loop
    // therefore appends one whole copy of the source, and the file grows by the source size per
    // pass.
    HANDLE out = CeCreateFile(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 1;
    char buffer[4096];
    for (;;) {
        HANDLE in = CeCreateFile(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (in == INVALID_HANDLE_VALUE) return 1;
        DWORD got = 0;
        // The last read of a pass returns 0 bytes; that empty write is still made, and got of 0
        // then ends the pass.
        do {
            DWORD put = 0;
            if (!CeReadFile(in, buffer, sizeof(buffer), &got, nullptr) ||
                !CeWriteFile(out, buffer, got, &put, nullptr))
                return 1;
        } while (got > 0);
        // Only the source handle is closed per pass. The target stays open until the process is
        // killed.
        CeCloseHandle(in);
    }
}
