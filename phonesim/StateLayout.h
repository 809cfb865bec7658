// Where an emulated phone keeps its lasting state inside its state folder.
// Shared by the emulator and the test fixture that inspects it.
#pragma once

namespace tavik::sim {

inline constexpr const char* defaultStateDirName = "phone";  // inside the runtime folder
inline constexpr const char* flashImageName = "flash.img";
inline constexpr const char* cardImageName = "card.img";
inline constexpr const char* phoneRootName = "root";
inline constexpr const char* storeListName = "stores";

}  // namespace tavik::sim
