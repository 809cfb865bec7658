// A flash image file that stands in for the phone's raw flash.
// Used by the phone-side flash driver and by the emulator (NV server, dumps).
// Several processes may use one image at once; every write is atomic with
// respect to crashes and to other processes: a reader sees either the old or
// the new bytes of a record, never a torn mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ce {

class FlashImage {
public:
    static constexpr std::size_t defaultSize = 1u << 20;  // 1 MiB

    explicit FlashImage(std::filesystem::path image);

    // Creates the image, erased to 0xFF, unless it exists already.
    bool create(std::size_t size = defaultSize, std::string* error = nullptr);

    // Reads data.size() bytes at offset; fails outside the image.
    bool read(std::uint32_t offset, std::span<std::uint8_t> data, std::string* error = nullptr) const;

    // Writes data at offset; fails outside the image and leaves it unchanged.
    bool write(std::uint32_t offset, std::span<const std::uint8_t> data, std::string* error = nullptr);

    // Size in bytes, 0 when the image does not exist.
    std::size_t size() const;

    const std::filesystem::path& path() const { return image_; }

private:
    std::filesystem::path image_;
};

}  // namespace ce
