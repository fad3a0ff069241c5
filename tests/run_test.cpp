// The built binary, run end to end in a private folder.

#include "run_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace run_support;

// Refused command lines: the texts exactly, status 2, and nothing created
// or changed.
struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_out;

    friend void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }
};

class refusal_test : public run_test, public testing::WithParamInterface<refusal_case> {};

TEST_P(refusal_test, says_so_and_touches_nothing)
{
    fs::create_directory(dir / "sub");
    fs::create_hard_link(dir / "in.var", dir / "hard.var");
    fs::create_symlink("in.var", dir / "link.var");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "fifo-link");
    // A second node of the null device where the test may make one.
    if (!test_support::make_node_like("/dev/null", dir / "null")) {
        fs::create_symlink("/dev/null", dir / "null");
    }
    const auto before = names_in(dir);

    const run_result r = run(dir, GetParam().args);
    EXPECT_EQ(r.out, GetParam().expected_out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(names_in(dir), before);
    EXPECT_EQ(read_file(dir / "in.var"), input);
}

INSTANTIATE_TEST_SUITE_P(
    args, refusal_test,
    testing::Values(
        refusal_case{"no_arguments", {}, usage}, refusal_case{"one", {"in.var"}, usage},
        refusal_case{"two", {"in.var", "out.var"}, usage},
        refusal_case{"five", {"in.var", "out.var", "F", "D", "extra"}, usage},
        refusal_case{"five_with_equal_names", {"in.var", "in.var", "F", "D", "x"}, usage},
        refusal_case{"a_dash_is_no_option", {"--help"}, usage},
        refusal_case{"equal_names", {"in.var", "in.var", "F"}, same_name + usage},
        refusal_case{"equal_names_with_description", {"in.var", "in.var", "F", "D"}, same_name + usage},
        refusal_case{"equal_names_of_a_missing_file", {"none.var", "none.var", "F"}, same_name + usage},
        refusal_case{"dot_slash", {"in.var", "./in.var", "F"}, same_name + usage},
        refusal_case{"dot_dot", {"sub/../in.var", "in.var", "F"}, same_name + usage},
        refusal_case{"hard_link", {"in.var", "hard.var", "F"}, same_name + usage},
        refusal_case{"symbolic_link_as_output", {"in.var", "link.var", "F"}, same_name + usage},
        refusal_case{"symbolic_link_as_input", {"link.var", "in.var", "F"}, same_name + usage},
        refusal_case{"a_fifo_and_a_link_to_it", {"fifo", "fifo-link", "F"}, same_name + usage},
        refusal_case{"a_device_spelt_twice", {"/dev/null", "/dev/./null", "F"}, same_name + usage},
        refusal_case{"two_nodes_of_one_device", {"/dev/null", "null", "F"}, same_name + usage}),
    [](const testing::TestParamInfo<refusal_case>& row) { return std::string(row.param.name); });

TEST_F(run_test, refuses_an_absolute_path_to_the_input)
{
    const run_result r = run(dir, {"in.var", (dir / "in.var").string(), "F"});
    EXPECT_EQ(r.out, same_name + usage);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(dir / "in.var"), input);
}

TEST_F(run_test, rewrites_silently_and_exits_0)
{
    const std::string new_folder = "GAMES\0\0\0"s;
    const std::string new_description =
        "Fresh\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
    struct {
        std::vector<std::string> args;
        std::string expected;
    } const cases[] = {
        {{"in.var", "out.var", "GAMES"}, lead_in + new_folder + old_header.substr(18) + tail},
        {{"in.var", "out.var", "GAMES", "Fresh"}, lead_in + new_folder + new_description + tail},
        {{"in.var", "out.var", "GAMES", ""}, lead_in + new_folder + std::string(40, '\0') + tail},
        {{"in.var", "out.var", "", "Fresh"}, lead_in + std::string(8, '\0') + new_description + tail},
        {{"in.var", "out.var", "FOLDER-NAME1"}, lead_in + "FOLDER-N" + old_header.substr(18) + tail},
        {{"in.var", "-", "-x"}, lead_in + "-x\0\0\0\0\0\0"s + old_header.substr(18) + tail},
    };
    for (const auto& c : cases) {
        // An existing, longer output is truncated, not overlaid.
        write_file(dir / c.args[1], std::string(1000, 'o'));
        const run_result r = run(dir, c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / c.args[1]), c.expected) << c.args[2];
    }
    EXPECT_EQ(read_file(dir / "in.var"), input);
}

TEST_F(run_test, rewrites_the_shipped_sample)
{
    fs::copy_file(ZARVIK_SAMPLE, dir / "sample.var");
    const std::string sample = read_file(dir / "sample.var");
    ASSERT_GE(sample.size(), 58U);
    const run_result r = run(dir, {"sample.var", "out.var", "NEWDIR", "New description"});
    ASSERT_EQ(r.status, 0);
    const std::string out = read_file(dir / "out.var");
    EXPECT_EQ(out, sample.substr(0, 10) + "NEWDIR\0\0"s + "New description" + std::string(25, '\0') +
                       sample.substr(58));
}

// Failures on the input side: silent for a failed open, one line otherwise;
// status 1, and an existing output left exactly as it was.
TEST_F(run_test, a_failed_input_leaves_the_output_alone)
{
    write_file(dir / "short.var", input.substr(0, 57));
    write_file(dir / "empty.var", "");
    fs::create_directory(dir / "folder.var");
    const std::string too_short = "Error: Input file is too short to be a variable file.\n";
    const std::string read_error = "Error: Could not read the input file.\n";
    struct {
        const char* infile;
        std::string expected_out;
    } const cases[] = {
        {"missing.var", ""},        {"-", ""}, {"short.var", too_short}, {"empty.var", too_short},
        {"folder.var", read_error},
    };
    for (const auto& c : cases) {
        for (const bool output_exists : {false, true}) {
            if (output_exists) {
                write_file(dir / "out.var", "precious");
            }
            const run_result r = run(dir, {c.infile, "out.var", "GAMES"});
            EXPECT_EQ(r.out, c.expected_out) << c.infile;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1) << c.infile;
            if (output_exists) {
                EXPECT_EQ(read_file(dir / "out.var"), "precious") << c.infile;
            } else {
                EXPECT_FALSE(fs::exists(dir / "out.var")) << c.infile;
            }
            fs::remove(dir / "out.var");
        }
    }
}

TEST_F(run_test, an_unreadable_input_is_a_silent_failure)
{
    // Where permission bits do not bind the test, the tool reads anything,
    // so it runs as nobody, from a copy that nobody can reach wherever the
    // build folder lives.
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    const run_options someone = as_someone();
    ASSERT_TRUE(set_mode(dir / "in.var", 0));
    const run_result r = run(dir, {"in.var", "out.var", "GAMES"}, someone);
    ASSERT_TRUE(set_mode(dir / "in.var", 0600));
    if (r.status == 127 && someone.as_nobody) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out.var"));
    EXPECT_EQ(read_file(dir / "in.var"), input);
}

// Names that look different to the check made before anything is opened,
// but reach the input's own open descriptor: only the identities of the
// open files show it, before the output is truncated.
TEST_F(run_test, the_input_reached_through_its_own_descriptor_is_refused)
{
    struct {
        const char* outfile;
        bool stdout_closed;
    } const cases[] = {{"/dev/fd/3", false}, {"/proc/self/fd/3", false}, {"/dev/stdout", true}};
    const auto before = names_in(dir);
    for (const auto& c : cases) {
        if (!fs::exists(fs::path(c.outfile).parent_path())) {
            continue;
        }
        run_options options;
        options.stdout_closed = c.stdout_closed;
        const run_result r = run(dir, {"in.var", c.outfile, "F"}, options);
        EXPECT_EQ(r.status, 2) << c.outfile;
        if (!c.stdout_closed) {
            EXPECT_EQ(r.out, same_name + usage) << c.outfile;
        }
        EXPECT_EQ(read_file(dir / "in.var"), input) << c.outfile;
        EXPECT_EQ(names_in(dir), before) << c.outfile;
    }
}

TEST_F(run_test, a_device_or_a_pipe_as_output_is_written_and_kept)
{
    const run_result null_run = run(dir, {"in.var", "/dev/null", "GAMES"});
    EXPECT_EQ(null_run.status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    // The tool's own status, not that of the command at the pipe's end.
    const std::string command = "cd '" + dir.string() +
                                "' && { '" ZARVIK_EXE
                                "' in.var /dev/stdout GAMES; echo $? >status; } | cat >through-a-pipe";
    ASSERT_TRUE(shell(command));
    EXPECT_EQ(read_file(dir / "status"), "0\n");
    EXPECT_EQ(read_file(dir / "through-a-pipe"), rewritten_input);

    // More than a pipe holds, to a reader that comes late: the writes wait
    // for it, as `>`'s do, through /dev/stdout's link as through a FIFO's.
    write_file(dir / "big.var", input + std::string(std::size_t{1} << 20, 'x'));
    ASSERT_EQ(run(dir, {"big.var", "big-out.var", "GAMES"}).status, 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "fifo-link");
    const std::string in_dir = "cd '" + dir.string() + "' && ";
    const std::string tool = "'" ZARVIK_EXE "' big.var ";
    const struct {
        const char* outfile;
        std::string command;
    } cases[] = {
        {"/dev/stdout",
         in_dir + "{ " + tool + "/dev/stdout GAMES; echo $? >status; } | { sleep 0.3; cat; } >late"},
        {"fifo-link", in_dir + "{ sleep 0.3; cat fifo >late; } & " + in_dir + tool +
                          "fifo-link GAMES; echo $? >status; wait"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(shell(c.command)) << c.outfile;
        EXPECT_EQ(read_file(dir / "status"), "0\n") << c.outfile;
        EXPECT_EQ(read_file(dir / "late"), read_file(dir / "big-out.var")) << c.outfile;
    }
}

TEST_F(run_test, an_output_that_cannot_be_opened_is_a_silent_failure)
{
    fs::create_directory(dir / "folder.var");
    write_file(dir / "folder.var" / "inside", "kept");
    // The last: a name longer than any file system's name limit.
    for (const std::string& outfile : {"no-such-folder/out.var"s, "folder.var"s, "folder.var/"s, "missing/"s,
                                       std::string(300, 'n') + ".var"}) {
        const auto before = names_in(dir);
        const run_result r = run(dir, {"in.var", outfile, "GAMES"});
        EXPECT_EQ(r.out, "") << outfile;
        EXPECT_EQ(r.err, "") << outfile;
        EXPECT_EQ(r.status, 1) << outfile;
        EXPECT_EQ(names_in(dir), before) << outfile;
        EXPECT_EQ(names_in(dir / "folder.var"), std::vector<std::string>{"inside"}) << outfile;
    }
}

// Past a file-size limit, with SIGXFSZ at the default action that would
// kill the run: the tool sees a write error, and every name holds what it
// held before, whether the run wrote nothing (a limit of 0) or half: a new
// output never appears, an old one, a link's target and a hard link to it
// keep their bytes, and no temporary file is left.
TEST_F(run_test, a_write_fault_leaves_every_name_as_it_was)
{
    write_file(dir / "big.var", old_header + std::string(200000, 't'));
    for (const rlim_t limit : {rlim_t{0}, rlim_t{4096}}) {
        write_file(dir / "old.var", "precious");
        fs::create_hard_link(dir / "old.var", dir / "hard.var");
        write_file(dir / "target.var", "precious");
        fs::create_symlink("target.var", dir / "link.var");
        const auto before = names_in(dir);
        for (const char* outfile : {"new.var", "old.var", "link.var"}) {
            const run_result r = run(dir, {"big.var", outfile, "GAMES"}, {.file_size_limit = limit});
            if (limit > 0) { // else the message itself cannot be written
                EXPECT_EQ(r.out, write_error) << outfile;
            }
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 1) << outfile;
            EXPECT_EQ(names_in(dir), before) << outfile << " " << limit;
        }
        EXPECT_EQ(read_file(dir / "old.var"), "precious");
        EXPECT_EQ(read_file(dir / "hard.var"), "precious");
        EXPECT_EQ(read_file(dir / "target.var"), "precious");
        EXPECT_TRUE(is_link(dir / "link.var"));
        for (const char* name : {"old.var", "hard.var", "target.var", "link.var"}) {
            fs::remove(dir / name);
        }
    }
}

// A device that takes no byte, like the system's full device: a private node
// of it where the test may make one, else the system's own. The fault shows
// at the final flush for a small input and part way for a large one, and a
// device is never removed.
TEST_F(run_test, a_device_that_refuses_writes_is_reported_and_kept)
{
    fs::path device = dir / "full";
    if (!test_support::make_node_like("/dev/full", device)) {
        device = "/dev/full";
    }
    if (!fs::is_character_file(device)) {
        GTEST_SKIP() << "no full device here";
    }
    write_file(dir / "big.var", old_header + std::string(1 << 20, 't'));
    for (const char* infile : {"in.var", "big.var"}) {
        const run_result r = run(dir, {infile, device.string(), "GAMES"});
        EXPECT_EQ(r.out, write_error) << infile;
        EXPECT_EQ(r.status, 1) << infile;
        EXPECT_TRUE(fs::is_character_file(device)) << infile;
    }
    EXPECT_EQ(read_file(dir / "in.var"), input);

    // A block device keeps the writes it takes in memory, and meets the
    // fault only on their way to the disk: a loop device over a sparse file
    // on a file system with no room for them, where CI asks for one.
    if (!machine_changes_asked() || !mount_at("-t tmpfs -o size=256k zarvik-small", dir / "small") ||
        !shell("truncate -s 4M '" + at("small/sparse.img") + "' && { dd if=/dev/zero of='" +
               at("small/fill") + "' bs=4k 2>/dev/null; true; }")) {
        return;
    }
    const std::optional<std::string> block = attach_loop(at("small/sparse.img"));
    if (!block) {
        return;
    }
    const run_result r = run(dir, {"big.var", *block, "GAMES"});
    EXPECT_EQ(r.out, write_error);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "big.var"), old_header + std::string(1 << 20, 't'));
}

// The new file takes the old one's place: its permission bits and owner
// carry over, a symbolic link stays a link, and a hard link to the old file
// keeps the old bytes, as it names the old file.
TEST_F(run_test, an_existing_output_is_replaced_whole)
{
    write_file(dir / "old.var", std::string(1000, 'o'));
    fs::permissions(dir / "old.var", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_hard_link(dir / "old.var", dir / "hard.var");
    // The owner carries over where the test may give the file to another.
    const bool given = give_to(dir / "old.var", 65534, 65534);
    write_file(dir / "target.var", "precious");
    fs::create_symlink("target.var", dir / "link.var");

    EXPECT_EQ(run(dir, {"in.var", "old.var", "GAMES"}).status, 0);
    EXPECT_EQ(run(dir, {"in.var", "link.var", "GAMES"}).status, 0);
    EXPECT_EQ(read_file(dir / "old.var"), rewritten_input);
    EXPECT_EQ(read_file(dir / "hard.var"), std::string(1000, 'o'));
    EXPECT_EQ(read_file(dir / "target.var"), rewritten_input);
    EXPECT_TRUE(is_link(dir / "link.var"));
    struct stat st {};
    ASSERT_EQ(kernel_stat(dir / "old.var", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
    if (given) {
        EXPECT_EQ(st.st_uid, 65534U);
        EXPECT_EQ(st.st_gid, 65534U);
    }
    // A new output gets what the creation mask leaves of read and write for all.
    const mode_t mask = umask(027);
    const run_result r = run(dir, {"in.var", "new.var", "GAMES"});
    umask(mask);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(kernel_stat(dir / "new.var", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640U);
}

// A write by a user who may not keep them drops the set-user-ID and
// set-group-ID bits, as the kernel drops them on any write without that
// right: the new bytes are not the program that was trusted with them.
// Root keeps them, as `cp` keeps them for root.
TEST_F(run_test, set_id_bits_are_dropped_unless_the_run_may_keep_them)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    // The test's own runs may keep them where the kernel lets its writes
    // keep them (CAP_FSETID, which uid 0 of a user namespace lacks).
    write_file(dir / "probe", "probe");
    const bool as_root = set_mode(dir / "probe", 06755) && truncate((dir / "probe").c_str(), 1) == 0 &&
                         (mode_of(dir / "probe") & fs::perms::set_uid) != fs::perms::none;
    fs::remove(dir / "probe");
    const run_options someone = as_someone();
    fs::create_directory(dir / "closed");
    struct {
        const char* what;
        const char* outfile;
        bool by_root;
        mode_t after;
    } const cases[] = {
        {"replaced by its owner", "old.var", false, 0755},
        {"written in place by its owner", "closed/out.var", false, 0755},
        {"replaced by root", "old.var", true, 06755},
    };
    for (const auto& c : cases) {
        if (c.by_root && !as_root) {
            continue;
        }
        write_file(dir / c.outfile, std::string(1000, 'o'));
        if (someone.as_nobody && !c.by_root) {
            ASSERT_TRUE(give_to(dir / c.outfile, 65534, 65534));
        }
        ASSERT_TRUE(set_mode(dir / c.outfile, 06755));
        close_folder(dir / "closed");
        const run_result r = run(dir, {"in.var", c.outfile, "GAMES"}, c.by_root ? run_options{} : someone);
        fs::permissions(dir / "closed", fs::perms(0755));
        if (r.status == 127 && someone.as_nobody) {
            GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
        }
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(read_file(dir / c.outfile), rewritten_input) << c.what;
        struct stat st {};
        ASSERT_EQ(kernel_stat(dir / c.outfile, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.what;
    }
}

// A link to a file whose path from the root is longer than the system's
// path limit, though the link's own path and its target fit it: the tool
// follows the link folder by folder, and replaces the target.
TEST_F(run_test, a_link_to_a_file_past_the_path_limit_is_followed)
{
    const std::string part(200, 'd');
    const int top = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(top, 0);
    std::string deep;
    int folder = dup(top);
    for (int level = 0; level < 25; ++level) {
        deep += part + "/";
        ASSERT_EQ(mkdirat(folder, part.c_str(), 0755), 0) << level;
        const int next = openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY);
        close(folder);
        ASSERT_GE(next, 0);
        folder = next;
    }
    const std::size_t halfway = 12 * (part.size() + 1);
    const std::string link = deep.substr(0, halfway) + "link.var";
    ASSERT_EQ(symlinkat((deep.substr(halfway) + "target.var").c_str(), top, link.c_str()), 0);
    ASSERT_GT(dir.string().size() + deep.size(), static_cast<std::size_t>(PATH_MAX));
    const auto target_bytes = [folder] {
        std::string bytes(1024, '\0');
        const int fd = openat(folder, "target.var", O_RDONLY);
        bytes.resize(fd < 0 ? 0 : static_cast<std::size_t>(read(fd, bytes.data(), bytes.size())));
        close(fd);
        return bytes;
    };
    const int target = openat(folder, "target.var", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(target, "precious", 8), 8);
    close(target);

    write_file(dir / "big.var", old_header + std::string(200000, 't'));
    EXPECT_EQ(run(dir, {"big.var", link, "GAMES"}, {.file_size_limit = 4096}).status, 1);
    EXPECT_EQ(target_bytes(), "precious");
    EXPECT_EQ(run(dir, {"in.var", link, "GAMES"}).status, 0);
    EXPECT_EQ(target_bytes(), rewritten_input);
    struct stat st {};
    EXPECT_EQ(fstatat(top, link.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    close(folder);
    close(top);
}

TEST_F(run_test, two_runs_onto_one_output_both_complete)
{
    write_file(dir / "big.var", old_header + std::string(4 << 20, 't'));
    for (int round = 0; round < 3; ++round) {
        const pid_t first = start(dir, {"big.var", "out.var", "ONE"});
        const pid_t second = start(dir, {"big.var", "out.var", "TWO"});
        int first_status = 0;
        int second_status = 0;
        ASSERT_EQ(waitpid(first, &first_status, 0), first);
        ASSERT_EQ(waitpid(second, &second_status, 0), second);
        EXPECT_EQ(first_status, 0);
        EXPECT_EQ(second_status, 0);
        const std::string out = read_file(dir / "out.var");
        EXPECT_EQ(out.size(), old_header.size() + (4 << 20));
        EXPECT_TRUE(out.substr(10, 8) == "ONE\0\0\0\0\0"s || out.substr(10, 8) == "TWO\0\0\0\0\0"s);
    }
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    EXPECT_EQ(names_in(dir), (std::vector<std::string>{"big.var", "in.var", "out.var"}));
}

// Standard output that is the input, or the output: the status tells, and
// not a byte of a message lands in the file.
TEST_F(run_test, no_message_is_written_into_the_input)
{
    write_file(dir / "short.var", "short");
    struct {
        std::vector<std::string> args;
        const char* onto;
        bool appends;
        int status;
    } const cases[] = {
        {{"in.var", "/dev/stdout", "F"}, "in.var", false, 2},
        {{"in.var", "/dev/stdout", "F"}, "in.var", true, 2},
        {{"short.var", "out.var", "F"}, "short.var", false, 1},
        {{"short.var", "out.var", "F"}, "short.var", true, 1},
        // `zarvik short.var out.var F >> out.var`: the output, before it is opened.
        {{"short.var", "out.var", "F"}, "out.var", true, 1},
        {{"missing.var", "out.var", "F"}, "out.var", true, 1},
        // A command line refused for its length: its usage text too.
        {{"in.var", "out.var", "F", "desc", "extra"}, "in.var", false, 2},
        {{"in.var"}, "in.var", false, 2},
        {{"short.var", "out.var"}, "out.var", true, 2},
    };
    for (const auto& c : cases) {
        write_file(dir / "out.var", "");
        run_options options;
        options.stdout_onto = c.onto;
        options.stdout_appends = c.appends;
        const run_result r = run(dir, c.args, options);
        EXPECT_EQ(r.status, c.status) << c.onto << c.appends;
        EXPECT_EQ(read_file(dir / "in.var"), input);
        EXPECT_EQ(read_file(dir / "short.var"), "short");
        EXPECT_EQ(read_file(dir / "out.var"), "") << c.onto << c.appends;
    }
}

// Where the folder does not let the run make a file, the output is written
// in place; where a sticky folder lets the run make its file but not
// replace another user's, the complete file is copied in place. Either way
// the space that the new bytes need is taken, and the file-size limit
// looked at, before an old byte is overwritten, so a full disk, even one
// with room for one copy but not two, or the limit leaves the old output
// as it was.
TEST_F(run_test, an_output_that_cannot_be_replaced_is_written_in_place)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    // Another user's file in a sticky folder needs a run by another user.
    const bool as_root = someone_is_nobody();
    const run_options nobody = as_someone();
    fs::permissions(dir / "in.var", fs::perms(0644));
    write_file(dir / "big.var", old_header + std::string(200000, 't'));
    fs::permissions(dir / "big.var", fs::perms(0644));
    run_options failing = nobody;
    failing.file_size_limit = 4096;

    // 80 pages: the new file takes 49 of them.
    fs::create_directory(dir / "disk");
    const bool small_disk = mount_at("-t tmpfs -o size=320k zarvik-test", dir / "disk");
    const fs::path top = small_disk ? dir / "disk" : dir;
    fs::create_directory(top / "closed");
    fs::create_directory(top / "sticky");
    fs::permissions(top / "sticky", fs::perms::all | fs::perms::sticky_bit);
    struct {
        const char* folder;
        bool nobody_owns;
        std::size_t filler; // what the disk holds besides, so that the new bytes do not fit twice, or once
    } const cases[] = {{"closed", true, 160 << 10}, {"sticky", false, 0}};
    for (const auto& c : cases) {
        if (!c.nobody_owns && !as_root) {
            continue;
        }
        const fs::path out = top / c.folder / "out.var";
        write_file(out, std::string(1000, 'o'));
        fs::permissions(out, fs::perms::all);
        if (c.nobody_owns && as_root) {
            ASSERT_TRUE(give_to(out, 65534, 65534));
        }
        if (c.nobody_owns) {
            close_folder(top / c.folder);
            at_end([folder = top / c.folder] { fs::permissions(folder, fs::perms(0755)); });
        }
        const run_result r = run(dir, {"in.var", out.string(), "GAMES"}, nobody);
        if (r.status == 127) {
            GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
        }
        EXPECT_EQ(r.status, 0) << c.folder;
        EXPECT_EQ(read_file(out), rewritten_input) << c.folder;
        const run_result f = run(dir, {"big.var", out.string(), "GAMES"}, failing);
        EXPECT_EQ(f.status, 1) << c.folder;
        EXPECT_EQ(f.out, write_error) << c.folder;
        EXPECT_EQ(read_file(out), rewritten_input) << c.folder;
        if (small_disk) {
            write_file(out, "precious");
            write_file(top / "filler", std::string(c.filler, 'f'));
            const run_result full = run(dir, {"big.var", out.string(), "GAMES"}, nobody);
            EXPECT_EQ(full.status, 1) << c.folder;
            EXPECT_EQ(full.out, write_error) << c.folder;
            EXPECT_EQ(read_file(out), "precious") << c.folder;
            fs::remove(top / "filler");
        }
        EXPECT_EQ(names_in(top / c.folder), std::vector<std::string>{"out.var"});
    }
}

// One file seen through two mounts, and a loop device and the file behind
// it: each pair is one file, in either order.
TEST_F(run_test, one_file_behind_two_devices_is_refused)
{
    for (const char* sub : {"lower", "upper", "work", "merged"}) {
        fs::create_directory(dir / sub);
    }
    write_file(dir / "upper" / "in.var", input);
    write_file(dir / "loop.var", input + std::string(8192, 'l'));
    std::vector<std::pair<std::string, std::string>> pairs;
    if (mount_at("-t overlay overlay -o lowerdir='" + at("lower") + "',upperdir='" + at("upper") +
                     "',workdir='" + at("work") + "'",
                 dir / "merged")) {
        pairs.emplace_back("upper/in.var", "merged/in.var");
    }
    // A loop device, and a second one stacked on it.
    const std::optional<std::string> lower_loop = attach_loop(at("loop.var"));
    const std::optional<std::string> upper_loop = lower_loop ? attach_loop(*lower_loop) : std::nullopt;
    for (const auto& loop : {lower_loop, upper_loop}) {
        if (loop) {
            pairs.emplace_back("loop.var", *loop);
        }
    }
    // Two loop devices stacked over a name of the input that is gone, so
    // that only the devices themselves can tell which file is at the bottom.
    fs::create_hard_link(dir / "loop.var", dir / "gone.var");
    std::string backing = at("gone.var");
    std::string gone_pair;
    for (int level = 0; level < 2; ++level) {
        const std::optional<std::string> loop = attach_loop(backing);
        if (!loop) {
            break;
        }
        backing = *loop;
        fs::remove(dir / "gone.var");
        if (level == 1) {
            gone_pair = backing;
            pairs.emplace_back("loop.var", backing);
        }
    }
    // An overlay that shows each layer's own inode numbers, run by a user
    // who may write the lower file but not its folder.
    for (const char* sub : {"xlower", "xupper", "xwork", "xmerged"}) {
        fs::create_directory(dir / sub);
    }
    write_file(dir / "xlower" / "in.var", input);
    fs::permissions(dir / "xlower" / "in.var", fs::perms(0666));
    if (someone_is_nobody() && mount_at("-t overlay overlay -o lowerdir='" + at("xlower") + "',upperdir='" +
                                            at("xupper") + "',workdir='" + at("xwork") + "',xino=on",
                                        dir / "xmerged")) {
        pairs.emplace_back("xmerged/in.var", "xlower/in.var");
    }
    const run_options nobody = as_nobody(dir);
    bool unreachable = false;
    for (const auto& [one, other] : pairs) {
        for (const bool swapped : {false, true}) {
            const run_result r = run(dir, {swapped ? other : one, swapped ? one : other, "F"},
                                     one.front() == 'x' ? nobody : run_options{});
            if (one.front() == 'x' && r.status == 127) {
                unreachable = true;
                continue;
            }
            EXPECT_EQ(r.status, 2) << one << " " << other;
            // Silently where the file at the bottom of a loop device cannot
            // be proved (its name is gone, or there is no /sys to follow the
            // chain): standard output, a file here, may be it too, so not a
            // byte is written into it.
            const bool unproved =
                other == gone_pair || (other.starts_with("/dev/") && !fs::exists("/sys/dev/block"));
            EXPECT_EQ(r.out, unproved ? "" : same_name + usage) << one << " " << other;
        }
    }
    EXPECT_EQ(read_file(dir / "xlower" / "in.var"), input);
    EXPECT_EQ(read_file(dir / "upper" / "in.var"), input);
    EXPECT_EQ(read_file(dir / "loop.var"), input + std::string(8192, 'l'));
    if (pairs.empty()) {
        GTEST_SKIP() << "neither an overlay could be mounted here nor a loop device attached: "
                     << why_no_loop();
    }
    if (unreachable) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
}

// Root in a sticky, world-writable folder such as /tmp, where another user
// has planted the output's name: a link to one of root's files or to a name
// not there yet, a FIFO, a file of their own, a link along the path. At each
// level of the kernel's protections the run does what a shell's `>` does
// there, as the kernel decides it: where the open is refused, the run is
// refused, silently with status 1, and nothing changes; where it is let
// through, the file that the kernel reaches is the one written. A link that
// root itself made is followed, and stays a link.
TEST_F(run_test, a_name_planted_in_a_sticky_folder_is_written_as_a_shell_may)
{
    if (!found_rights().other_users || !found_rights().passes_write_bits) {
        GTEST_SKIP() << "needs root, to plant another user's files: " << no_other_users;
    }
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    fs::create_directory(dir / "root-only");
    const fs::path out = tmp / "out.var";
    write_file(dir / "victim", "root's own");
    struct {
        const char* what;
        std::function<void()> plant;
        fs::path planted;
        std::string outfile;
        fs::path reached; // what the kernel reaches, if it lets the open through
        std::string old;  // and what it holds before
    } const cases[] = {
        {"a link to root's file", [&] { fs::create_symlink(dir / "victim", out); }, out, "tmp/out.var",
         dir / "victim", "root's own"},
        {"a link to a file not there yet", [&] { fs::create_symlink(dir / "made-by-root", out); }, out,
         "tmp/out.var", dir / "made-by-root", ""},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(out.c_str(), 0666), 0); }, out, "tmp/out.var", out, ""},
        {"a file of their own", [&] { write_file(out, "theirs"); }, out, "tmp/out.var", out, "theirs"},
        {"a link along the path", [&] { fs::create_directory_symlink(dir / "root-only", tmp / "sub"); },
         tmp / "sub", "tmp/sub/out.var", dir / "root-only/out.var", ""},
    };
    // Each level where CI asks the test to set it and it may, else the
    // machine's own setting.
    std::vector<std::string> levels = {"0", "1", "2"};
    if (!machine_changes_asked() || !set_protections("2")) {
        levels = {""};
    }
    for (const std::string& level : levels) {
        if (!level.empty()) {
            ASSERT_TRUE(set_protections(level));
        }
        for (const auto& c : cases) {
            const std::string what = c.what + " at level "s + (level.empty() ? "as set" : level);
            c.plant();
            ASSERT_TRUE(give_to(c.planted, 65534, 65534, false));
            // A reader that holds a FIFO open, so that a writer would not wait.
            const bool fifo = fs::is_fifo(fs::symlink_status(out));
            const std::optional<pid_t> reader = fifo ? hold_open(out) : std::optional<pid_t>(0);
            ASSERT_TRUE(reader) << what;
            // What the kernel lets a shell's `>` open there, asked without
            // truncating anything.
            const int shell_open = open((dir / c.outfile).c_str(), O_RDWR | O_CREAT, 0666);
            const bool let_through = shell_open >= 0;
            if (let_through) {
                close(shell_open);
                if (c.old.empty() && !fifo) {
                    fs::remove(c.reached);
                }
            }
            const run_result r = run(dir, {"in.var", c.outfile, "GAMES"});
            EXPECT_EQ(r.out, "") << what;
            EXPECT_EQ(r.err, "") << what;
            if (let_through) {
                EXPECT_EQ(r.status, 0) << what;
                if (fifo) {
                    const std::string held = "/proc/" + std::to_string(*reader) + "/fd/100";
                    const int fd = open(held.c_str(), O_RDONLY | O_NONBLOCK);
                    std::string bytes(1024, '\0');
                    const ssize_t got = read(fd, bytes.data(), bytes.size());
                    close(fd);
                    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                    EXPECT_EQ(bytes, rewritten_input) << what;
                } else {
                    EXPECT_EQ(fs::exists(c.reached) ? read_file(c.reached) : "nothing", rewritten_input)
                        << what;
                }
            } else {
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(fs::exists(c.reached) && !fifo ? read_file(c.reached) : "", c.old) << what;
                EXPECT_EQ(fs::exists(c.reached), !c.old.empty() || fifo) << what;
            }
            EXPECT_EQ(names_in(tmp), std::vector<std::string>{c.planted.filename().string()}) << what;
            struct stat st {};
            ASSERT_EQ(kernel_stat(c.planted, &st, false), 0) << what;
            EXPECT_EQ(st.st_uid, 65534U) << what;
            if (*reader > 0) {
                static_cast<void>(kill(*reader, SIGKILL));
            }
            fs::remove(c.planted);
            fs::remove(dir / "made-by-root");
            fs::remove(dir / "root-only/out.var");
            write_file(dir / "victim", "root's own");
        }
    }

    fs::create_symlink(dir / "victim", out);
    EXPECT_EQ(run(dir, {"in.var", "tmp/out.var", "GAMES"}).status, 0);
    EXPECT_TRUE(is_link(out));
    EXPECT_EQ(read_file(dir / "victim"), rewritten_input);
}

// Written by a user who may write the old output but may not give a new
// file its owner and group, the old output takes the new bytes, as `cp`
// writes them, and keeps its owner, group and mode; the folder is not left
// holding a file that shuts the old owner out.
TEST_F(run_test, an_owner_that_cannot_be_carried_keeps_the_old_file)
{
    if (!found_rights().other_users) {
        GTEST_SKIP() << "needs root, to run the tool as another user: " << no_other_users;
    }
    const run_options nobody = as_nobody(dir);
    fs::permissions(dir / "in.var", fs::perms(0644));
    write_file(dir / "theirs.var", std::string(1000, 'o'));
    ASSERT_TRUE(give_to(dir / "theirs.var", 4242, 65534));
    fs::permissions(dir / "theirs.var", fs::perms(0660));
    const run_result r = run(dir, {"in.var", "theirs.var", "GAMES"}, nobody);
    if (r.status == 127) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "theirs.var"), rewritten_input);
    struct stat st {};
    ASSERT_EQ(kernel_stat(dir / "theirs.var", &st), 0);
    EXPECT_EQ(st.st_uid, 4242U);
    EXPECT_EQ(st.st_gid, 65534U);
    EXPECT_EQ(st.st_mode & 07777, 0660U);
}

#ifdef __linux__
// An access list as the kernel stores it: a version, then a tag, the
// permission bits and an id for each entry.
struct acl_entry {
    unsigned tag;
    unsigned perm;
    unsigned id = 0xffffffffU;
};
constexpr unsigned user_obj = 0x01;
constexpr unsigned named_user = 0x02;
constexpr unsigned group_obj = 0x04;
constexpr unsigned acl_mask = 0x10;
constexpr unsigned other = 0x20;

std::string acl(std::initializer_list<acl_entry> entries)
{
    std::string bytes("\x02\0\0\0", 4);
    for (const acl_entry& e : entries) {
        for (const unsigned value : {e.tag & 0xffU, e.tag >> 8U, e.perm, 0U}) {
            bytes.push_back(static_cast<char>(value));
        }
        for (unsigned shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((e.id >> shift) & 0xffU));
        }
    }
    return bytes;
}

// Of the kernel itself, past a preloaded library that keeps lists of its own
// (fakeroot), which the tool, started without it, never sees.
bool set_acl(const fs::path& path, const char* which, const std::string& bytes)
{
    return syscall(SYS_setxattr, path.c_str(), which, bytes.data(), bytes.size(), 0) == 0;
}

std::optional<std::string> acl_of(const fs::path& path)
{
    std::string bytes(1024, '\0');
    const auto got =
        syscall(SYS_getxattr, path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
    if (got < 0) {
        return std::nullopt;
    }
    bytes.resize(static_cast<std::size_t>(got));
    return bytes;
}

// The new file's permissions are what `cp` leaves on an old file and what a
// shell's `>` gives a new one, access lists included: an old file's list
// carries over, a new file takes its folder's default list, and an old
// file without a list takes none from its folder.
TEST_P(build_test, permissions_and_access_lists_end_as_the_old_or_the_folder_gives)
{
    const std::string old_list =
        acl({{user_obj, 6}, {named_user, 4, 65534}, {group_obj, 0}, {acl_mask, 4}, {other, 0}});
    const std::string closed_default = acl({{user_obj, 6}, {group_obj, 0}, {other, 0}});
    const std::string naming_default =
        acl({{user_obj, 7}, {named_user, 7, 65534}, {group_obj, 5}, {acl_mask, 7}, {other, 0}});
    fs::create_directory(dir / "closed");
    fs::create_directory(dir / "naming");
    if (!set_acl(dir / "closed", "system.posix_acl_default", closed_default) ||
        !set_acl(dir / "naming", "system.posix_acl_default", naming_default)) {
        GTEST_SKIP() << "no access lists on this file system";
    }
    const run_options options = this_build();

    write_file(dir / "listed.var", "old");
    ASSERT_TRUE(set_acl(dir / "listed.var", "system.posix_acl_access", old_list));
    const std::optional<std::string> stored = acl_of(dir / "listed.var");
    EXPECT_EQ(run(dir, {"in.var", "listed.var", "GAMES"}, options).status, 0);
    EXPECT_EQ(acl_of(dir / "listed.var"), stored);
    EXPECT_EQ(mode_of(dir / "listed.var"), fs::perms(0640));

    EXPECT_EQ(run(dir, {"in.var", "closed/new.var", "GAMES"}, options).status, 0);
    EXPECT_EQ(mode_of(dir / "closed/new.var"), fs::perms(0600));

    write_file(dir / "naming/old.var", "old");
    fs::permissions(dir / "naming/old.var", fs::perms(0640));
    ASSERT_EQ(syscall(SYS_removexattr, (dir / "naming/old.var").c_str(), "system.posix_acl_access") == 0 ||
                  errno == ENODATA,
              true);
    EXPECT_EQ(run(dir, {"in.var", "naming/old.var", "GAMES"}, options).status, 0);
    EXPECT_EQ(acl_of(dir / "naming/old.var"), std::nullopt);
    EXPECT_EQ(mode_of(dir / "naming/old.var"), fs::perms(0640));
    for (const char* name : {"listed.var", "closed/new.var", "naming/old.var"}) {
        EXPECT_EQ(read_file(dir / name), rewritten_input) << name;
        fs::remove(dir / name);
    }

    // Through a FUSE view (where one can be mounted) the file system, not the kernel's
    // rule for a default list, says what a new file gets: the new output
    // gets what a shell's `>` gets there.
    fs::create_directories(dir / "real/listing");
    if (!set_acl(dir / "real/listing", "system.posix_acl_default", naming_default) ||
        !mount_by("env -u LD_PRELOAD bindfs '" + at("real") + "' '" + at("view") + "'", dir / "view")) {
        return;
    }
    EXPECT_EQ(run(dir, {"in.var", "view/listing/new.var", "GAMES"}, options).status, 0);
    ASSERT_TRUE(shell("cd '" + dir.string() + "' && cat in.var >view/listing/shell.var"));
    EXPECT_EQ(acl_of(dir / "real/listing/new.var"), acl_of(dir / "real/listing/shell.var"));
    EXPECT_EQ(mode_of(dir / "real/listing/new.var"), mode_of(dir / "real/listing/shell.var"));
}
#endif

// When no new file can be made for want of a resource, not of a right (no
// descriptor left, a full inode table), the run fails with status 1 and the
// old output keeps every byte: it is never written in place instead.
TEST_P(build_test, a_shortage_of_resources_fails_and_leaves_the_old_output)
{
    int failed = 0;
    for (rlim_t limit = 3; limit <= 9; ++limit) {
        write_file(dir / "out.var", "precious");
        const auto before = names_in(dir);
        run_options limited = this_build();
        limited.descriptor_limit = limit;
        const run_result r = run(dir, {"in.var", "out.var", "GAMES"}, limited);
        if (r.status == 127) { // a dynamic build's loader may need more to start at all
            EXPECT_EQ(read_file(dir / "out.var"), "precious") << limit;
        } else if (r.status == 0) {
            EXPECT_EQ(read_file(dir / "out.var"), rewritten_input) << limit;
        } else {
            ++failed;
            EXPECT_EQ(r.status, 1) << limit;
            EXPECT_EQ(read_file(dir / "out.var"), "precious") << limit;
        }
        EXPECT_EQ(names_in(dir), before) << limit;
    }
    EXPECT_GT(failed, 0);

    fs::create_directory(dir / "full");
    if (!mount_at("-t tmpfs -o size=1m,nr_inodes=8 zarvik-test", dir / "full")) {
        GTEST_SKIP() << "no file system with a full inode table could be mounted here";
    }
    write_file(dir / "full/in.var", input);
    write_file(dir / "full/out.var", "precious");
    for (int i = 0;; ++i) {
        std::ofstream filler(dir / "full" / std::to_string(i));
        if (!filler) {
            break;
        }
    }
    const run_options options = this_build();
    const run_result r = run(dir, {"full/in.var", "full/out.var", "GAMES"}, options);
    // A new file that cannot be made is a failed open, as silent as any.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(dir / "full/out.var"), "precious");
}

// Out of memory anywhere in the run, from the handling of its arguments to
// the copy over an old output: status 1, nothing on standard error, and the
// old output as it was. The limits are found, not assumed: every limit of
// the address space from the lowest at which the tool starts at all to the
// lowest at which the run completes, in small steps, so that each
// allocation of the run is the one that fails in some run.
TEST_P(build_test, running_out_of_memory_fails_and_leaves_the_old_output)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    const bool as_root = someone_is_nobody();
    run_options someone = as_someone(program());
    fs::create_directory(dir / "closed");
    fs::permissions(dir / "in.var", fs::perms(0644));
    struct {
        const char* what;
        const char* outfile;
        bool by_someone;
    } const cases[] = {
        {"replaced", "out.var", false},
        {"written in place", "closed/out.var", true},
        // Another user's file, that the new one cannot take the place of.
        {"copied over", "theirs.var", true},
    };
    const auto limited = [](run_options options, rlim_t limit) {
        options.address_space_limit = limit;
        return options;
    };
    // The lowest limit of a power of two's multiples of 4 KiB in [low, high)
    // at which `works` holds, or `high`.
    const auto lowest = [](rlim_t low, rlim_t high, const std::function<bool(rlim_t)>& works) {
        while (high - low > 4096) {
            const rlim_t middle = (low + (high - low) / 2) / 4096 * 4096;
            (works(middle) ? high : low) = middle;
        }
        return high;
    };
    for (const auto& c : cases) {
        if (c.outfile[0] == 't' && !as_root) {
            continue;
        }
        const run_options options = c.by_someone ? someone : this_build();
        const fs::path out = dir / c.outfile;
        const auto reset = [&] {
            write_file(out, "precious");
            fs::permissions(out, fs::perms(c.outfile[0] == 't' ? 0660 : 0666));
            if (c.outfile[0] == 't') {
                ASSERT_TRUE(give_to(out, 4242, 65534));
            } else if (c.by_someone && as_root) {
                ASSERT_TRUE(give_to(out, 65534, 65534));
            }
        };
        reset(); // made before its folder is closed
        close_folder(dir / "closed");
        if (c.by_someone && as_root && run(dir, {}, options).status == 127) {
            fs::permissions(dir / "closed", fs::perms(0755));
            GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
        }
        const rlim_t ceiling = rlim_t{1} << 30;
        const rlim_t starts = lowest(
            0, ceiling, [&](rlim_t limit) { return run(dir, {}, limited(options, limit)).status == 2; });
        const rlim_t completes = lowest(0, ceiling, [&](rlim_t limit) {
            reset();
            return run(dir, {"in.var", c.outfile, "GAMES"}, limited(options, limit)).status == 0;
        });
        if (starts == ceiling || completes == ceiling) {
            fs::permissions(dir / "closed", fs::perms(0755));
            GTEST_SKIP() << "this build needs more than " << ceiling
                         << " bytes of address space (a sanitizer?)";
        }
        // Below the lowest start, the system itself may refuse to start the
        // tool (127, or a kill at exec); the tool never aborts.
        const rlim_t below = starts > (rlim_t{256} << 10) ? starts - (rlim_t{256} << 10) : 0;
        const rlim_t step = std::max<rlim_t>(4096, (completes - below) / 256 / 4096 * 4096);
        for (rlim_t limit = below; limit < completes; limit += step) {
            reset();
            const auto before = names_in(out.parent_path());
            const run_result r = run(dir, {"in.var", c.outfile, "GAMES"}, limited(options, limit));
            const std::string what = c.what + " at "s + std::to_string(limit);
            EXPECT_EQ(names_in(out.parent_path()), before) << what;
            if (r.status == 0) {
                EXPECT_EQ(read_file(out), rewritten_input) << what;
                continue;
            }
            EXPECT_EQ(read_file(out), "precious") << what;
            EXPECT_NE(r.signal, SIGABRT) << what << ": " << r.err;
            if (limit >= starts) {
                EXPECT_EQ(r.status, 1) << what;
                EXPECT_EQ(r.err, "") << what;
            }
        }
        fs::permissions(dir / "closed", fs::perms(0755));
        RecordProperty(c.what + " from"s, std::to_string(starts));
        RecordProperty(c.what + " to"s, std::to_string(completes));
    }
}

// An append-only folder lets a name be added but never removed: the run
// there ends with the new file under the name and nothing beside it.
TEST_P(build_test, an_append_only_folder_keeps_no_copy_beside_the_output)
{
    fs::create_directory(dir / "kept");
    write_file(dir / "kept/old.var", std::string(1000, 'o'));
    if (!shell("chattr +a '" + at("kept") + "' 2>/dev/null")) {
        GTEST_SKIP()
            << "no append-only folder here (it needs the right to make one, and a file system that has them)";
    }
    at_end([this] { static_cast<void>(shell("chattr -a '" + at("kept") + "'")); });
    const run_options options = this_build();
    EXPECT_EQ(run(dir, {"in.var", "kept/old.var", "GAMES"}, options).status, 0);
    EXPECT_EQ(run(dir, {"in.var", "kept/new.var", "GAMES"}, options).status, 0);
    const std::vector<std::string> expected = {"new.var", "old.var"};
    EXPECT_EQ(names_in(dir / "kept"), expected);
    EXPECT_EQ(read_file(dir / "kept/old.var"), rewritten_input);
    EXPECT_EQ(read_file(dir / "kept/new.var"), rewritten_input);
    // A flush that fails there, or a signal, is a row of the fault table.
}

// Two files on two fresh file systems can have one inode number, one size
// and one time; they are still two files.
TEST_F(run_test, equal_inode_numbers_on_two_file_systems_are_two_files)
{
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    if (!mount_at("-t tmpfs zarvik-a", dir / "a")) {
        GTEST_SKIP() << "no file system could be mounted here";
    }
    const bool both = mount_at("-t tmpfs zarvik-b", dir / "b");
    if (both) {
        write_file(dir / "a/x.var", input);
        write_file(dir / "b/x.var", input);
        ASSERT_TRUE(shell("touch -d '2020-01-01 00:00:00' '" + at("a/x.var") + "' '" + at("b/x.var") + "'"));
        struct stat a {};
        struct stat b {};
        ASSERT_EQ(stat(at("a/x.var").c_str(), &a), 0);
        ASSERT_EQ(stat(at("b/x.var").c_str(), &b), 0);
        if (a.st_ino == b.st_ino) {
            const run_result r = run(dir, {"a/x.var", "b/x.var", "GAMES"});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(dir / "b/x.var"), rewritten_input);
            EXPECT_EQ(read_file(dir / "a/x.var"), input);
        }
    }
}

// Two runs writing one output in place at once, or copying over it, take
// turns: both end with 0, and the output holds one run's whole file.
TEST_F(run_test, two_runs_writing_in_place_take_turns)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    // Another user's file in a sticky folder needs a run by another user.
    const bool as_root = someone_is_nobody();
    const run_options nobody = as_someone();
    const std::string one = old_header + std::string(8 << 20, '1');
    const std::string two = old_header + std::string(8 << 20, '2');
    write_file(dir / "one.var", one);
    write_file(dir / "two.var", two);
    fs::create_directory(dir / "closed");
    fs::create_directory(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms::all | fs::perms::sticky_bit);
    const auto rewritten = [](const std::string& from) {
        return lead_in + "F\0\0\0\0\0\0\0"s + from.substr(18);
    };
    for (const char* outfile : {"closed/out.var", "sticky/out.var"}) {
        if (outfile[0] == 's' && !as_root) {
            continue;
        }
        write_file(dir / outfile, "old");
        fs::permissions(dir / outfile, fs::perms(0666));
        if (outfile[0] == 'c' && as_root) {
            ASSERT_TRUE(give_to(dir / outfile, 65534, 65534));
        }
        if (outfile[0] == 'c') {
            close_folder(dir / "closed");
            at_end([this] { fs::permissions(dir / "closed", fs::perms(0755)); });
        }
        for (int round = 0; round < 8; ++round) {
            const pid_t first = start(dir, {"one.var", outfile, "F"}, nobody);
            const pid_t second = start(dir, {"two.var", outfile, "F"}, nobody);
            int first_status = 0;
            int second_status = 0;
            ASSERT_EQ(waitpid(first, &first_status, 0), first);
            ASSERT_EQ(waitpid(second, &second_status, 0), second);
            if (WIFEXITED(first_status) && WEXITSTATUS(first_status) == 127) {
                GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
            }
            EXPECT_EQ(first_status, 0) << outfile;
            EXPECT_EQ(second_status, 0) << outfile;
            const std::string out = read_file(dir / outfile);
            EXPECT_TRUE(out == rewritten(one) || out == rewritten(two)) << outfile << " round " << round;
        }
        EXPECT_EQ(names_in(dir / fs::path(outfile).parent_path()), std::vector<std::string>{"out.var"});
    }
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
}

// Another program holds a shared lock on the old output (a user who may
// only read it, `flock -s`): a run that must write in place or copy over
// waits for it only a while, then fails with status 1 and the old output
// as it was, instead of waiting without end and without a word.
TEST_F(run_test, a_lock_held_by_another_program_is_waited_for_only_a_while)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    const bool as_root = someone_is_nobody();
    const run_options someone = as_someone();
    fs::create_directory(dir / "closed");
    // A lock of each kind that programs take, on the bytes they use: each
    // counts.
    const auto record_lock = [](int command, short type, off_t start = 0) {
        return [command, type, start](int fd) {
            struct flock used {};
            used.l_type = type;
            used.l_whence = SEEK_SET;
            used.l_start = start;
            used.l_len = 4096;
            return fcntl(fd, command, &used) == 0;
        };
    };
    const struct {
        const char* what;
        std::function<bool(int)> lock;
    } locks[] = {
        {"flock", [](int fd) { return flock(fd, LOCK_SH) == 0; }},
        {"lockf", [](int fd) { return lockf(fd, F_TLOCK, 4096) == 0; }},
        {"a reader's fcntl lock", record_lock(F_SETLK, F_RDLCK)},
        {"an open file description's lock", record_lock(F_OFD_SETLK, F_WRLCK)},
        {"a lock on bytes past the first ones", record_lock(F_SETLK, F_WRLCK, 4096)},
    };
    for (const auto& l : locks) {
        for (const char* outfile : {"closed/out.var", "theirs.var"}) {
            if (outfile[0] == 't' && !as_root) {
                continue; // another user's file, that the new one cannot take the place of
            }
            const std::string what = l.what + " on "s + outfile;
            const fs::path out = dir / outfile;
            write_file(out, "precious");
            fs::permissions(out, fs::perms(0666));
            if (as_root) {
                ASSERT_TRUE(give_to(out, outfile[0] == 't' ? 4242 : 65534, 65534));
            }
            const int held = open(out.c_str(), O_RDWR);
            ASSERT_GE(held, 0);
            ASSERT_TRUE(l.lock(held)) << what;
            // A reader's lock on the byte where a run of the tool marks that
            // it holds the file is not that mark.
            struct flock mark {};
            mark.l_type = F_RDLCK;
            mark.l_whence = SEEK_SET;
            mark.l_start = std::numeric_limits<off_t>::max() - 1;
            mark.l_len = 1;
            ASSERT_EQ(fcntl(held, F_OFD_SETLK, &mark), 0);
            close_folder(dir / "closed");
            const auto started = std::chrono::steady_clock::now();
            const run_result r = run(dir, {"in.var", outfile, "GAMES"}, someone);
            const auto waited = std::chrono::steady_clock::now() - started;
            fs::permissions(dir / "closed", fs::perms(0755));
            close(held);
            if (r.status == 127) {
                GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
            }
            EXPECT_EQ(r.status, 1) << what;
            EXPECT_EQ(r.err, "") << what;
            EXPECT_EQ(read_file(out), "precious") << what;
            RecordProperty(
                what + " waited ms",
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        }
    }
}

// A signal that the caller holds and that is already waiting can end
// nothing during the run, so it does not stop the name being given.
TEST_P(build_test, a_signal_the_caller_holds_does_not_stop_the_run)
{
    run_options held = this_build();
    held.sigusr1_held_and_pending = true;
    write_file(dir / "out.var", "precious");
    const run_result r = run(dir, {"in.var", "out.var", "GAMES"}, held);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "out.var"), rewritten_input);
}

// Runs ended by a signal: each ending signal, the uncatchable SIGKILL among
// them, leaves the output's name as it was and no temporary file behind,
// and the run ends by that signal. Both ways of making the new file are
// tried: the unnamed file of Linux and the named temporary used elsewhere.
class interruption_test : public run_test {
  protected:
    void SetUp() override
    {
        run_test::SetUp();
        // Sparse, so that it costs no disk, and large enough that the signal
        // finds the run at work.
        const int fd = open((dir / "big.var").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, old_header.data(), old_header.size()), static_cast<ssize_t>(old_header.size()));
        ASSERT_EQ(ftruncate(fd, big_size), 0);
        ASSERT_EQ(close(fd), 0);
        if (!fs::exists("/proc/self/fd")) {
            GTEST_SKIP() << "no /proc here to see the run at work";
        }
    }

    // Until the run has written a megabyte of its new file.
    static bool wait_until_writing(pid_t pid)
    {
        const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
        for (int tries = 0; tries < 20000; ++tries) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(fds, ec)) {
                const std::string target = fs::read_symlink(entry.path(), ec).string();
                struct stat st {};
                if ((target.find(".zarvik-") != std::string::npos ||
                     target.find("(deleted)") != std::string::npos) &&
                    stat(entry.path().c_str(), &st) == 0 && st.st_size >= (1 << 20)) {
                    return true;
                }
            }
            usleep(100);
        }
        return false;
    }

    static constexpr off_t big_size = off_t{64} << 20;
};
using interruption_build_test = in_each_build<interruption_test>;

TEST_P(interruption_build_test, each_ending_signal_leaves_the_name_as_it_was)
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGXCPU, SIGPIPE, SIGKILL};
    for (const int signal_number : signals) {
        for (const char* outfile : {"new.var", "old.var"}) {
            std::vector<std::string> before;
            run_result r{};
            // A run that is done before the signal reaches it (where the
            // watch on it is slow, as under fakeroot) is no interruption to
            // look at: the round is run again.
            for (int round = 0; round < 10 && (round == 0 || (r.signal == 0 && r.status == 0)); ++round) {
                write_file(dir / "old.var", "precious");
                fs::remove(dir / "new.var");
                before = names_in(dir);
                const pid_t pid = start(dir, {"big.var", outfile, "GAMES"}, this_build());
                ASSERT_TRUE(wait_until_writing(pid));
                ASSERT_EQ(kill(pid, signal_number), 0);
                r = finish(dir, pid);
            }
            const std::string what = strsignal(signal_number) + " "s + outfile;
            EXPECT_EQ(r.signal, signal_number) << what;
            EXPECT_EQ(read_file(dir / "old.var"), "precious") << what;
            // Only SIGKILL cannot remove a named temporary.
            if (signal_number != SIGKILL || program() == ZARVIK_EXE) {
                EXPECT_EQ(names_in(dir), before) << what;
            }
        }
    }
}

TEST_P(interruption_build_test, a_signal_raised_by_the_run_itself_leaves_the_name_as_it_was)
{
    write_file(dir / "old.var", "precious");
    const auto before = names_in(dir);
    run_options options = this_build();
    options.alarm_after_us = 20000;
    const run_result r = run(dir, {"big.var", "old.var", "GAMES"}, options);
    EXPECT_EQ(r.signal, SIGALRM);
    EXPECT_EQ(read_file(dir / "old.var"), "precious");
    EXPECT_EQ(names_in(dir), before);
}

// Killed at random moments, the name holds the old bytes or the whole new
// file, never anything between; beside it, at most the whole new file under
// its temporary name, where the kill came between that name and the rename.
TEST_F(interruption_test, a_kill_at_any_moment_leaves_the_old_or_the_new_file)
{
    const auto whole_run_started = std::chrono::steady_clock::now();
    ASSERT_EQ(run(dir, {"big.var", "timed.var", "GAMES"}).status, 0);
    const auto whole_run = std::chrono::steady_clock::now() - whole_run_started;
    fs::remove(dir / "timed.var");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
    int old_kept = 0;
    int new_whole = 0;
    int left_named = 0;
    for (int round = 0; round < 12; ++round) {
        write_file(dir / "out.var", "precious");
        const pid_t pid = start(dir, {"big.var", "out.var", "GAMES"});
        usleep(static_cast<useconds_t>(moment(random)));
        static_cast<void>(kill(pid, SIGKILL));
        static_cast<void>(finish(dir, pid));
        const auto size = fs::file_size(dir / "out.var");
        if (size == 8) {
            EXPECT_EQ(read_file(dir / "out.var"), "precious");
            ++old_kept;
        } else {
            ASSERT_EQ(size, static_cast<std::uintmax_t>(big_size));
            std::ifstream out(dir / "out.var", std::ios::binary);
            std::string head(18, '\0');
            out.read(head.data(), 18);
            EXPECT_EQ(head, lead_in + "GAMES\0\0\0"s);
            ++new_whole;
        }
        // The one thing SIGKILL may leave: the complete new file under its
        // temporary name, killed between that name's link and the rename.
        for (const std::string& name : names_in(dir)) {
            if (name.starts_with(".zarvik-")) {
                EXPECT_EQ(fs::file_size(dir / name), static_cast<std::uintmax_t>(big_size)) << name;
                fs::remove(dir / name);
                ++left_named;
            }
        }
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{"big.var", "in.var", "out.var"}));
    }
    RecordProperty("complete_files_left_under_a_temporary_name", left_named);
    RecordProperty("old_kept", old_kept);
    RecordProperty("new_whole", new_whole);
}

// Both ways of making the new file, the named one with its handlers caught.
TEST_P(interruption_build_test, a_signal_that_the_caller_ignores_stays_ignored)
{
    run_options sigint_ignored = this_build();
    sigint_ignored.sigint_ignored = true;
    const pid_t pid = start(dir, {"big.var", "out.var", "GAMES"}, sigint_ignored);
    ASSERT_TRUE(wait_until_writing(pid));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const run_result r = finish(dir, pid);
    EXPECT_EQ(r.status, 0) << "SIGINT stopped the run";
    EXPECT_EQ(fs::file_size(dir / "out.var"), static_cast<std::uintmax_t>(big_size));
    fs::remove(dir / "out.var");
}

// The name is free when the run starts, and something appears under it
// while the run writes. The new file never replaces it: the run looks at
// the name again, and follows a link as the kernel follows it for `>`,
// replaces another file, and refuses a hard link to the input, which it
// keeps.
TEST_P(interruption_build_test, a_name_planted_while_the_run_writes_is_looked_at_again)
{
    struct {
        const char* what;
        std::function<void()> plant;
        int status;
        fs::path written; // what holds the new bytes afterwards, or nothing
    } const cases[] = {
        // Followed as a shell's `>` follows it, by the kernel, with its rules.
        {"a link to another file", [&] { fs::create_symlink("victim", dir / "out.var"); }, 0, "victim"},
        {"a hard link to the input", [&] { fs::create_hard_link(dir / "big.var", dir / "out.var"); }, 2, ""},
        {"a file of another program's", [&] { write_file(dir / "out.var", "theirs"); }, 0, "out.var"},
    };
    for (const auto& c : cases) {
        write_file(dir / "victim", "precious");
        const pid_t pid = start(dir, {"big.var", "out.var", "GAMES"}, this_build());
        ASSERT_TRUE(wait_until_writing(pid));
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        c.plant();
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        const run_result r = finish(dir, pid);
        const std::string what = c.what;
        EXPECT_EQ(r.status, c.status) << what;
        for (const std::string& name : names_in(dir)) {
            EXPECT_EQ(name.find(".zarvik-"), std::string::npos) << what << ": a temporary is left";
        }
        if (c.written.empty()) {
            EXPECT_EQ(read_file(dir / "victim"), "precious") << what;
            EXPECT_TRUE(fs::equivalent(dir / "out.var", dir / "big.var")) << what;
            EXPECT_EQ(read_file(dir / "big.var").substr(0, 18), old_header.substr(0, 18)) << what;
        } else {
            EXPECT_EQ(fs::file_size(dir / c.written), static_cast<std::uintmax_t>(big_size)) << what;
            EXPECT_EQ(read_file(dir / c.written).substr(0, 18), lead_in + "GAMES\0\0\0"s) << what;
        }
        fs::remove(dir / "out.var");
        fs::remove(dir / "victim");
    }
}

// Written in place (a folder where nobody may make a file), a run ended by
// a signal leaves the output empty, never a part of the new file.
TEST_F(interruption_test, a_signal_while_writing_in_place_empties_the_output)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    const run_options nobody = as_someone();
    fs::permissions(dir / "big.var", fs::perms(0644));
    fs::create_directory(dir / "closed");
    write_file(dir / "closed/out.var", "precious");
    if (nobody.as_nobody) {
        ASSERT_TRUE(give_to(dir / "closed/out.var", 65534, 65534));
    }
    close_folder(dir / "closed");
    at_end([this] { fs::permissions(dir / "closed", fs::perms(0755)); });
    run_result r{};
    // A run that is done before the signal reaches it (where the watch on
    // it is slow, as under fakeroot) is no interruption to look at: the
    // round is run again.
    for (int round = 0; round < 10 && (round == 0 || (r.signal == 0 && r.status == 0)); ++round) {
        write_file(dir / "closed/out.var", "precious");
        const pid_t pid = start(dir, {"big.var", "closed/out.var", "GAMES"}, nobody);
        for (int tries = 0; tries < 20000 && fs::file_size(dir / "closed/out.var") < (1 << 20); ++tries) {
            usleep(100);
        }
        ASSERT_EQ(kill(pid, SIGTERM), 0);
        r = finish(dir, pid);
    }
    if (r.status == 127) {
        GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
    }
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(fs::file_size(dir / "closed/out.var"), 0U);
    EXPECT_EQ(names_in(dir / "closed"), std::vector<std::string>{"out.var"});
}

// The output's name made a hard link to the input while the input is being
// measured, after every check of the names: the open files tell.
TEST_F(interruption_test, a_link_made_while_the_input_is_measured_is_refused)
{
    // On one CPU the run may be done before the test gets to make the link;
    // a run that took the name first is no refusal to look for, so the
    // round is run again.
    for (int round = 0; round < 20; ++round) {
        const pid_t pid = start(dir, {"big.var", "out.var", "GAMES"});
        // The input is open, as descriptor 3, once the names have been checked.
        const fs::path input_descriptor = "/proc/" + std::to_string(pid) + "/fd/3";
        std::error_code ignored;
        for (int tries = 0;
             tries < 60000 && fs::read_symlink(input_descriptor, ignored) != fs::canonical(dir / "big.var");
             ++tries) {
            usleep(100);
        }
        std::error_code linked;
        fs::create_hard_link(dir / "big.var", dir / "out.var", linked);
        const run_result r = finish(dir, pid);
        EXPECT_EQ(fs::file_size(dir / "big.var"), static_cast<std::uintmax_t>(big_size));
        if (linked) {
            // The run gave the name before the link could be made.
            EXPECT_EQ(r.status, 0) << linked.message();
            EXPECT_FALSE(fs::equivalent(dir / "out.var", dir / "big.var"));
            fs::remove(dir / "out.var");
            continue;
        }
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, same_name + usage);
        EXPECT_TRUE(fs::equivalent(dir / "out.var", dir / "big.var"));
        return;
    }
    GTEST_SKIP() << "each run was done before the link could be made";
}

INSTANTIATE_TEST_SUITE_P(builds, build_test, testing::ValuesIn(both_builds), build_name);
INSTANTIATE_TEST_SUITE_P(builds, interruption_build_test, testing::ValuesIn(both_builds), build_name);

} // namespace

namespace {

// Another user flips the name of an output that does not exist yet, in a
// sticky folder that anyone may write, between nothing and a link to a
// file only root may write (or to a name in a folder only root may
// write), while root runs the tool onto that name again and again. The
// kernel refuses to follow such a link for root, and so must every step of
// the run: the target is never written and never made, whatever the run's
// status. Uses the machine's own setting, which it changes only where CI
// asks for it.
TEST_F(run_test, a_raced_link_in_a_sticky_folder_never_reaches_a_file_nobody_named)
{
    // Kept apart from a test that CI lets set the machine's protections.
    static_cast<void>(keep_protections_as_found());
    const auto protected_links = [] {
        try {
            return read_file("/proc/sys/fs/protected_symlinks") == "1\n";
        } catch (const std::exception&) {
            return false;
        }
    };
    // Used as found, and set only where CI asks for it.
    if (std::string why_not; !protected_links() && !protections_at("1", why_not)) {
        GTEST_SKIP() << "fs.protected_symlinks is not 1 here: " << why_not;
    }
    if (!someone_is_nobody()) {
        GTEST_SKIP() << "the race is against root, by another user, and " << no_other_users;
    }
    static_cast<void>(as_nobody(dir));
    fs::create_directory(dir / "sticky");
    fs::permissions(dir / "sticky", fs::perms(01777));
    fs::create_directory(dir / "secret");
    fs::permissions(dir / "secret", fs::perms(0700));
    write_file(dir / "secret/victim", "precious");
    fs::permissions(dir / "secret/victim", fs::perms(0600));
    std::cout.flush();
    static_cast<void>(std::fflush(nullptr));
    const pid_t racer = fork();
    if (racer == 0) {
        if (!become(65534, 65534) || chdir((dir / "sticky").c_str()) != 0) {
            _exit(127);
        }
        const std::string victim = (dir / "secret/victim").string();
        const std::string missing = (dir / "secret/planted.var").string();
        for (unsigned round = 0;; ++round) {
            if (symlink(round % 2 == 0 ? victim.c_str() : missing.c_str(), "out.var") == 0) {
                static_cast<void>(unlink("out.var"));
            }
        }
    }
    ASSERT_GT(racer, 0);
    at_end([racer] {
        static_cast<void>(kill(racer, SIGKILL));
        static_cast<void>(waitpid(racer, nullptr, 0));
    });
    int statuses[3] = {0, 0, 0};
    for (int run_number = 0; run_number < 400; ++run_number) {
        const run_result r = run(dir, {"in.var", "sticky/out.var", "GAMES"});
        if (!protected_links()) {
            GTEST_SKIP() << "fs.protected_symlinks was changed while the test ran";
        }
        ASSERT_TRUE(r.status == 0 || r.status == 1) << r.status;
        ++statuses[r.status];
        ASSERT_EQ(read_file(dir / "secret/victim"), "precious") << "run " << run_number;
        ASSERT_FALSE(fs::exists(fs::symlink_status(dir / "secret/planted.var"))) << "run " << run_number;
        // Root's own file there ends the race: the other user may not remove it.
        struct stat st {};
        if (lstat((dir / "sticky/out.var").c_str(), &st) == 0 && st.st_uid == 0) {
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_file(dir / "sticky/out.var"), rewritten_input);
            fs::remove(dir / "sticky/out.var");
        }
        int racer_status = 0;
        if (waitpid(racer, &racer_status, WNOHANG) == racer) {
            GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
        }
    }
    RecordProperty("runs with status 0", statuses[0]);
    RecordProperty("runs with status 1", statuses[1]);
}

} // namespace

namespace {

// Two runs that cross, each writing in place the file that the other reads
// (a folder where neither may make a file): the input is read under a
// reader's lock, so neither ever writes into what the other is reading. At
// least one fails unless one ran before the other, and each file is its old
// bytes, a whole rewrite (of the other file, or of what the other run wrote
// where one ran first), or, for a run that failed part way, nothing; never a
// mix, and never a status 0 that goes with anything but a whole rewrite.
TEST_F(run_test, two_runs_that_cross_in_place_never_mix)
{
    if (const auto why = no_one_bound_by_write_bits()) {
        GTEST_SKIP() << *why;
    }
    const bool as_root = someone_is_nobody();
    const run_options someone = as_someone();
    const std::string a = old_header + std::string(8 << 20, 'a');
    const std::string b = old_header + std::string(8 << 20, 'b');
    const auto rewritten = [](const std::string& from) {
        return lead_in + "F\0\0\0\0\0\0\0"s + from.substr(18);
    };
    fs::create_directory(dir / "closed");
    at_end([this] { fs::permissions(dir / "closed", fs::perms(0755)); });
    for (int round = 0; round < 6; ++round) {
        fs::permissions(dir / "closed", fs::perms(0755));
        write_file(dir / "closed/a.var", a);
        write_file(dir / "closed/b.var", b);
        for (const char* name : {"closed/a.var", "closed/b.var"}) {
            fs::permissions(dir / name, fs::perms(0666));
            if (as_root) {
                ASSERT_TRUE(give_to(dir / name, 65534, 65534));
            }
        }
        close_folder(dir / "closed");
        const pid_t one = start(dir, {"closed/a.var", "closed/b.var", "F"}, someone);
        const pid_t two = start(dir, {"closed/b.var", "closed/a.var", "F"}, someone);
        int one_status = 0;
        int two_status = 0;
        ASSERT_EQ(waitpid(one, &one_status, 0), one);
        ASSERT_EQ(waitpid(two, &two_status, 0), two);
        if (WIFEXITED(one_status) && WEXITSTATUS(one_status) == 127) {
            GTEST_SKIP() << "nobody cannot enter " << dir.parent_path();
        }
        // One run may also end before the other starts, which then reads
        // the first one's whole output.
        const std::string whole[] = {rewritten(a), rewritten(b)};
        const auto is_whole = [&](const std::string& now) { return now == whole[0] || now == whole[1]; };
        const std::string now_a = read_file(dir / "closed/a.var");
        const std::string now_b = read_file(dir / "closed/b.var");
        EXPECT_TRUE(now_a == a || now_a.empty() || is_whole(now_a)) << "round " << round << ": a mix";
        EXPECT_TRUE(now_b == b || now_b.empty() || is_whole(now_b)) << "round " << round << ": a mix";
        EXPECT_TRUE(one_status != 0 || is_whole(now_b)) << "round " << round;
        EXPECT_TRUE(two_status != 0 || is_whole(now_a)) << "round " << round;
    }
}

} // namespace
