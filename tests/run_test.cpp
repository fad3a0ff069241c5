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
#include <filesystem>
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

struct run_result {
    int status = -1; // the exit status, or -1 when the tool did not exit
    std::string out;
    std::string err;
};

struct run_options {
    std::optional<rlim_t> file_size_limit; // with SIGXFSZ ignored, so a write fails instead
    bool as_nobody = false;
};

// Runs the tool in `dir` with no standard input, capturing both outputs.
run_result run(const fs::path& dir, const std::vector<std::string>& args, const run_options& options = {})
{
    const fs::path out_path = dir / ".stdout";
    const fs::path err_path = dir / ".stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        if (options.file_size_limit) {
            const rlimit limit{*options.file_size_limit, *options.file_size_limit};
            if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(127);
            }
        }
        if (options.as_nobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(127);
        }
        std::vector<char*> argv;
        std::string program = ZARVIK_EXE;
        argv.push_back(program.data());
        std::vector<std::string> copies = args;
        for (auto& arg : copies) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run_result result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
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
        refusal_case{"symbolic_link_as_input", {"link.var", "in.var", "F"}, same_name + usage}),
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
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "in.var", fs::perms::none);
    const run_result r =
        run(dir, {"in.var", "out.var", "GAMES"}, {.file_size_limit = std::nullopt, .as_nobody = true});
    fs::permissions(dir / "in.var", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out.var"));
    EXPECT_EQ(read_file(dir / "in.var"), input);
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

TEST_F(run_test, a_write_fault_removes_the_incomplete_output)
{
    write_file(dir / "big.var", old_header + std::string(200000, 't'));
    const run_result r = run(dir, {"big.var", "out.var", "GAMES"}, {.file_size_limit = 4096});
    EXPECT_EQ(r.out, write_error);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out.var"));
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
