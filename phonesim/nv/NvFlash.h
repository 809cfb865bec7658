// The flash the NV service works on: the emulator's flash image, or memory
// for fuzzing, where rewriting an image file per write would be far too slow.
#pragma once

#include "FlashImage.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavik::sim::nv {

class NvFlash {
public:
    virtual ~NvFlash() = default;
    virtual bool read(std::uint32_t offset, std::span<std::uint8_t> data, std::string* error) = 0;
    virtual bool write(std::uint32_t offset, std::span<const std::uint8_t> data, std::string* error) = 0;
};

class ImageFlash final : public NvFlash {
public:
    explicit ImageFlash(std::filesystem::path image) : image_(std::move(image)) {}
    bool read(std::uint32_t offset, std::span<std::uint8_t> data, std::string* error) override {
        return image_.read(offset, data, error);
    }
    bool write(std::uint32_t offset, std::span<const std::uint8_t> data, std::string* error) override {
        return image_.write(offset, data, error);
    }

private:
    ce::FlashImage image_;
};

class MemoryFlash final : public NvFlash {
public:
    explicit MemoryFlash(std::size_t size = ce::FlashImage::defaultSize) : bytes_(size, 0xFF) {}
    bool read(std::uint32_t offset, std::span<std::uint8_t> data, std::string* error) override;
    bool write(std::uint32_t offset, std::span<const std::uint8_t> data, std::string* error) override;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

// Gives the records of NvLayout.h their fresh-phone contents where they are
// still erased (all 0xFF); records that hold data are left alone.
bool SeedFreshRecords(NvFlash& flash, std::string* error = nullptr);

}  // namespace tavik::sim::nv
