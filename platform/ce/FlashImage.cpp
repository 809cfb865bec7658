#include "FlashImage.h"

#include "UniqueFd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ce {
namespace {

// Offsets are 32-bit words, so a larger image could never be addressed whole.
constexpr std::uint64_t maxImageSize = std::uint64_t(1) << 32;

void SetError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

std::string Describe(const std::string& what, const std::filesystem::path& file, int code) {
    return what + " " + file.string() + ": " + std::strerror(code);
}

// The sibling lock file serialises writers and keeps readers off a rename in
// progress. Locking the image itself would not do: a write replaces its inode.
std::filesystem::path LockPath(const std::filesystem::path& image) {
    std::filesystem::path lock = image;
    lock += ".lock";
    return lock;
}

class ImageLock {
public:
    ImageLock(const std::filesystem::path& image, int operation, std::string* error) {
        const std::filesystem::path lock = LockPath(image);
        fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
        if (!fd_ && (errno == EACCES || errno == EROFS)) {
            // A read-only folder still allows shared locks on an existing lock file.
            fd_.reset(::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        }
        if (!fd_) {
            SetError(error, Describe("cannot open lock file", lock, errno));
            return;
        }
        int rc;
        do {
            rc = ::flock(fd_.get(), operation);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            SetError(error, Describe("cannot lock", lock, errno));
            fd_.reset();
        }
    }
    bool held() const { return bool(fd_); }

private:
    UniqueFd fd_;  // closing the descriptor releases the lock
};

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

bool ReadAllAt(int fd, std::uint8_t* data, std::size_t size, off_t offset) {
    while (size > 0) {
        const ssize_t n = ::pread(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;  // the image is shorter than its size said
            return false;
        }
        data += n;
        size -= std::size_t(n);
        offset += n;
    }
    return true;
}

// Writes the whole new image beside the old one, flushes it and renames it
// over, so that a crash (of the program or of the machine) leaves either the
// old or the new image, never a torn one. The folder is not flushed: after a
// machine crash the last write may be missing, but never half there.
bool ReplaceImage(const std::filesystem::path& image, const std::vector<std::uint8_t>& bytes,
                  std::string* error) {
    std::string temp = image.string() + ".XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        SetError(error, Describe("cannot create temporary image", temp, errno));
        return false;
    }
    const bool ok = ::fchmod(fd.get(), 0644) == 0 && WriteAll(fd.get(), bytes.data(), bytes.size()) &&
                    ::fsync(fd.get()) == 0;
    const int code = errno;
    fd.reset();
    if (!ok) {
        ::unlink(temp.c_str());
        SetError(error, Describe("cannot write temporary image", temp, code));
        return false;
    }
    if (::rename(temp.c_str(), image.c_str()) != 0) {
        const int renameCode = errno;
        ::unlink(temp.c_str());
        SetError(error, Describe("cannot replace image", image, renameCode));
        return false;
    }
    return true;
}

bool InRange(std::uint32_t offset, std::size_t length, std::uint64_t imageSize) {
    return std::uint64_t(offset) <= imageSize && std::uint64_t(length) <= imageSize - offset;
}

std::string RangeText(std::uint32_t offset, std::size_t length, std::uint64_t imageSize) {
    char text[128];
    std::snprintf(text, sizeof text, "range 0x%X+%zu lies outside the image of %llu bytes",
                  unsigned(offset), length, static_cast<unsigned long long>(imageSize));
    return text;
}

}  // namespace

FlashImage::FlashImage(std::filesystem::path image) : image_(std::move(image)) {}

bool FlashImage::create(std::size_t size, std::string* error) {
    if (size == 0 || size > maxImageSize) {
        SetError(error, "image size must be between 1 byte and 4 GiB");
        return false;
    }
    ImageLock lock(image_, LOCK_EX, error);
    if (!lock.held()) return false;
    struct stat st {};
    // A link in the image's place is not the phone's flash.
    if (::lstat(image_.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            SetError(error, image_.string() + " exists and is not a regular file");
            return false;
        }
        return true;
    }
    if (errno != ENOENT) {
        SetError(error, Describe("cannot examine", image_, errno));
        return false;
    }
    return ReplaceImage(image_, std::vector<std::uint8_t>(size, 0xFF), error);
}

bool FlashImage::read(std::uint32_t offset, std::span<std::uint8_t> data, std::string* error) const {
    ImageLock lock(image_, LOCK_SH, error);
    if (!lock.held()) return false;
    UniqueFd fd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        SetError(error, Describe("cannot open image", image_, errno));
        return false;
    }
    if (!InRange(offset, data.size(), std::uint64_t(st.st_size))) {
        SetError(error, RangeText(offset, data.size(), std::uint64_t(st.st_size)));
        return false;
    }
    if (!ReadAllAt(fd.get(), data.data(), data.size(), off_t(offset))) {
        SetError(error, Describe("cannot read image", image_, errno));
        return false;
    }
    return true;
}

bool FlashImage::write(std::uint32_t offset, std::span<const std::uint8_t> data, std::string* error) {
    ImageLock lock(image_, LOCK_EX, error);
    if (!lock.held()) return false;
    UniqueFd fd(::open(image_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        SetError(error, Describe("cannot open image", image_, errno));
        return false;
    }
    const std::uint64_t imageSize = std::uint64_t(st.st_size);
    if (!InRange(offset, data.size(), imageSize)) {
        SetError(error, RangeText(offset, data.size(), imageSize));
        return false;
    }
    if (data.empty()) return true;
    std::vector<std::uint8_t> bytes(imageSize);
    if (!ReadAllAt(fd.get(), bytes.data(), bytes.size(), 0)) {
        SetError(error, Describe("cannot read image", image_, errno));
        return false;
    }
    fd.reset();
    std::memcpy(bytes.data() + offset, data.data(), data.size());
    return ReplaceImage(image_, bytes, error);
}

std::size_t FlashImage::size() const {
    std::error_code ec;
    const auto n = std::filesystem::file_size(image_, ec);
    return ec ? 0 : std::size_t(n);
}

}  // namespace ce
