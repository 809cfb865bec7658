// What the engine modules share: the one connection to the phone, and the
// phone's identity as it reported it when the connection opened.
#pragma once

#include "Sorbel.h"
#include "TtyLink.h"

#include <mutex>
#include <string>

namespace sorbel {

struct Engine {
    std::mutex mutex;
    diagframe::TtyLink link;
    std::string identity;
};

Engine& TheEngine();

// Leaves a line in the error trace and gives back the code.
std::int32_t EngineError(const char* function, std::int32_t code, const std::string& why);

// The modules' functions, reached only through EngineResolver.
std::int32_t PVX3_6OpenComPort(EnginePortRecord port, std::int32_t channel);
std::int32_t PVX3_1Close();
std::int32_t Dv11_12TransmissionPing(std::int32_t waitMs, std::int32_t token);
std::int32_t Dv11_13InitTatVar();
std::int32_t Dva1_11ReadAdjustedParameters(std::int32_t timeoutMs, void* record, std::int32_t group);
std::int32_t Dva1_12WriteAdjustedParameters(std::int32_t timeoutMs, const void* record, std::int32_t group);
std::int32_t Dva1_13WriteFileParameters(const char* fileName, const void* record, std::int32_t size,
                                        std::int32_t group);
std::int32_t Dva1_14ReadFileParameters(const char* path, void* record, std::int32_t size, std::int32_t group);

}  // namespace sorbel
