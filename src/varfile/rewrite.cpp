#include "varfile/varfile.hpp"

#include <algorithm>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <streambuf>
#include <string>

namespace varfile {
namespace {

using traits = std::char_traits<char>;

// The header's bytes move through the stream buffers' own inline calls: the
// stream members would build a sentry per byte. A buffer may report a fault
// by throwing (a file buffer does on a failed read) or by returning
// end-of-file; both are caught here, on the side that failed, so that a
// fault is never taken for the normal end of the input.
class byte_copier {
  public:
    byte_copier(std::streambuf& from, std::streambuf& to) : from_(from), to_(to) {}

    bool copy(std::size_t count)
    {
        for (; count > 0; --count) {
            const traits::int_type byte = read();
            if (traits::eq_int_type(byte, traits::eof()) || !write(traits::to_char_type(byte))) {
                return false;
            }
        }
        return true;
    }

    // The tail goes by the library's own stream-to-stream copy, which works
    // over the buffers a run of bytes at a time, to the input's end. The
    // input is seekable, as measure() rewound it, so its position tells how
    // many bytes went across: another count than the measured one means the
    // input changed between the two passes.
    bool copy_rest(std::uint64_t size)
    {
        try {
            const auto end =
                std::copy(std::istreambuf_iterator<char>(&from_), std::istreambuf_iterator<char>(),
                          std::ostreambuf_iterator<char>(&to_));
            if (end.failed()) {
                fault_ = outcome::write_failed;
                return false;
            }
        } catch (...) {
            fault_ = outcome::read_failed;
            return false;
        }
        const auto position = from_.pubseekoff(0, std::ios::cur, std::ios::in);
        if (position == std::streampos(std::streamoff(-1)) ||
            static_cast<std::uint64_t>(std::streamoff(position)) != size) {
            fault_ = outcome::read_failed;
            return false;
        }
        return true;
    }

    // The input's bytes of a replaced field are still read, and dropped, so
    // that the read and write positions stay equal for the rest of the copy.
    template <std::size_t Width> bool replace(const std::array<char, Width>& field)
    {
        for (const char value : field) {
            if (traits::eq_int_type(read(), traits::eof()) || !write(value)) {
                return false;
            }
        }
        return true;
    }

    // Hands what the output buffer holds on to the file, so that a fault
    // there is seen now rather than lost in a destructor.
    bool flush()
    {
        try {
            if (to_.pubsync() != -1) {
                return true;
            }
        } catch (...) { // NOLINT(bugprone-empty-catch): the fault is recorded below
        }
        fault_ = outcome::write_failed;
        return false;
    }

    [[nodiscard]] outcome fault() const { return fault_; }

  private:
    // The byte, or end-of-file after a fault: the measured size says that
    // every byte asked for exists, so its absence is a fault too.
    traits::int_type read()
    {
        try {
            const traits::int_type c = from_.sbumpc();
            if (!traits::eq_int_type(c, traits::eof())) {
                return c;
            }
        } catch (...) { // NOLINT(bugprone-empty-catch): the fault is recorded below
        }
        fault_ = outcome::read_failed;
        return traits::eof();
    }

    bool write(char c)
    {
        try {
            if (!traits::eq_int_type(to_.sputc(c), traits::eof())) {
                return true;
            }
        } catch (...) { // NOLINT(bugprone-empty-catch): the fault is recorded below
        }
        fault_ = outcome::write_failed;
        return false;
    }

    std::streambuf& from_;
    std::streambuf& to_;
    outcome fault_ = outcome::done;
};

// Below this size the fixed-length header would have no input bytes behind
// it, so such an input is refused before anything is written.
constexpr bool holds_header(std::uint64_t size)
{
    return size >= header_size;
}

} // namespace

measurement measure(std::istream& in)
{
    if (in.rdbuf() == nullptr) {
        return {outcome::read_failed, 0};
    }
    // The size is found only by reading the input through: that works the
    // same for every kind of file, and it proves that every byte can be read
    // before the output is touched. ignore() reads to the end a run at a
    // time; it catches a fault of the buffer and sets the bad state, which
    // tells it from the normal end.
    in.ignore(std::numeric_limits<std::streamsize>::max());
    const auto size = static_cast<std::uint64_t>(in.gcount());
    if (in.bad()) {
        return {outcome::read_failed, size};
    }
    in.clear();
    if (!in.seekg(0)) {
        return {outcome::read_failed, size};
    }
    if (!holds_header(size)) {
        return {outcome::too_short, size};
    }
    return {outcome::done, size};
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
    byte_copier bytes(*from, *to);
    const bool copied = bytes.copy(lead_in_size) && bytes.replace(folder) &&
                        (description ? bytes.replace(*description) : bytes.copy(description_width)) &&
                        bytes.copy_rest(size) && bytes.flush();
    return copied ? outcome::done : bytes.fault();
}

} // namespace varfile
