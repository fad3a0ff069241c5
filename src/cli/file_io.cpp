/*
 * Copies one open file into another block by block, and draws numbers from a seeded sequence; the
 * caller owns the files, the block and the state.
 */
#include "cli/file_io.hpp"

namespace cli::platform {

bool copy_whole(file from, file to, char* block, std::size_t size)
{
    if (!seek_to(from, 0)) {
        return false;
    }
    for (;;) {
        const std::ptrdiff_t got = read_some(from, block, size);
        if (got <= 0) {
            return got == 0;
        }
        if (!write_all(to, block, static_cast<std::size_t>(got))) {
            return false;
        }
    }
}

std::uint64_t next_distinct(std::uint64_t& state)
{
    // The added constant is odd, so the state takes all 2^64 values before one repeats.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15U);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31U);
}

} // namespace cli::platform
