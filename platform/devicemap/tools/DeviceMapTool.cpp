// benchory-devicemap: lists and edits a device map; the udev rule runs it to
// register a real phone's diagnostic port.
#include "DeviceMap.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace dm = benchory::devicemap;

namespace {

// Prefix of the value names the udev subcommands use, so ttyACM0 is stored as
// \Device\QE_COM_ttyACM0.
constexpr std::string_view udevValuePrefix = "\\Device\\QE_COM_";

// Returns 2, so a usage error differs from a failed write, which returns 1.
int Usage() {
    std::fprintf(stderr,
                 "usage: benchory-devicemap list\n"
                 "       benchory-devicemap register VALUE-NAME COM-NAME|- DEVICE-NODE\n"
                 "       benchory-devicemap remove VALUE-NAME\n"
                 "       benchory-devicemap udev-add KERNEL-NAME DEVICE-NODE\n"
                 "       benchory-devicemap udev-remove KERNEL-NAME\n"
                 "list, register and remove use %s (BENCHORY_DEVICEMAP or TAVIK_SIM_DIR\n"
                 "change it); udev-add and udev-remove always use %s.\n",
                 dm::DeviceMapRoot().c_str(), dm::SystemDeviceMapRoot().c_str());
    return 2;
}

int Report(const dm::WriteResult& r) {
    if (r) return 0;
    std::fprintf(stderr, "benchory-devicemap: %s\n", r.error.c_str());
    return 1;
}

// The kernel name (ttyACM0) ends up in a value name; keep it to plain characters.
bool IsKernelName(std::string_view k) {
    // At most 64 characters, each an ASCII letter, a digit, '_', '-' or '.'. An empty name fails,
    // and "../x" fails on its '/'.
    return !k.empty() && k.size() <= 64 && std::all_of(k.begin(), k.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    std::string_view cmd = argv[1];
    auto root = dm::DeviceMapRoot();
    if (cmd == "list" && argc == 2) {
        auto key = dm::SerialCommKey::Open(root);
        // With no key in the map, list prints nothing and still succeeds.
        if (!key) return 0;
        for (const auto& v : key->values()) {
            auto node = dm::ResolveComName(root, v.data);
            std::printf("%s\t%s\t%s\n", v.name.c_str(), v.data.c_str(),
                        node ? node->c_str() : "-");
        }
        return 0;
    }
    if (cmd == "register" && argc == 5) {
        std::string_view com = argv[3];
        // "-" passes an empty COM name to RegisterPort.
        return Report(dm::RegisterPort(root, argv[2], com == "-" ? "" : com, argv[4]));
    }
    if (cmd == "remove" && argc == 3) return Report(dm::RemovePort(root, argv[2]));
    // A wrong argument count falls through to Usage.
    if ((cmd == "udev-add" && argc == 4) || (cmd == "udev-remove" && argc == 3)) {
        if (!IsKernelName(argv[2])) {
            std::fprintf(stderr, "benchory-devicemap: invalid kernel name \"%s\"\n", argv[2]);
            return 1;
        }
        // Run by udev as root: never a folder that a user's environment or
        // an emulator picks.
        root = dm::SystemDeviceMapRoot();
        std::string value = std::string(udevValuePrefix) + argv[2];
        if (cmd == "udev-remove") return Report(dm::RemovePort(root, value));
        std::string com;
        int rc = Report(dm::RegisterPort(root, value, "", argv[3], &com));
        // On success, the COM name that RegisterPort filled in is printed on stdout.
        if (rc == 0) std::printf("%s\n", com.c_str());
        return rc;
    }
    return Usage();
}
