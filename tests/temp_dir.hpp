// A private folder for one test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#ifdef __linux__
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace test_support {

inline std::filesystem::path make_temp_dir()
{
    const auto base = std::filesystem::temp_directory_path();
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto dir = base / ("zarvik-test-" + std::to_string(seed()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec)) {
            return dir;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

// Whether `path` is a symbolic link, told by its text: under fakeroot a
// file's status may be another's, as fakeroot keeps the modes it was told
// by inode number, and a file that the tool removed gives its number to the
// next. A link's text is never faked.
inline bool is_link(const std::filesystem::path& path)
{
    char text[1];
    return ::readlink(path.c_str(), text, sizeof text) >= 0;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A second node of the device that `device` names, at `path`, where the
// test may make one: the device's own number, so that it needs no
// knowledge of any system's numbering. Made by the kernel itself, past a
// preloaded library that would make a plain file and call it a device
// (fakeroot).
inline bool make_node_like(const char* device, const std::filesystem::path& path)
{
    struct stat st {};
#ifdef __linux__
    return stat(device, &st) == 0 &&
           syscall(SYS_mknodat, AT_FDCWD, path.c_str(), S_IFCHR | 0666, st.st_rdev) == 0;
#else
    return stat(device, &st) == 0 && mknod(path.c_str(), S_IFCHR | 0666, st.st_rdev) == 0;
#endif
}

class temp_dir_test : public testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    [[nodiscard]] std::string at(const std::string& name) const { return (dir / name).string(); }

    std::filesystem::path dir;
};

} // namespace test_support
