// The serial port list and COM names. Readers see the values in the order they
// were added, with the enumeration's buffer limits; writers (the emulator, the
// udev helper, tests) add and remove ports atomically.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace benchory::devicemap {

// BENCHORY_DEVICEMAP, else $TAVIK_SIM_DIR/devicemap, else the device map of
// an emulated phone in its default runtime folder
// (${XDG_RUNTIME_DIR:-/tmp}/tavik-sim-<uid>) while an emulator serves that
// folder (holds its lock) and the folder is this user's with no group or
// other write, else /run/benchory/devicemap.
std::filesystem::path DeviceMapRoot();

// Where the udev helper registers real phones: BENCHORY_DEVICEMAP, else
// /run/benchory/devicemap; never an emulator's folder.
std::filesystem::path SystemDeviceMapRoot();

// Every function below opens the map's folders without following a link in
// their place, and refuses a folder that is not owned by this user or root,
// or that is writable by group or others: a reader then sees no key, a writer
// fails with the reason. Only regular files count as values.

// Buffer sizes of the enumeration, each counting the terminating zero.
inline constexpr std::size_t valueNameBufferSize = 260;
inline constexpr std::size_t valueDataBufferSize = 80;

enum class EnumStatus { success, moreData, noMoreItems };

struct EnumResult {
    EnumStatus status = EnumStatus::noMoreItems;
    std::string name;  // set on success only
    std::string data;
};

struct Value {
    std::string name;
    std::string data;
};

// A snapshot of the values taken at Open, like an open registry key.
class SerialCommKey {
public:
    // Nothing when the device map has no value folder at all.
    static std::optional<SerialCommKey> Open(const std::filesystem::path& root);

    // The value at index. moreData when its name (with the zero) does not fit
    // nameCapacity or its data (with the zero) does not fit dataCapacity.
    EnumResult EnumValue(std::size_t index, std::size_t nameCapacity = valueNameBufferSize,
                         std::size_t dataCapacity = valueDataBufferSize) const;

    const std::vector<Value>& values() const { return values_; }

private:
    std::vector<Value> values_;
};

struct WriteResult {
    bool ok = true;
    std::string error;  // why it failed, for the writer's log
    explicit operator bool() const { return ok; }
};

// A COM name is letters, digits, '_' or '-', 1 to 64 of them: it becomes a
// file name under dosdevices/, so nothing else may pass.
bool IsValidComName(std::string_view comName);

// Adds the value at the end, or replaces the data of the value with that name
// (names compare without regard to case) where it stands.
WriteResult SetValue(const std::filesystem::path& root, std::string_view name,
                     std::string_view data);

WriteResult RemoveValue(const std::filesystem::path& root, std::string_view name);

// SetValue plus the dosdevices link comName -> deviceNode. An empty comName
// takes the lowest free name from COM3 upwards; the name used is stored in
// *usedComName when given.
WriteResult RegisterPort(const std::filesystem::path& root, std::string_view valueName,
                         std::string_view comName, const std::filesystem::path& deviceNode,
                         std::string* usedComName = nullptr);

// Removes the value and the link of the COM name that its data holds.
WriteResult RemovePort(const std::filesystem::path& root, std::string_view valueName);

// Holds a COM name for one process while it lives, so that several emulated
// phones can share one device map under names of their own. The claim is a
// lock on claims/<name>.lock beneath the root, which names the holder's
// process id; it ends with the returned descriptor (close it, or exit). A
// value named valueName left behind by a holder that was killed is removed;
// a name held by another process, or registered by another value, is refused
// with the reason. -1 when refused.
int ClaimComName(const std::filesystem::path& root, std::string_view comName, std::string_view valueName,
                 std::string* error);

// The device node behind a COM name, or nothing for an invalid or unknown name.
std::optional<std::filesystem::path> ResolveComName(const std::filesystem::path& root,
                                                    std::string_view comName);

}  // namespace benchory::devicemap
