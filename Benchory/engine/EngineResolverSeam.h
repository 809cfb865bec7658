// Where the engine operations find the engine: the variable that holds its
// resolver, read anew for every engine call. By default that is Sorbel's
// exported variable; a test puts a recording engine behind another one.
#pragma once

#include "Sorbel.h"

namespace benchory {

using EngineResolverVariable = const EngineResolverFn*;

// nullptr brings back Sorbel's own variable.
void SetEngineResolverVariable(EngineResolverVariable variable);
EngineResolverVariable CurrentEngineResolverVariable();

}  // namespace benchory
