// The engine's part in start-up and close-down.
#pragma once

namespace benchory {

// EngineStart, then the engine function ("dv10main", "dv11_13InitTatVar").
void EngineStartUp();

// EngineStop.
void EngineShutDown();

}  // namespace benchory
