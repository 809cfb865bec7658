// The phone's reader: any bytes on the diagnostic line go through the frame
// handler into the NV service (over memory flash, in TAT mode). Whatever the
// input, every answer the phone sends must be a well-formed reply frame.
#include "NvFrameHandler.h"

#include <cstdlib>

namespace {

using namespace tavik::sim;

class Host final : public DiagHost {
public:
    void log(const std::string&) override {}
    void requestRestart() override {}
    std::filesystem::path deviceMapRoot() const override { return {}; }
    void setLinkMode(DiagLinkMode) override {}
    DiagLinkMode linkMode() const override { return DiagLinkMode::tat; }
};

class Session final : public DiagSession {
public:
    void send(std::span<const std::uint8_t> bytes) override {
        for (auto b : bytes) {
            if (decoder.push(b) != diagframe::FrameDecoder::Status::frame) continue;
            if (!diagframe::DecodeReply(decoder.payload())) std::abort();
        }
    }
    DiagHost& host() override { return host_; }
    DiagFaults faults() const override { return {}; }
    diagframe::FrameDecoder decoder{diagframe::FrameDecoder::Mode::framesOnly};

private:
    Host host_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static nv::MemoryFlash flash;
    Host host;
    nv::NvService service(flash, nv::TatModeOf(host), [](const std::string&) {});
    DiagDispatcher dispatcher;
    dispatcher.addHandler(std::make_unique<nv::NvFrameHandler>(service));
    Session session;
    // Fed in two pieces, so that frames split across reads are exercised too.
    const std::size_t half = size / 2;
    dispatcher.feed({data, half}, session);
    dispatcher.feed({data + half, size - half}, session);
    return 0;
}
