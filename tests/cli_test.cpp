// The checks the front end makes before it opens anything.

#include "cli/platform.hpp"
#include "temp_dir.hpp"
#include "varfile/varfile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace {

using namespace std::string_literals;
using test_support::temp_dir_test;

TEST(field_value, cuts_or_pads_to_the_width)
{
    EXPECT_EQ(std::string(varfile::folder_value("FOLDERNAME12").data(), 8), "FOLDERNA");
    EXPECT_EQ(std::string(varfile::folder_value("abc").data(), 8), "abc\0\0\0\0\0"s);
    EXPECT_EQ(std::string(varfile::folder_value("").data(), 8), std::string(8, '\0'));
    // No character is checked, changed in case or trimmed.
    EXPECT_EQ(std::string(varfile::folder_value(" a/B\\*").data(), 8), " a/B\\*\0\0"s);
    EXPECT_EQ(std::string(varfile::description_value(std::string(41, 'x')).data(), 40), std::string(40, 'x'));
}

class same_file_test : public temp_dir_test {
  protected:
    void SetUp() override
    {
        temp_dir_test::SetUp();
        test_support::write_file(dir / "in.var", "input");
        std::filesystem::create_directory(dir / "sub");
    }
};

TEST_F(same_file_test, knows_one_file_under_another_spelling)
{
    const std::string in = at("in.var");
    std::filesystem::create_hard_link(in, dir / "hard.var");
    std::filesystem::create_symlink(in, dir / "to-in.var");

    const std::string others[] = {
        in,
        (dir / "." / "in.var").string(),
        (dir / "sub" / ".." / "in.var").string(),
        at("hard.var"),
        at("to-in.var"),
    };
    for (const auto& other : others) {
        EXPECT_TRUE(cli::platform::names_reach_one_file(in.c_str(), other.c_str())) << other;
        EXPECT_TRUE(cli::platform::names_reach_one_file(other.c_str(), in.c_str())) << other;
    }
}

TEST_F(same_file_test, tells_different_files_apart)
{
    test_support::write_file(dir / "copy.var", "input");
    EXPECT_FALSE(cli::platform::names_reach_one_file(at("in.var").c_str(), at("copy.var").c_str()));
    EXPECT_FALSE(cli::platform::names_reach_one_file(at("in.var").c_str(), at("new.var").c_str()));
    EXPECT_FALSE(cli::platform::names_reach_one_file(at("missing.var").c_str(), at("new.var").c_str()));
}

// Not only regular files: a FIFO or a device under two names is one file,
// and two nodes of one device are one device.
TEST_F(same_file_test, knows_fifos_and_devices_by_identity)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("other-fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(at("fifo"), dir / "to-fifo");
    EXPECT_TRUE(cli::platform::names_reach_one_file(at("fifo").c_str(), at("to-fifo").c_str()));
    EXPECT_FALSE(cli::platform::names_reach_one_file(at("fifo").c_str(), at("other-fifo").c_str()));

    EXPECT_TRUE(cli::platform::names_reach_one_file("/dev/null", "/dev/./null"));
    EXPECT_FALSE(cli::platform::names_reach_one_file("/dev/null", "/dev/zero"));
    if (test_support::make_node_like("/dev/null", at("null"))) {
        EXPECT_TRUE(cli::platform::names_reach_one_file("/dev/null", at("null").c_str()));
    }
}

} // namespace
