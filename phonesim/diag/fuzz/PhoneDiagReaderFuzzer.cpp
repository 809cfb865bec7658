// Feeds arbitrary PC bytes, in arbitrary pieces, to the phone's line reader
// and checks that it stays bounded and answers only with its own replies.
#include "CommandFrameHandler.h"
#include "DiagHandler.h"
#include "DiagProtocol.h"

#include <cstdlib>
#include <string>

using namespace tavik::sim;

namespace {

class NullHost : public DiagHost {
public:
    void log(const std::string&) override {}
    void requestRestart() override {}
    std::filesystem::path deviceMapRoot() const override { return {}; }
    void setLinkMode(DiagLinkMode m) override { mode = m; }
    DiagLinkMode linkMode() const override { return mode; }
    DiagLinkMode mode = DiagLinkMode::diagnostic;
};

class CheckingSession : public DiagSession {
public:
    void send(std::span<const std::uint8_t> b) override {
        std::string s(b.begin(), b.end());
        auto reply = benchory::MakeModeReply(benchory::calibrationMode);
        if (s != "I" && s != "O" && s != "+UP" && s != std::string(reply.begin(), reply.end())) std::abort();
    }
    DiagHost& host() override { return host_; }
    DiagFaults faults() const override { return {}; }
    NullHost host_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    DiagDispatcher d;
    d.addHandler(std::make_unique<CommandFrameHandler>());
    CheckingSession s;
    // The first byte chooses the piece size, so splits are explored too.
    std::size_t piece = size ? std::size_t(data[0] % 7) + 1 : 1;
    for (std::size_t at = size ? 1 : 0; at < size; at += piece) {
        d.feed({data + at, std::min(piece, size - at)}, s);
        if (d.pendingSize() >= benchory::commandFrameSize) std::abort();  // only a partial frame may wait
    }
    return 0;
}
