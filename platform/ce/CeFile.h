// Files of the phone, named by CE paths and kept inside the phone's root
// folder (TAVIK_PHONE_ROOT). Share modes follow the phone's rules through
// advisory locks: a file open for writing is not shared, a file open for
// reading may be read by others at the same time.
#pragma once

#include "UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ce {

// The error of the last failed file operation of this thread, like the
// system's last error code: an errno value, with a text for reports.
int LastError();
const std::string& LastErrorText();

// True when the last failure was a refused path: no phone root, or a path
// that leads out of it. The error code is then EACCES.
bool LastErrorRefusedPath();

class File {
public:
    File() = default;

    // An existing file, for reading; fails while someone holds it for writing.
    static File OpenForRead(std::u16string_view cePath);

    // A new or emptied file, for writing, not shared with anyone.
    static File CreateForWrite(std::u16string_view cePath);

    bool valid() const { return bool(fd_); }
    std::optional<std::uint64_t> size();

    // Reads until the buffer is full or the file ends; got is what came.
    bool read(std::span<std::uint8_t> buffer, std::size_t& got);
    bool write(std::span<const std::uint8_t> data);
    bool rewind();

    // Closes now and tells whether the data reached the file system.
    bool close();

private:
    explicit File(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Copies a file over another, replacing it whole: a program that dies during
// the copy leaves the old or the new destination, never a part of it, and a
// reader never sees a part. Like the phone's own copy, it does not wait for
// the data to reach the disk.
bool CopyFile(std::u16string_view from, std::u16string_view to);

bool DeleteFile(std::u16string_view cePath);

}  // namespace ce
