#include "varfile/varfile.hpp"

#include <algorithm>
#include <istream>
#include <ostream>
#include <streambuf>

namespace varfile {
namespace {

// The bytes move a block at a time through the stream buffers' public bulk
// calls, which every standard library carries out over its buffers, or
// past them for a large block. A buffer may report a read fault by
// throwing (a file buffer does) and a write fault by throwing or by taking
// fewer bytes than it was given; each is caught on its own side, so that a
// fault is never taken for the normal end of the input.
class block_copier {
  public:
    // Large enough for few system calls, fixed so that memory does not grow
    // with the input; never more than the input needs.
    static constexpr std::uint64_t block_size = std::uint64_t{128} * 1024;

    block_copier(std::streambuf& from, std::uint64_t size)
        : from_(from), block_size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, block_size)))
    {
    }

    // Bytes read into the block, fewer than asked only at the end of the
    // input; nothing after a fault.
    std::optional<std::size_t> read(char* into, std::size_t count)
    {
        try {
            return static_cast<std::size_t>(from_.sgetn(into, static_cast<std::streamsize>(count)));
        } catch (...) {
            return std::nullopt;
        }
    }

    static bool write(std::streambuf& to, const char* from, std::size_t count)
    {
        try {
            return to.sputn(from, static_cast<std::streamsize>(count)) == static_cast<std::streamsize>(count);
        } catch (...) {
            return false;
        }
    }

    // Counts the bytes from here to the end of the input.
    std::optional<std::uint64_t> count_to_end()
    {
        std::uint64_t count = 0;
        for (;;) {
            const auto got = read(block_, block_size_);
            if (!got) {
                return std::nullopt;
            }
            count += *got;
            // sgetn stops short only at the end, so no further read is needed
            // to learn it.
            if (*got < block_size_) {
                return count;
            }
        }
    }

    // Copies exactly `count` bytes, and proves that the input ends there:
    // another length than the measured one means that the input changed
    // between the two passes. The first block ends where a whole block
    // from the start of the file would, `position` being where the copy
    // starts, so that every later one lies on the file's own block bounds.
    outcome copy_exactly(std::uint64_t count, std::uint64_t position, std::streambuf& to)
    {
        while (count > 0) {
            const std::uint64_t room = block_size_ - position % block_size_;
            position = 0;
            const auto wanted = static_cast<std::size_t>(std::min(count, room));
            const auto got = read(block_, wanted);
            if (!got || *got != wanted) {
                return outcome::read_failed;
            }
            if (!write(to, block_, wanted)) {
                return outcome::write_failed;
            }
            count -= wanted;
        }
        char beyond = 0;
        const auto more = read(&beyond, 1);
        return more && *more == 0 ? outcome::done : outcome::read_failed;
    }

  private:
    std::streambuf& from_;
    std::size_t block_size_;
    // One block for both passes, in the program's own memory: a run asks
    // the system for none, and a small input touches only the pages it
    // fills. Aligned to a page, as the system copies to and from such
    // memory fastest. The passes never overlap.
    alignas(4096) static inline char block_[block_size];
};

// Below this size the fixed-length header would have no input bytes behind
// it, so such an input is refused before anything is written.
constexpr bool holds_header(std::uint64_t size)
{
    return size >= header_size;
}

// Hands what the output buffer holds on to the file, so that a fault there
// is seen now rather than lost in a destructor.
bool flush(std::streambuf& to)
{
    try {
        return to.pubsync() != -1;
    } catch (...) {
        return false;
    }
}

} // namespace

measurement measure(std::istream& in)
{
    std::streambuf* const from = in.rdbuf();
    if (from == nullptr) {
        return {outcome::read_failed, 0};
    }
    // The size is found only by reading the input through: that works the
    // same for every kind of file, and it proves that every byte can be read
    // before the output is touched.
    block_copier bytes(*from, block_copier::block_size);
    const std::optional<std::uint64_t> size = bytes.count_to_end();
    if (!size) {
        return {outcome::read_failed, 0};
    }
    if (from->pubseekpos(0, std::ios_base::in) != std::streampos(0)) {
        return {outcome::read_failed, *size};
    }
    if (!holds_header(*size)) {
        return {outcome::too_short, *size};
    }
    return {outcome::done, *size};
}

outcome rewrite(std::istream& in, std::uint64_t size, std::ostream& out, const folder_field& folder,
                const std::optional<description_field>& description)
{
    if (!holds_header(size)) {
        return outcome::too_short;
    }
    std::streambuf* const from = in.rdbuf();
    std::streambuf* const to = out.rdbuf();
    if (from == nullptr) {
        return outcome::read_failed;
    }
    if (to == nullptr) {
        return outcome::write_failed;
    }
    block_copier bytes(*from, size - header_size);

    // The input's bytes of a replaced field are still read, and dropped, so
    // that the read and write positions stay equal for the rest of the copy.
    std::array<char, header_size> header{};
    const auto got = bytes.read(header.data(), header.size());
    if (!got || *got != header.size()) {
        return outcome::read_failed;
    }
    std::copy(folder.begin(), folder.end(), header.begin() + folder_offset);
    if (description) {
        std::copy(description->begin(), description->end(), header.begin() + description_offset);
    }
    if (!block_copier::write(*to, header.data(), header.size())) {
        return outcome::write_failed;
    }
    const outcome tail = bytes.copy_exactly(size - header_size, header_size, *to);
    if (tail != outcome::done) {
        return tail;
    }
    return flush(*to) ? outcome::done : outcome::write_failed;
}

} // namespace varfile
