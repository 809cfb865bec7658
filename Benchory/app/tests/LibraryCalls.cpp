#include "LibraryCalls.h"

#include "Corvane.h"
#include "Sorbel.h"

#include <dlfcn.h>

namespace benchory::dialogtest {

namespace {

std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

// The library's own definition, found past this program's.
template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

const std::vector<std::string>& LibraryCalls() { return Calls(); }
void ClearLibraryCalls() { Calls().clear(); }

}  // namespace benchory::dialogtest

// Defined in the test program, these take the place of the libraries' exports
// for every caller in the process; each records itself and forwards.
extern "C" int32_t EngineStop(void) {
    static const auto real = benchory::dialogtest::Next<int32_t (*)(void)>("EngineStop");
    benchory::dialogtest::Calls().push_back(real ? "EngineStop" : "EngineStop (no library)");
    return real ? real() : 0;
}

CORVANE_API std::int32_t QeRemoteUninit() {
    static const auto real = benchory::dialogtest::Next<std::int32_t (*)()>("QeRemoteUninit");
    benchory::dialogtest::Calls().push_back(real ? "QeRemoteUninit" : "QeRemoteUninit (no library)");
    return real ? real() : 1;
}
