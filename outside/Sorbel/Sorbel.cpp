// The library's entry points and the resolver, which knows the engine modules
// built into this library by name and nothing else: it never loads code.
#include "Engine.h"
#include "ErrorTrace.h"

#include <cstring>

namespace sorbel {

Engine& TheEngine() {
    static Engine engine;
    return engine;
}

std::int32_t EngineError(const char* function, std::int32_t code, const std::string& why) {
    TraceError(function, why);
    return code;
}

namespace {

struct Entry {
    const char* module;
    const char* function;
    EngineProc proc;
};

template <typename F>
EngineProc Proc(F* f) {
    return reinterpret_cast<EngineProc>(f);
}

const Entry entries[] = {
    {"dllpvx", "PVX3_6OpenComPort", Proc(&PVX3_6OpenComPort)},
    {"dllpvx", "PVX3_1Close", Proc(&PVX3_1Close)},
    {"dv10main", "dv11_12TransmissionPing", Proc(&Dv11_12TransmissionPing)},
    {"dv10main", "dv11_13InitTatVar", Proc(&Dv11_13InitTatVar)},
    {"dva0data", "dva1_11ReadAdjustedParameters", Proc(&Dva1_11ReadAdjustedParameters)},
    {"dva0data", "dva1_12WriteAdjustedParameters", Proc(&Dva1_12WriteAdjustedParameters)},
    {"dva0data", "dva1_13WriteFileParameters", Proc(&Dva1_13WriteFileParameters)},
    {"dva0data", "dva1_14ReadFileParameters", Proc(&Dva1_14ReadFileParameters)},
};

EngineProc EngineResolver(const char* module, const char* function) {
    if (!module || !function) return nullptr;
    for (const auto& e : entries) {
        if (std::strcmp(e.module, module) == 0 && std::strcmp(e.function, function) == 0) return e.proc;
    }
    TraceError("EngineResolver", std::string("unknown engine function ") + module + "/" + function);
    return nullptr;
}

}  // namespace
}  // namespace sorbel

extern "C" {

const EngineResolverFn engineResolver = &sorbel::EngineResolver;

std::int32_t EngineStart(void) {
    sorbel::Dv11_13InitTatVar();
    return 0;
}

std::int32_t EngineStop(void) {
    sorbel::Engine& e = sorbel::TheEngine();
    std::lock_guard lock(e.mutex);
    e.link.close();
    e.identity.clear();
    return 0;
}

void EngineWatchTransfer(EngineTransferFn fn, void* context) { diagframe::SetFrameProgress(fn, context); }

}  // extern "C"
