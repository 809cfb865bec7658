#include "EngineLifecycle.h"

#include "Sorbel.h"

namespace benchory {

void EngineStartUp() {
    EngineStart();
    // The resolver is read anew for every engine call; a name it cannot
    // supply leaves the engine uninitialised rather than crashing start-up.
    if (EngineProc init = engineResolver("dv10main", "dv11_13InitTatVar"))
        reinterpret_cast<Dv11_13InitTatVarFn>(init)();
}

void EngineShutDown() { EngineStop(); }

}  // namespace benchory
