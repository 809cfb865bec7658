// Pelmora.exe on the emulated phone: rebuilds the phone's command line from
// what the emulator passes and hands it to the program's main routine.
#include "CommandLine.h"
#include "Pelmora.h"

int main(int argc, char** argv) {
    const std::u16string modulePath = ce::ModulePath(argc, argv, pelmora::modulePathUnits);
    const std::vector<std::u16string> arguments =
        pelmora::SplitArguments(modulePath, ce::CommandLine(argc, argv));
    std::vector<const char16_t*> list;
    for (const std::u16string& argument : arguments) list.push_back(argument.c_str());
    list.push_back(nullptr);
    return pelmora::PelmoraMain(int(arguments.size()), list.data());
}
