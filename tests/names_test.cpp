// Names that the kernel resolves by rules of its own: links in /proc into
// another mount namespace or onto an unmounted file system, a mount that
// follows no link, the protections of sticky folders. The tool writes what
// a shell's `>` would write, and is refused where it is refused.

#include "run_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace run_support;

using names_test = run_test;

// The file behind a link in /proc lives in another mount namespace (a
// container), or on a file system unmounted lazily while a process still
// uses it. The link's text names a file of the test's own at that path:
// the kernel reaches the other one, and that one is written, as a shell's
// `>` writes it, or, where the tool cannot make its file beside it, it is
// refused and keeps its bytes. The file the text names never changes. A
// file that the container was handed by a bind mount over a file of its
// own is written itself, and the mount stays.
TEST_F(names_test, an_output_named_through_proc_is_the_file_the_kernel_reaches)
{
    const fs::path box = dir / "box";
    fs::create_directory(box);
    write_file(box / "out.var", "the host's");
    const fs::path handed = dir / "handed.var";
    write_file(handed, "the handed one's");
    const std::optional<pid_t> container = hold_open(box / "out.var", [box, handed] {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("zarvik-box", box.c_str(), "tmpfs", 0, nullptr) != 0) {
            return false;
        }
        try {
            write_file(box / "out.var", "the container's");
            write_file(box / "handed.var", "the one beneath");
        } catch (const std::exception&) {
            return false;
        }
        return mount(handed.c_str(), (box / "handed.var").c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    if (!container) {
        GTEST_SKIP() << "no mount namespace could be made here";
    }
    const std::string in_container = "/proc/" + std::to_string(*container);
    const std::string container_root = in_container + "/root" + box.string();

    // A file system unmounted lazily, holding the test's folder's path, so
    // that what its links read names a file in the test's folder.
    const fs::path lazy = dir / "lazy";
    std::optional<pid_t> detached;
    if (mount_at("-t tmpfs zarvik-lazy", lazy)) {
        const fs::path inside = lazy / dir.relative_path();
        fs::create_directories(inside);
        write_file(inside / "out.var", "the unmounted one's");
        write_file(dir / "out.var", "the host's");
        detached = hold_open(inside / "out.var");
        EXPECT_TRUE(shell("umount -l '" + lazy.string() + "'"));
    }
    const std::string in_detached = detached ? "/proc/" + std::to_string(*detached) : "";

    // A container that binds another folder of the host's over the folder
    // that its descriptor's text names, where the host has another hard
    // link of the very file: the text reaches that file, under a name of
    // the host's that the container never named.
    const fs::path hard = dir / "hard";
    fs::create_directories(hard / "real");
    fs::create_directories(hard / "bound");
    write_file(hard / "real/out.var", "the bound one's");
    fs::create_hard_link(hard / "real/out.var", hard / "bound/out.var");
    const std::optional<pid_t> binder = hold_open(hard / "bound/out.var", [hard] {
        return unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount((hard / "real").c_str(), (hard / "bound").c_str(), nullptr, MS_BIND, nullptr) == 0;
    });
    const std::string in_binder = binder ? "/proc/" + std::to_string(*binder) : "";

    struct {
        std::string what;
        std::string outfile;
        std::string descriptor_3_onto;
        std::string reached; // where the file the kernel reaches can be read
        std::string old;     // its bytes
        bool must_write;     // its folder is the kernel's answer too, so a file can be made beside it
        bool needs_detached;
        bool needs_binder = false;
    } const cases[] = {
        // The descriptors first, while they still hold the file under the name.
        {"the container's descriptor", in_container + "/fd/100", "", in_container + "/fd/100",
         "the container's", false, false},
        {"a descriptor of its own", "/dev/fd/3", container_root + "/out.var", container_root + "/out.var",
         "the container's", false, false},
        {"the container's root", container_root + "/out.var", "", container_root + "/out.var",
         "the container's", true, false},
        {"the container's folder", in_container + "/cwd/out.var", "", container_root + "/out.var",
         "the container's", true, false},
        {"a file mounted over one of the container's", container_root + "/handed.var", "", handed.string(),
         "the handed one's", true, false},
        {"the unmounted file's descriptor", in_detached + "/fd/100", "", in_detached + "/fd/100",
         "the unmounted one's", false, true},
        {"a descriptor of its own on the unmounted file", "/dev/fd/3", in_detached + "/fd/100",
         in_detached + "/fd/100", "the unmounted one's", false, true},
        {"the unmounted folder", in_detached + "/cwd/out.var", "", in_detached + "/cwd/out.var",
         "the unmounted one's", true, true},
        {"a descriptor whose text names another link of its file", in_binder + "/fd/100", "",
         in_binder + "/fd/100", "the bound one's", false, false, true},
    };
    for (const auto& c : cases) {
        if ((c.needs_detached && !detached) || (c.needs_binder && !binder)) {
            continue;
        }
        const auto host_names = names_in(box);
        const auto names = names_in(dir);
        run_options options;
        options.descriptor_3_onto = c.descriptor_3_onto;
        const run_result r = run(dir, {"in.var", c.outfile, "GAMES"}, options);
        EXPECT_EQ(r.err, "") << c.what;
        if (c.must_write || r.status == 0) {
            EXPECT_EQ(r.status, 0) << c.what;
            EXPECT_EQ(r.out, "") << c.what;
            EXPECT_EQ(read_file(c.reached), rewritten_input) << c.what;
        } else {
            EXPECT_TRUE(r.status == 1 || r.status == 2) << c.what << ": " << r.status;
            EXPECT_EQ(read_file(c.reached), c.old) << c.what;
        }
        EXPECT_EQ(read_file(box / "out.var"), "the host's") << c.what;
        EXPECT_EQ(names_in(box), host_names) << c.what;
        EXPECT_EQ(names_in(dir), names) << c.what;
        if (detached) {
            EXPECT_EQ(read_file(dir / "out.var"), "the host's") << c.what;
        }
        EXPECT_TRUE(fs::equivalent(hard / "real/out.var", hard / "bound/out.var")) << c.what;
        EXPECT_TRUE(fs::equivalent(container_root + "/handed.var", handed))
            << c.what << ": the mount is gone";
        write_file(c.reached, c.old);
    }
}

// A file system mounted to follow no symbolic link: a shell's `>` is
// refused there (ELOOP), at the name or along the path, so the run is
// refused too, silently, and nothing that a link names changes.
TEST_F(names_test, a_link_on_a_mount_that_follows_none_is_not_followed)
{
    if (!mount_at("-t tmpfs -o nosymfollow zarvik-nosymfollow", dir / "nf")) {
        GTEST_SKIP() << "no mount that follows no link here";
    }
    write_file(dir / "victim", "precious");
    fs::create_directory(dir / "real");
    fs::create_symlink(dir / "victim", dir / "nf/out.var");
    fs::create_directory_symlink(dir / "real", dir / "nf/sub");
    ASSERT_FALSE(shell("echo x 2>/dev/null >'" + at("nf/out.var") + "'")) << "a shell followed the link";
    for (const char* outfile : {"nf/out.var", "nf/sub/out.var"}) {
        const run_result r = run(dir, {"in.var", outfile, "GAMES"});
        EXPECT_EQ(r.status, 1) << outfile;
        EXPECT_EQ(r.out, "") << outfile;
        EXPECT_EQ(r.err, "") << outfile;
        EXPECT_EQ(read_file(dir / "victim"), "precious") << outfile;
        EXPECT_TRUE(fs::is_empty(dir / "real")) << outfile;
        EXPECT_EQ(names_in(dir / "nf"), (std::vector<std::string>{"out.var", "sub"})) << outfile;
        struct stat st {};
        EXPECT_TRUE(kernel_stat(dir / "nf/out.var", &st, false) == 0 && S_ISLNK(st.st_mode)) << outfile;
    }
}

// A sticky folder that a group may write (not all), with the kernel's
// protections at their strictest: another user's file or FIFO there may
// not be opened to be written by anyone who does not own it or the folder,
// root included, so a shell's `>` is refused, and so is the run, silently,
// with the planted file as it was and no byte sent into the FIFO.
TEST_F(names_test, a_file_planted_in_a_group_sticky_folder_is_refused_at_level_2)
{
    if (!found_rights().other_users || !found_rights().passes_write_bits) {
        GTEST_SKIP() << "needs root, to plant another user's files: " << no_other_users;
    }
    std::string why_not;
    if (!protections_at("2", why_not, {"protected_regular", "protected_fifos"})) {
        GTEST_SKIP() << "needs the kernel's protections at level 2: " << why_not;
    }
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_TRUE(give_to(shared, 4242, 65534));
    fs::permissions(shared, fs::perms(01770));
    const fs::path out = shared / "out.var";
    struct {
        const char* what;
        bool fifo;
    } const cases[] = {{"a file of theirs", false}, {"a FIFO of theirs", true}};
    for (const auto& c : cases) {
        if (c.fifo) {
            ASSERT_EQ(mkfifo(out.c_str(), 0666), 0);
        } else {
            write_file(out, "theirs");
            fs::permissions(out, fs::perms(0666));
        }
        ASSERT_TRUE(give_to(out, 65534, 65534, false));
        // A reader that holds the FIFO open, so that a writer would not wait.
        const std::optional<pid_t> reader = c.fifo ? hold_open(out) : std::optional<pid_t>(0);
        ASSERT_TRUE(reader) << c.what;
        if (shell("echo x 2>/dev/null >'" + out.string() + "'")) {
            GTEST_SKIP() << "this kernel lets a shell write " << c.what << " there";
        }
        const run_result r = run(dir, {"in.var", out.string(), "GAMES"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(names_in(shared), std::vector<std::string>{"out.var"}) << c.what;
        struct stat st {};
        ASSERT_EQ(kernel_stat(out, &st, false), 0);
        EXPECT_EQ(st.st_uid, 65534U) << c.what;
        if (c.fifo) {
            const std::string held = "/proc/" + std::to_string(*reader) + "/fd/100";
            const int fd = open(held.c_str(), O_RDONLY | O_NONBLOCK);
            char byte = 0;
            EXPECT_LT(read(fd, &byte, 1), 1) << "bytes were sent into the FIFO";
            close(fd);
            static_cast<void>(kill(*reader, SIGKILL));
        } else {
            EXPECT_EQ(read_file(out), "theirs");
        }
        fs::remove(out);
    }
}

// A new output named through a link in /proc to the working folder, or to
// a folder the caller holds open: the kernel finds the folder, and the
// file is made there, as a shell's `>` makes it.
TEST_F(names_test, a_new_output_named_through_a_folder_link_is_made)
{
    if (!fs::exists("/proc/self/cwd")) {
        GTEST_SKIP() << "no /proc here";
    }
    for (const char* outfile : {"/proc/self/cwd/new.var", "/dev/fd/3/new.var", "/proc/self/fd/3/new.var"}) {
        const auto before = names_in(dir);
        run_options options;
        options.descriptor_3_onto = ".";
        const run_result r = run(dir, {"in.var", outfile, "GAMES"}, options);
        EXPECT_EQ(r.status, 0) << outfile;
        EXPECT_EQ(r.out, "") << outfile;
        EXPECT_EQ(r.err, "") << outfile;
        ASSERT_TRUE(fs::exists(dir / "new.var")) << outfile;
        EXPECT_EQ(read_file(dir / "new.var"), rewritten_input) << outfile;
        fs::remove(dir / "new.var");
        EXPECT_EQ(names_in(dir), before) << outfile;
    }
}

} // namespace
