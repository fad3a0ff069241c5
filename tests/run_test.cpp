// The built binary, run end to end in a private folder.

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_support::read_file;
using test_support::write_file;

const std::string usage = "\n Zarvik Tool\n\n"
                          " Takes a calculator variable on the PC\n"
                          " and changes the folder it will download\n"
                          " into on the calculator.\n\n"
                          " USAGE:\n"
                          " zarvik infile outfile foldername [description]\n"
                          " infile = Input filename\n"
                          " outfile = Output filename\n"
                          " foldername = Desired calculator folder name\n"
                          " description = Description string, up to 40 characters.\n ";
const std::string same_name = "Error: Input and output filenames must be different.\n";

struct run_options {
    std::optional<rlim_t> file_size_limit; // SIGXFSZ left at its default action
    bool as_nobody = false;                // needs the tool where that user can reach it
    bool stdout_closed = false;            // so the input gets descriptor 1
    bool sigint_ignored = false;
    std::string program = ZARVIK_EXE;
};

// Starts the tool in `dir` with no standard input, both outputs captured and
// no descriptor above 2 open, so that the input's descriptor is known: 3, or
// 1 with standard output closed.
pid_t start(const fs::path& dir, const std::vector<std::string>& args, const run_options& options = {})
{
    const fs::path out_path = dir / ".stdout";
    const fs::path err_path = dir / ".stderr";
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    std::string program = options.program;
    argv.push_back(program.data());
    for (auto& arg : copies) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    const int null = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.c_str()) != 0) {
        _exit(127);
    }
    for (int fd = 3; fd < 1024; ++fd) {
        static_cast<void>(close(fd));
    }
    if (options.stdout_closed) {
        static_cast<void>(close(1));
    }
    if (options.file_size_limit) {
        const rlimit limit{*options.file_size_limit, *options.file_size_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(127);
        }
    }
    if (options.sigint_ignored && signal(SIGINT, SIG_IGN) == SIG_ERR) {
        _exit(127);
    }
    if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
        _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
}

struct run_result {
    int status = -1; // the exit status, or -1 when the tool did not exit
    int signal = 0;  // the signal that ended it, if one did
    std::string out;
    std::string err;
};

run_result finish(const fs::path& dir, pid_t pid)
{
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    result.out = read_file(dir / ".stdout");
    result.err = read_file(dir / ".stderr");
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return result;
}

run_result run(const fs::path& dir, const std::vector<std::string>& args, const run_options& options = {})
{
    return finish(dir, start(dir, args, options));
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// 58 header bytes and a tail, with every byte a text mode would change.
const std::string lead_in = "LEAD-IN\r\n\x1a"s;
const std::string old_header =
    lead_in + "oldfoldr" + "Old description\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0"s;
const std::string tail = "\0\r\n\n\r\x1a\xff tail"s;
const std::string input = old_header + tail;

class run_test : public test_support::temp_dir_test {
  protected:
    void SetUp() override
    {
        temp_dir_test::SetUp();
        ASSERT_EQ(old_header.size(), 58U);
        write_file(dir / "in.var", input);
    }
};

// Refused command lines: the texts exactly, status 2, and nothing created
// or changed.
struct refusal_case {
    const char* name;
    std::vector<std::string> args;
    std::string expected_out;

    friend void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }
};

class refusal_test : public run_test, public testing::WithParamInterface<refusal_case> {};

TEST_P(refusal_test, prints_the_texts_and_touches_nothing)
{
    fs::create_directory(dir / "sub");
    fs::create_hard_link(dir / "in.var", dir / "hard.var");
    fs::create_symlink("in.var", dir / "link.var");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", dir / "fifo-link");
    // A second node of the null device where the test may make one.
    if (mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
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
    command_line, refusal_test,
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
    // Run as root, the tool reads anything, so it runs as nobody, from a
    // copy that nobody can reach wherever the build folder lives.
    fs::permissions(dir, fs::perms::all);
    const fs::path program = dir / "zarvik-copy";
    fs::copy_file(ZARVIK_EXE, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec |
                                 fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir / "in.var", fs::perms::none);
    run_options as_nobody;
    as_nobody.as_nobody = true;
    as_nobody.program = program;
    const run_result r = run(dir, {"in.var", "out.var", "GAMES"}, as_nobody);
    fs::permissions(dir / "in.var", fs::perms::owner_read | fs::perms::owner_write);
    if (r.status == 127 && geteuid() == 0) {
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
    const std::string pipe_output = dir / "through-a-pipe";
    const std::string command = "'" ZARVIK_EXE "' in.var /dev/stdout GAMES | cat > '" + pipe_output + "'";
    const run_result null_run = run(dir, {"in.var", "/dev/null", "GAMES"});
    EXPECT_EQ(null_run.status, 0);
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
    ASSERT_EQ(std::system(("cd '" + dir.string() + "' && " + command).c_str()), 0);
    EXPECT_EQ(read_file(pipe_output), lead_in + "GAMES\0\0\0"s + old_header.substr(18) + tail);
}

// The file grows while the tool writes it: wait until it holds `bytes`.
bool wait_for_growth(const fs::path& path, std::uintmax_t bytes)
{
    for (int tries = 0; tries < 6000; ++tries) {
        std::error_code ec;
        if (fs::file_size(path, ec) >= bytes && !ec) {
            return true;
        }
        usleep(10000);
    }
    return false;
}

class interruption_test : public run_test {
  protected:
    void SetUp() override
    {
        run_test::SetUp();
        // Sparse, so that it costs no disk, and large enough that no run
        // finishes before the signal reaches it.
        const int fd = open((dir / "big.var").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, old_header.data(), old_header.size()), static_cast<ssize_t>(old_header.size()));
        ASSERT_EQ(ftruncate(fd, big_size), 0);
        ASSERT_EQ(close(fd), 0);
    }

    void expect_big_unchanged()
    {
        EXPECT_EQ(fs::file_size(dir / "big.var"), static_cast<std::uintmax_t>(big_size));
        EXPECT_EQ(read_file_head(dir / "big.var"), old_header);
    }

    static std::string read_file_head(const fs::path& path)
    {
        std::string head(old_header.size(), '\0');
        std::ifstream in(path, std::ios::binary);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        return head;
    }

    static constexpr off_t big_size = off_t{4} << 30;
};

// Each signal ends the run by that same signal and leaves no output: not a
// new one, not an existing one that was truncated, not a link's target.
TEST_F(interruption_test, removes_the_incomplete_output_and_dies_by_the_signal)
{
    struct {
        int signal;
        const char* outfile;
        const char* existing; // the file that the output name reaches, made beforehand
    } const cases[] = {
        {SIGINT, "new.var", nullptr}, {SIGTERM, "old.var", "old.var"}, {SIGHUP, "link.var", "target.var"}};
    fs::create_symlink("target.var", dir / "link.var");
    for (const auto& c : cases) {
        if (c.existing != nullptr) {
            write_file(dir / c.existing, "precious");
        }
        const pid_t pid = start(dir, {"big.var", c.outfile, "GAMES"});
        ASSERT_TRUE(wait_for_growth(dir / c.outfile, 1 << 20)) << c.outfile;
        ASSERT_EQ(kill(pid, c.signal), 0);
        const run_result r = finish(dir, pid);
        EXPECT_EQ(r.signal, c.signal) << c.outfile;
        EXPECT_FALSE(fs::exists(dir / c.outfile)) << c.outfile;
        if (c.existing != nullptr) {
            EXPECT_FALSE(fs::exists(dir / c.existing)) << c.outfile;
        }
        expect_big_unchanged();
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link.var"));
}

// The output's name made a hard link to the input while the input is being
// measured, after every check of the names: the open files tell.
TEST_F(interruption_test, a_link_made_while_the_input_is_measured_is_refused)
{
    const pid_t pid = start(dir, {"big.var", "out.var", "GAMES"});
    // The input is open, as descriptor 3, once the names have been checked.
    const fs::path input_descriptor = "/proc/" + std::to_string(pid) + "/fd/3";
    std::error_code ignored;
    for (int tries = 0;
         tries < 6000 && fs::read_symlink(input_descriptor, ignored) != fs::canonical(dir / "big.var");
         ++tries) {
        usleep(1000);
    }
    std::error_code linked;
    fs::create_hard_link(dir / "big.var", dir / "out.var", linked);
    const run_result r = finish(dir, pid);
    ASSERT_FALSE(linked) << "the link came too late: " << linked.message();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, same_name + usage);
    expect_big_unchanged();
    EXPECT_TRUE(fs::equivalent(dir / "out.var", dir / "big.var"));
}

TEST_F(interruption_test, a_signal_that_the_caller_ignores_stays_ignored)
{
    run_options sigint_ignored;
    sigint_ignored.sigint_ignored = true;
    const pid_t pid = start(dir, {"big.var", "out.var", "GAMES"}, sigint_ignored);
    ASSERT_TRUE(wait_for_growth(dir / "out.var", 1 << 20));
    ASSERT_EQ(kill(pid, SIGINT), 0);
    const auto size_then = fs::file_size(dir / "out.var");
    EXPECT_TRUE(wait_for_growth(dir / "out.var", size_then + (1 << 20))) << "SIGINT stopped the run";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(finish(dir, pid).signal, SIGTERM);
    EXPECT_FALSE(fs::exists(dir / "out.var"));
}

TEST_F(run_test, an_output_that_cannot_be_opened_is_a_silent_failure)
{
    const run_result r = run(dir, {"in.var", "no-such-folder/out.var", "GAMES"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

const std::string write_error = "Error: Could not write the output file.\n";

// Past a file-size limit, with SIGXFSZ at the default action that would
// kill the run: the tool sees a write error instead, and removes the file
// it truncated, also when a symbolic link led to it.
TEST_F(run_test, a_write_fault_removes_the_incomplete_output)
{
    write_file(dir / "big.var", old_header + std::string(200000, 't'));
    write_file(dir / "target.var", "precious");
    fs::create_symlink("target.var", dir / "link.var");
    for (const char* outfile : {"out.var", "link.var"}) {
        const run_result r = run(dir, {"big.var", outfile, "GAMES"}, {.file_size_limit = 4096});
        EXPECT_EQ(r.out, write_error) << outfile;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1) << outfile;
        EXPECT_FALSE(fs::exists(dir / outfile)) << outfile;
    }
    EXPECT_FALSE(fs::exists(dir / "target.var"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.var"));
}

// A device that takes no byte, like the system's full device: a private node
// of it where the test may make one, else the system's own. The fault shows
// at the final flush for a small input and part way for a large one, and a
// device is never removed.
TEST_F(run_test, a_device_that_refuses_writes_is_reported_and_kept)
{
    fs::path device = dir / "full";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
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
}

} // namespace
