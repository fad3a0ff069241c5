// One file under two identities, and two files that look alike. Where the
// tool cannot tell whether the output is the input, it refuses and loses
// nothing; where it can prove them apart, it writes. Each mounts a file
// system, in a mount namespace of the test's own, or attaches a loop
// device, which only CI asks for; both are gone however the test ends.

#include "run_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace run_support;

class identity_test : public run_test {
  protected:
    // The first `count` bytes of a file or a device.
    static std::string head_of(const std::string& path, std::size_t count)
    {
        std::ifstream in(path, std::ios::binary);
        std::string bytes(count, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(count));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
        return bytes;
    }
};

// A FUSE view of a folder, started without what the test runner was
// preloaded with: a faked clock (libfaketime, as under reprotest) would
// make the daemon report other times than the file's own, which prove two
// files apart, as the file system says they are.
const std::string bindfs = "env -u LD_PRELOAD bindfs ";

// A loop device stacked on a loop device over the input, run where /sys is
// not mounted (a chroot, some containers): the chain cannot be followed to
// the file at the bottom, so the run is refused, in either order, and the
// input keeps every byte.
TEST_F(identity_test, a_loop_chain_that_cannot_be_followed_is_refused)
{
    const std::string backing = input + std::string(8192, 'l');
    write_file(dir / "loop.var", backing);
    const std::optional<std::string> lower = attach_loop(at("loop.var"));
    const std::optional<std::string> upper = lower ? attach_loop(*lower) : std::nullopt;
    if (!upper) {
        GTEST_SKIP() << why_no_loop();
    }
    run_options without_sys;
    without_sys.without_sys = true;
    for (const std::string& device : {*lower, *upper}) {
        for (const bool swapped : {false, true}) {
            const std::string what = device + (swapped ? " as input" : " as output");
            const run_result r =
                run(dir, {swapped ? device : "loop.var", swapped ? "loop.var" : device, "F"}, without_sys);
            if (r.status == 127) {
                GTEST_SKIP() << "no mount namespace without /sys could be made here";
            }
            // Silently: standard output, a file here, may be the input too as
            // far as the run can tell, so not a byte is written into it.
            EXPECT_EQ(r.status, 2) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_TRUE(read_file(dir / "loop.var") == backing) << what << ": the input was written";
        }
    }
}

// A FUSE file system that passes another folder through (bindfs) shows the
// input under another device: whatever inode number, size and time its
// daemon gives, only their bytes could show them two files, and they are
// the same, so the run is refused in either order, by root and by a user
// who may write the file but not its folder; so it is too when the file was
// saved again under its real name just after a look through the view.
TEST_F(identity_test, a_file_passed_through_fuse_is_refused)
{
    fs::create_directory(dir / "real");
    write_file(dir / "real/in.var", input);
    fs::permissions(dir / "real/in.var", fs::perms(0666));
    if (!shell("bindfs --version >/dev/null 2>&1")) {
        GTEST_SKIP() << "no bindfs here";
    }
    if (!mount_by(bindfs + "'" + at("real") + "' '" + at("view") + "'", dir / "view")) {
        GTEST_SKIP() << "no FUSE file system could be mounted here";
    }
    const run_options nobody = as_someone();
    const auto no_one_else = no_one_bound_by_write_bits();
    for (const auto& [as_root, swapped, saved_again] : {std::tuple{true, false, false},
                                                        {true, true, false},
                                                        {false, false, false},
                                                        {false, true, false},
                                                        {true, false, true},
                                                        {true, true, true}}) {
        if (!as_root && no_one_else) {
            continue;
        }
        const std::string what = std::string(as_root ? "root" : "nobody") + (swapped ? ", swapped" : "") +
                                 (saved_again ? ", saved again under its real name" : "");
        if (saved_again) {
            const fs::file_time_type seen = fs::last_write_time(dir / "view/in.var");
            fs::last_write_time(dir / "real/in.var", seen + std::chrono::seconds(1));
        }
        const run_result r =
            run(dir, {swapped ? "real/in.var" : "view/in.var", swapped ? "view/in.var" : "real/in.var", "F"},
                as_root ? run_options{} : nobody);
        if (r.status == 127 && !as_root && nobody.as_nobody) {
            GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
        }
        EXPECT_EQ(r.status, 2) << what;
        // Silently: standard output, a file of another volume, may be the
        // view's file too, as far as anything but its bytes can tell.
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(read_file(dir / "real/in.var"), input) << what;
        EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"in.var"}) << what;
    }
}

// A loop device over a file seen through an overlay or a FUSE view stands
// for that file, which may be the very file under its real name: the run
// is refused in either order, as it is for the two names themselves, and
// neither the file nor the device is written.
TEST_F(identity_test, a_device_over_a_file_seen_through_an_overlay_or_fuse_is_refused)
{
    const std::string backing = input + std::string(8192, 'b');
    struct {
        const char* what;
        const char* folder;
        std::string mount; // mounts FOLDER/view over FOLDER/real, for a mount_by()
    } const views[] = {
        {"an overlay", "ov",
         "mount -t overlay overlay -o lowerdir='" + at("ov/lower") + "',upperdir='" + at("ov/real") +
             "',workdir='" + at("ov/work") + "' '" + at("ov/view") + "'"},
        {"FUSE", "fz", bindfs + "'" + at("fz/real") + "' '" + at("fz/view") + "'"},
    };
    int seen = 0;
    for (const auto& v : views) {
        const std::string real = v.folder + "/real/in.var"s;
        for (const char* sub : {"/lower", "/real", "/work"}) {
            fs::create_directories(dir / (v.folder + std::string(sub)));
        }
        write_file(dir / real, backing);
        if (!mount_by(v.mount, dir / v.folder / "view")) {
            continue;
        }
        const std::optional<std::string> device = attach_loop(at(v.folder + "/view/in.var"s));
        if (!device) {
            GTEST_SKIP() << why_no_loop();
        }
        ++seen;
        for (const bool swapped : {false, true}) {
            const std::string what = v.what + std::string(swapped ? ", the device as output" : "");
            const run_result r = run(dir, {swapped ? real : *device, swapped ? *device : real, "F"});
            EXPECT_EQ(r.status, 2) << what;
            // Silent through FUSE, where standard output may be the file too.
            EXPECT_EQ(r.out, std::string(v.folder) == "fz" ? "" : same_name + usage) << what;
            EXPECT_TRUE(read_file(dir / real) == backing) << what << ": the file was written";
            EXPECT_TRUE(head_of(*device, 4096) == backing.substr(0, 4096))
                << what << ": the device was written";
            EXPECT_EQ(names_in(dir / v.folder / "real"), std::vector<std::string>{"in.var"}) << what;
        }
    }
    if (seen == 0) {
        GTEST_SKIP() << "neither an overlay nor a FUSE file system could be mounted here";
    }
}

// An input on an overlay (the root file system of most containers) and an
// output elsewhere that must be written in place or copied over: a file
// that is a mount point, or one in a folder the user may not write. A
// different size or a different time proves them two files, so the run
// writes the output and leaves the input alone.
TEST_F(identity_test, an_overlay_input_and_an_output_that_differs_are_two_files)
{
    for (const char* sub : {"lower", "upper", "work"}) {
        fs::create_directory(dir / sub);
    }
    write_file(dir / "lower/in.var", input);
    fs::permissions(dir / "lower/in.var", fs::perms(0644));
    if (!mount_at("-t overlay overlay -o lowerdir='" + at("lower") + "',upperdir='" + at("upper") +
                      "',workdir='" + at("work") + "'",
                  dir / "merged")) {
        GTEST_SKIP() << "no overlay could be mounted here";
    }
    write_file(dir / "target.var", "");
    write_file(dir / "bound.var", "");
    if (!mount_at("--bind '" + at("target.var") + "'", dir / "bound.var")) {
        GTEST_SKIP() << "no file could be bound here";
    }
    fs::create_directory(dir / "closed");
    write_file(dir / "closed/out.var", "");
    fs::permissions(dir / "closed/out.var", fs::perms(0666));
    close_folder(dir / "closed");
    at_end([this] { fs::permissions(dir / "closed", fs::perms(0755)); });
    const run_options nobody = as_someone();
    const auto no_one_else = no_one_bound_by_write_bits();
    struct {
        const char* what;
        std::string outfile;
        bool as_nobody;
    } const outputs[] = {{"a mount point", "bound.var", false},
                         {"in a closed folder", "closed/out.var", true}};
    struct {
        const char* what;
        std::string bytes;
        bool same_time;
    } const olds[] = {{"a different size", "precious", true},
                      {"the same size at another time", std::string(input.size(), 'o'), false}};
    for (const auto& o : outputs) {
        if (o.as_nobody && no_one_else) {
            continue;
        }
        for (const auto& old : olds) {
            const std::string what = o.what + ", "s + old.what;
            write_file(dir / o.outfile, old.bytes);
            const std::string when =
                old.same_time ? "-r '" + at("merged/in.var") + "'" : "-d '2001-02-03 04:05:06'";
            ASSERT_TRUE(shell("touch " + when + " '" + at(o.outfile) + "'"));
            const run_result r =
                run(dir, {"merged/in.var", o.outfile, "GAMES"}, o.as_nobody ? nobody : run_options{});
            if (r.status == 127 && o.as_nobody && nobody.as_nobody) {
                GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
            }
            EXPECT_EQ(r.status, 0) << what;
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(read_file(dir / o.outfile), rewritten_input) << what;
            EXPECT_EQ(read_file(dir / "merged/in.var"), input) << what;
        }
    }
    EXPECT_EQ(names_in(dir / "closed"), std::vector<std::string>{"out.var"});
}

// Loop devices over ranges of one backing file: two ranges that do not
// overlap (two partitions of one disk, or two offsets) are two files and
// the run writes one from the other; ranges that overlap are refused.
TEST_F(identity_test, ranges_of_one_backing_file_are_one_file_only_where_they_overlap)
{
    // A disk of 4 MiB with two partitions of 1 MiB each, at 1 MiB and at
    // 2 MiB, described by a partition table in its first sector; the
    // input at the start of the first, other bytes at the start of the second.
    constexpr std::size_t mib = std::size_t{1} << 20;
    std::string disk(4 * mib, '\0');
    const auto put_le32 = [&disk](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            disk[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xffU);
        }
    };
    for (std::size_t entry = 0; entry < 2; ++entry) {
        const std::size_t at = 446 + 16 * entry;
        disk[at + 4] = '\x83';
        put_le32(at + 8, static_cast<std::uint32_t>((entry + 1) * mib / 512));
        put_le32(at + 12, static_cast<std::uint32_t>(mib / 512));
    }
    disk[510] = '\x55';
    disk[511] = '\xaa';
    const std::string second_old = "precious" + std::string(200, 'p');
    disk.replace(mib, input.size(), input);
    disk.replace(2 * mib, second_old.size(), second_old);
    write_file(dir / "disk.img", disk);

    const std::optional<std::string> first = attach_loop(at("disk.img"), "-o 1048576 --sizelimit 1048576");
    const std::optional<std::string> second = attach_loop(at("disk.img"), "-o 2097152 --sizelimit 1048576");
    const std::optional<std::string> both = attach_loop(at("disk.img"), "-o 1048576 --sizelimit 2097152");
    if (!first || !second || !both) {
        GTEST_SKIP() << why_no_loop();
    }
    std::vector<std::pair<std::string, std::string>> apart = {{*first, *second}};
    std::vector<std::pair<std::string, std::string>> overlapping = {{*first, *both}, {*both, *first}};
    const std::optional<std::string> disk_device = attach_loop(at("disk.img"), "-P");
    // The partitions as the system reads them from the table, where the
    // kernel does not (partx asks it to add them), a moment later.
    if (disk_device && shell("partx -a '" + *disk_device + "' 2>/dev/null; for i in $(seq 20); do test -b '" +
                             *disk_device + "p2' && exit 0; sleep 0.1; done; exit 1")) {
        apart.emplace_back(*disk_device + "p1", *disk_device + "p2");
        overlapping.emplace_back(*disk_device + "p1", *disk_device);
    }
    // Without /sys (a chroot, some containers) the ranges cannot be
    // followed to their backing file, and every pair is refused, silently,
    // as standard output, a file here, may be that file too.
    const bool followable = fs::exists("/sys/dev/block");
    const auto pair_name = [](const std::string& from, const std::string& onto) {
        return from + " onto " + onto;
    };
    const auto put_back = [&second_old](const std::string& onto) {
        return "printf '%s' '" + second_old + "' | dd of='" + onto + "' conv=notrunc 2>/dev/null";
    };
    for (const auto& [from, onto] : apart) {
        const std::string what = pair_name(from, onto);
        const run_result r = run(dir, {from, onto, "GAMES"});
        EXPECT_EQ(r.status, followable ? 0 : 2) << what;
        EXPECT_EQ(r.out, "") << what;
        // The whole of the input's range: its bytes, and the zeros after them.
        EXPECT_EQ(head_of(onto, second_old.size()),
                  followable ? rewritten_input + std::string(second_old.size() - rewritten_input.size(), '\0')
                             : second_old)
            << what;
        EXPECT_EQ(head_of(from, input.size()), input) << what;
        ASSERT_TRUE(shell(put_back(onto)));
    }
    for (const auto& [from, onto] : overlapping) {
        const std::string what = pair_name(from, onto);
        const run_result r = run(dir, {from, onto, "GAMES"});
        EXPECT_EQ(r.status, 2) << what;
        EXPECT_EQ(r.out, followable ? same_name + usage : "") << what;
        EXPECT_EQ(head_of(*first, input.size()), input) << what;
    }
}

} // namespace
