#include "EngineResolverSeam.h"

namespace benchory {
namespace {

EngineResolverVariable current = &engineResolver;

}  // namespace

void SetEngineResolverVariable(EngineResolverVariable variable) {
    current = variable ? variable : &engineResolver;
}

EngineResolverVariable CurrentEngineResolverVariable() { return current; }

}  // namespace benchory
