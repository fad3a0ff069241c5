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

bool one_file(const std::string& a, const std::string& b)
{
    const auto first = cli::platform::identity_of(a.c_str());
    const auto second = cli::platform::identity_of(b.c_str());
    return first && second && *first == *second;
}

// Equal inode numbers on two volumes are two files, as a copy onto a fresh
// file system shows; only where an overlay is involved does a file that
// agrees in size and time count as the same.
TEST(file_identity, is_one_file_only_on_the_same_volume_or_by_an_overlay_guess)
{
    using cli::platform::file_identity;
    const file_identity file{.volume = 1, .number = {42, 0}, .size = 100, .modified = 7};
    const auto with = [&](auto change) {
        file_identity other = file;
        change(other);
        return other;
    };
    struct {
        const char* what;
        file_identity other;
        bool one;
    } const cases[] = {
        {"itself", file, true},
        {"another inode", with([](auto& o) { o.number[0] = 43; }), false},
        {"the same inode on another volume", with([](auto& o) { o.volume = 2; }), false},
        {"an overlay's view of it", with([](auto& o) { o.volume = 2, o.number[0] = 9, o.alias = true; }),
         true},
        {"an overlay's file of another size", with([](auto& o) { o.volume = 2, o.alias = true, o.size = 1; }),
         false},
        {"an overlay's file of another time",
         with([](auto& o) { o.volume = 2, o.alias = true, o.modified = 8; }), false},
        {"another file on the overlay itself", with([](auto& o) { o.number[0] = 9, o.alias = true; }), false},
        // A FUSE daemon's size, time and inode number prove nothing.
        {"a FUSE file of another size, time and inode",
         with([](auto& o) { o.volume = 2, o.number[0] = 9, o.fuse = true, o.size = 1, o.modified = 8; }),
         true},
        // A daemon may give one file a number for each of its names.
        {"another number on the FUSE volume itself", with([](auto& o) { o.number[0] = 9, o.fuse = true; }),
         true},
        {"a pipe, beside a FUSE file", with([](auto& o) { o.volume = 2, o.fuse = true, o.stream = true; }),
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file == c.other, c.one) << c.what;
        EXPECT_EQ(c.other == file, c.one) << c.what;
    }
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
        EXPECT_TRUE(one_file(in, other)) << other;
        EXPECT_TRUE(one_file(other, in)) << other;
    }
}

TEST_F(same_file_test, tells_different_files_apart)
{
    test_support::write_file(dir / "copy.var", "input");
    EXPECT_FALSE(one_file(at("in.var"), at("copy.var")));
    EXPECT_FALSE(one_file(at("in.var"), at("new.var")));
    EXPECT_FALSE(one_file(at("missing.var"), at("new.var")));
}

// Not only regular files: a FIFO or a device under two names is one file,
// and two nodes of one device are one device.
TEST_F(same_file_test, knows_fifos_and_devices_by_identity)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(at("other-fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(at("fifo"), dir / "to-fifo");
    EXPECT_TRUE(one_file(at("fifo"), at("to-fifo")));
    EXPECT_FALSE(one_file(at("fifo"), at("other-fifo")));

    EXPECT_TRUE(one_file("/dev/null", "/dev/./null"));
    EXPECT_FALSE(one_file("/dev/null", "/dev/zero"));
    if (test_support::make_node_like("/dev/null", at("null"))) {
        EXPECT_TRUE(one_file("/dev/null", at("null")));
    }
}

} // namespace
