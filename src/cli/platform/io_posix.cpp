#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

namespace cli::platform {

file no_file()
{
    return -1;
}

std::ptrdiff_t read_some(file from, char* into, std::size_t size)
{
    const std::size_t most = std::min<std::size_t>(size, std::size_t{1} << 30U);
    for (;;) {
        const ssize_t got = sys::calls.read(from, into, most);
        if (got >= 0) {
            return got;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool write_all(file to, const char* from, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = sys::calls.write(to, from, std::min<std::size_t>(size, std::size_t{1} << 30U));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        from += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool seek_to(file f, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        return false;
    }
    const auto target = static_cast<off_t>(offset);
    return sys::calls.lseek(f, target, SEEK_SET) == target;
}

bool close_file(file f)
{
    return sys::calls.close(f) == 0;
}

file duplicate(file f)
{
    return sys::calls.fcntl_dupfd_cloexec(f, 0);
}

std::optional<std::uint64_t> length_of(file f)
{
    struct stat st {};
    if (sys::calls.fstat(f, &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

bool reserve(file f, std::uint64_t length, std::uint64_t size)
{
    rlimit limit{};
    if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        (sys::calls.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         size > limit.rlim_cur)) {
        return false;
    }
    // The blocks are taken without the length changing, so that nothing of
    // the old file looks any different until its bytes are overwritten:
    // elsewhere than on Linux, only for bytes the file has already.
    if ((ZARVIK_LINUX || length >= size) && sys::calls.fallocate(f, static_cast<off_t>(size)) == 0) {
        return true;
    }
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO) {
        return false;
    }
    // A file system that cannot take space without writing (ext2, FUSE,
    // NFSv3): the file is lengthened by zero bytes after its own, which the
    // new bytes overwrite in turn.
    if (length >= size) {
        return true;
    }
    const off_t position = sys::calls.lseek(f, 0, SEEK_CUR);
    if (position < 0 || !seek_to(f, length)) {
        return false;
    }
    // On the stack, not stored in the program: it is needed this rarely.
    const std::array<char, std::size_t{16} * 1024> zeros{};
    bool lengthened = true;
    for (auto left = size - length; lengthened && left > 0;) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        lengthened = write_all(f, zeros.data(), part);
        left -= part;
    }
    return lengthened && sys::calls.lseek(f, position, SEEK_SET) == position;
}

bool cut_to(file f, std::uint64_t size)
{
    return size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
           sys::calls.ftruncate(f, static_cast<off_t>(size)) == 0;
}

bool flush_to_disk(file f)
{
    return sys::calls.fsync(f) == 0;
}

bool flush_device(file f)
{
    struct stat st {};
    return sys::calls.fstat(f, &st) == 0 && (!S_ISBLK(st.st_mode) || flush_to_disk(f));
}

} // namespace cli::platform
