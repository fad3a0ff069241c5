#include "cli/platform/posix.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if ZARVIK_LINUX
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace cli::platform {
namespace {

// A file system that shows a file of another under an identity of its own:
// an overlay, whose status is its layer's own, or FUSE, whose status the
// kernel keeps a copy of. Asked once for each device, as the run's files
// mostly share one.
enum class aliasing { none, overlay, fuse };
struct alias_answer {
    bool asked = false;
    dev_t device = 0;
    aliasing kind = aliasing::none;
};
alias_answer last_alias;

aliasing may_alias(dev_t device, auto ask_statfs)
{
    constexpr long overlay_magic = 0x794c7630;
    constexpr long fuse_magic = 0x65735546;
    if (!last_alias.asked || device != last_alias.device) {
        long type = 0;
        if (ask_statfs(&type) != 0) {
            type = 0;
        }
        last_alias.kind = type == overlay_magic ? aliasing::overlay
                          : type == fuse_magic  ? aliasing::fuse
                                                : aliasing::none;
        last_alias.device = device;
        last_alias.asked = true;
    }
    return last_alias.kind;
}

// POSIX names the time st_mtim; Apple's systems name it st_mtimespec. Asked
// of the type, so that no branch depends on which system this is.
template <typename status> std::int64_t modified_nanoseconds(const status& st)
{
    const auto nanoseconds = [](const auto& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    if constexpr (requires { st.st_mtim; }) {
        return nanoseconds(st.st_mtim);
    } else {
        return nanoseconds(st.st_mtimespec);
    }
}

file_identity of_file(const struct stat& st, aliasing kind)
{
    file_identity id;
    id.volume = static_cast<std::uint64_t>(st.st_dev);
    id.number[0] = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.modified = modified_nanoseconds(st);
    id.alias = kind == aliasing::overlay;
    id.fuse = kind == aliasing::fuse;
    id.stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    return id;
}

// Two nodes of one device are one file, whatever their inodes.
file_identity of_device(const struct stat& st)
{
    file_identity id;
    id.volume = std::numeric_limits<std::uint64_t>::max();
    id.number[0] = static_cast<std::uint64_t>(st.st_rdev);
    id.number[1] = S_ISBLK(st.st_mode) ? 1 : 2;
    id.stream = !S_ISBLK(st.st_mode);
    return id;
}

#if ZARVIK_LINUX
// A small file of /sys about a block device, without its line feed;
// nothing where /sys cannot tell.
std::optional<std::string> sys_text(dev_t device, const char* what)
{
    char path[128];
    static_cast<void>(
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/%s", major(device), minor(device), what));
    const int fd = retrying([&] { return sys::calls.open(path, O_RDONLY | O_CLOEXEC, 0); });
    if (fd < 0) {
        return std::nullopt;
    }
    char text[4096];
    const ssize_t got = sys::calls.read(fd, text, sizeof text);
    close_quietly(fd);
    if (got < 0) {
        return std::nullopt;
    }
    auto length = static_cast<std::size_t>(got);
    while (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    return std::string(text, length);
}

std::optional<std::uint64_t> sys_number(dev_t device, const char* what)
{
    const std::optional<std::string> text = sys_text(device, what);
    std::uint64_t value = 0;
    if (!text || text->empty() ||
        std::from_chars(text->data(), text->data() + text->size(), value).ptr !=
            text->data() + text->size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<dev_t> sys_device(dev_t device, const char* what)
{
    const std::optional<std::string> text = sys_text(device, what);
    unsigned major_number = 0;
    unsigned minor_number = 0;
    if (!text || std::sscanf(text->c_str(), "%u:%u", &major_number, &minor_number) != 2) {
        return std::nullopt;
    }
    return makedev(major_number, minor_number);
}

// What a block device stands for: the file at the bottom of its chain of
// loop devices, as the kernel reads and writes that file for it, and the
// range of that file's bytes that it covers (a partition, a loop device
// with an offset or a limit); or the device itself where no file is behind
// it. Each level is asked through /sys and the loop device itself, and the
// file named for it (by /sys, or by the name it was set up with) counts
// only when it is that very file. Where a level cannot be told, the answer
// is that it may be any file.
// The file behind a loop device, by the name the system tells, or else the
// name it was set up with: either only once it is shown to be the very
// file the device says it reads (its status in `below`).
std::optional<std::string> loop_backing(dev_t whole, const loop_info64& loop, struct stat& below)
{
    const auto proves = [&](const std::string& name) {
        return !name.empty() && sys::calls.stat(name.c_str(), &below) == 0 &&
               static_cast<std::uint64_t>(below.st_dev) == loop.lo_device &&
               static_cast<std::uint64_t>(below.st_ino) == loop.lo_inode;
    };
    std::optional<std::string> name = sys_text(whole, "loop/backing_file");
    if (!name || !proves(*name)) {
        const auto* set_up = reinterpret_cast<const char*>(loop.lo_file_name);
        name = std::string(set_up, strnlen(set_up, sizeof loop.lo_file_name));
        if (!proves(*name)) {
            return std::nullopt;
        }
    }
    return name;
}

// The bytes that a stack of devices stands for (`range`, its first and its
// end), in the file at its bottom.
file_identity bottom_of(file_identity range, const file_identity& bottom)
{
    range.volume = bottom.volume;
    range.number[0] = bottom.number[0];
    range.size = bottom.size;
    range.modified = bottom.modified;
    range.alias = bottom.alias;
    range.fuse = bottom.fuse;
    range.unknown = false;
    return range;
}

file_identity block_identity(struct stat at, int node)
{
    file_identity id;
    id.unknown = true;
    constexpr std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    const auto within = [&](std::uint64_t offset, std::uint64_t length) {
        // This level's bytes [0, length) are its backing's from `offset` on.
        id.end = std::min(id.end, length);
        id.first = std::min(id.first, id.end);
        id.first = offset > all - id.first ? all : id.first + offset;
        id.end = offset > all - id.end ? all : id.end + offset;
    };
    for (int depth = 0; depth < 16; ++depth) {
        const std::optional<dev_t> self = sys_device(at.st_rdev, "dev");
        if (!self) {
            break;
        }
        dev_t whole = at.st_rdev;
        const bool partition = sys_text(at.st_rdev, "partition").has_value();
        if (partition) {
            const std::optional<std::uint64_t> start = sys_number(at.st_rdev, "start");
            const std::optional<std::uint64_t> sectors = sys_number(at.st_rdev, "size");
            const std::optional<dev_t> disk = sys_device(at.st_rdev, "../dev");
            constexpr std::uint64_t sector = 512;
            if (!start || !sectors || !disk || *start > all / sector || *sectors > all / sector) {
                break;
            }
            within(*start * sector, *sectors * sector);
            whole = *disk;
        }
        loop_info64 loop{};
        const bool is_loop = node >= 0 && sys::calls.ioctl(node, LOOP_GET_STATUS64, &loop) == 0;
        close_quietly(std::exchange(node, -1));
        if (!is_loop) {
            // A loop device with a file behind it answers; one that does not
            // answer must have none.
            if (sys_text(whole, "loop/backing_file")) {
                break;
            }
            id.volume = std::numeric_limits<std::uint64_t>::max();
            id.number[0] = static_cast<std::uint64_t>(whole);
            id.number[1] = 1;
            id.unknown = false;
            return id;
        }
        within(loop.lo_offset, loop.lo_sizelimit == 0 ? all : loop.lo_sizelimit);
        struct stat below {};
        const std::optional<std::string> name = loop_backing(whole, loop, below);
        if (!name) {
            break;
        }
        if (!S_ISBLK(below.st_mode)) {
            // The file at the bottom may itself be seen through an overlay
            // or FUSE, and be one with a file of another volume.
            const file_identity bottom = of_file(below, may_alias(below.st_dev, [&](long* type) {
                                                     return sys::calls.statfs(name->c_str(), type);
                                                 }));
            return bottom_of(id, bottom);
        }
        node = retrying(
            [&] { return sys::calls.open(name->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0); });
        at = below;
    }
    close_quietly(node);
    id = file_identity{};
    id.unknown = true;
    return id;
}
#endif

// What a status stands for: a file is itself, a character device its
// device, a block device what block_identity() finds. `open_node` opens
// the node for the questions a block device is asked.
std::optional<file_identity> identity_from(const struct stat& st, auto open_node, auto ask_statfs)
{
    if (S_ISCHR(st.st_mode)) {
        return of_device(st);
    }
    if (!S_ISBLK(st.st_mode)) {
        return of_file(st, may_alias(st.st_dev, ask_statfs));
    }
#if ZARVIK_LINUX
    return block_identity(st, open_node());
#else
    static_cast<void>(open_node);
    return of_device(st);
#endif
}

// For the questions a device is asked.
constexpr int for_a_question = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::optional<file_identity> identity_of_fd(int fd)
{
    struct stat st {};
    if (sys::calls.fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return identity_of(fd, st);
}

} // namespace

std::optional<file_identity> identity_of(int fd, const struct stat& st)
{
    const auto open_node = [fd] { return sys::calls.fcntl_dupfd_cloexec(fd, 0); };
    return identity_from(st, open_node, [fd](long* type) { return sys::calls.fstatfs(fd, type); });
}

std::optional<file_identity> identity_at(const place& p)
{
    struct stat st {};
    if (sys::calls.fstatat(p.folder, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    const auto open_node = [&] {
        return retrying(
            [&] { return sys::calls.openat(p.folder, p.leaf.c_str(), for_a_question | O_NOFOLLOW, 0); });
    };
    return identity_from(st, open_node, [&](long* type) { return sys::calls.fstatfs(p.folder, type); });
}

std::optional<file_identity> identity_of(name n)
{
    struct stat st {};
    if (sys::calls.stat(n, &st) != 0) {
        return std::nullopt;
    }
    const auto open_node = [n] { return retrying([n] { return sys::calls.open(n, for_a_question, 0); }); };
    return identity_from(st, open_node, [n](long* type) { return sys::calls.statfs(n, type); });
}

namespace {

// As many bytes as fill `size`, fewer only at the end: a FUSE daemon may
// answer a read in pieces.
std::ptrdiff_t read_fully(int fd, char* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const std::ptrdiff_t got = read_some(fd, into + done, size - done);
        if (got <= 0) {
            return got < 0 ? -1 : static_cast<std::ptrdiff_t>(done);
        }
        done += static_cast<std::size_t>(got);
    }
    return static_cast<std::ptrdiff_t>(done);
}

} // namespace

bool bytes_differ(const place& p, file input, char* block, std::size_t size)
{
    // Two regular files alone: a device stands for a part of a file, which
    // its bytes from the start would not show. The old output was opened
    // for writing: it is read through a second open of that very file,
    // where its permissions let the caller read it.
    struct stat in {};
    const bool both_files = p.existing >= 0 && S_ISREG(p.existing_status.st_mode) &&
                            sys::calls.fstat(input, &in) == 0 && S_ISREG(in.st_mode);
    const int old = !both_files ? -1 : retrying([&] {
        return sys::calls.open(descriptor_path(p.existing).c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    });
    struct stat read_as {};
    bool differ = false;
    if (old >= 0 && sys::calls.fstat(old, &read_as) == 0 && same_file(read_as, p.existing_status)) {
        const std::size_t half = size / 2;
        for (;;) {
            const std::ptrdiff_t a = read_fully(input, block, half);
            const std::ptrdiff_t b = read_fully(old, block + half, half);
            if (a < 0 || b < 0) {
                break;
            }
            if (a != b || std::memcmp(block, block + half, static_cast<std::size_t>(a)) != 0) {
                differ = true;
                break;
            }
            if (a == 0) {
                break;
            }
        }
    }
    close_quietly(old);
    return seek_to(input, 0) && differ;
}

std::optional<file_identity> identity_of(file f)
{
    return identity_of_fd(f);
}

std::optional<file_identity> standard_output_identity()
{
    return identity_of_fd(STDOUT_FILENO);
}

} // namespace cli::platform
