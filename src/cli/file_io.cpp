/*
 * Overwrites an old file by landing one byte before the rest, and draws distinct numbers from
 * caller-held state.
 */
#include "cli/file_io.hpp"

#include "cli/platform/cleanup.hpp"

namespace cli::platform {

bool write_over(file to, const char* from, std::size_t size, const proof& before)
{
    // With no first byte to write, size - 1 below would wrap.
    if (size == 0) {
        return true;
    }
    {
        const ending_held held;
        if (!before.holds(before.context, to) || !write_all(to, from, 1)) {
            return false;
        }
        arm_emptying(to);
    }
    return write_all(to, from + 1, size - 1);
}

std::uint64_t next_distinct(std::uint64_t& state)
{
    // The odd step and invertible mixing repeat no result within 2^64 calls.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15U);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
    return z ^ (z >> 31U);
}

} // namespace cli::platform
