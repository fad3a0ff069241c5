#include "cli/file_buffer.hpp"

#include <algorithm>
#include <utility>

namespace cli {
namespace {

using traits = std::char_traits<char>;

std::ios_base::failure read_fault()
{
    return std::ios_base::failure("the file could not be read");
}

// A run reads one file and writes one, so two blocks serve it. They are
// part of the program's own memory: a small run asks the system for no
// memory at all, and touches only the pages that its bytes pass through,
// which is all the time a small run spends on buffers. Any buffer beyond
// these two (only tests hold more at once) comes from the heap.
constexpr int slot_count = 2;
alignas(static_cast<std::size_t>(block_return::page)) char blocks[slot_count][file_buffer::size];
bool taken[slot_count];

} // namespace

void block_return::operator()(char* block) const
{
    if (slot >= 0) {
        taken[slot] = false;
    } else {
        ::operator delete[](block, page);
    }
}

file_buffer::~file_buffer()
{
    if (is_open()) {
        static_cast<void>(platform::close_file(file_));
    }
}

void file_buffer::reset(platform::file f)
{
    if (is_open()) {
        static_cast<void>(platform::close_file(file_));
    }
    file_ = f;
    file_position_ = 0;
    reach_ = first_reach;
    over_ = {};
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
}

platform::file file_buffer::release()
{
    const platform::file f = file_;
    file_ = platform::no_file();
    reset(platform::no_file());
    return f;
}

char* file_buffer::buffer()
{
    if (!buffer_) {
        for (int slot = 0; slot < slot_count; ++slot) {
            if (!std::exchange(taken[slot], true)) {
                buffer_ = std::unique_ptr<char[], block_return>(blocks[slot], block_return{slot});
                return buffer_.get();
            }
        }
        buffer_.reset(static_cast<char*>(::operator new[](size, block_return::page))); // unfilled on purpose
    }
    return buffer_.get();
}

bool file_buffer::flush()
{
    return drain();
}

bool file_buffer::close()
{
    if (!is_open()) {
        return false;
    }
    const bool drained = drain();
    const bool closed = platform::close_file(file_);
    file_ = platform::no_file();
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    return drained && closed;
}

bool file_buffer::drain()
{
    if (pbase() == nullptr || pptr() == pbase()) {
        return true;
    }
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    // Emptied even after a fault, so that a byte is never written twice.
    setp(buffer(), buffer() + size);
    return write_through(buffer(), pending);
}

bool file_buffer::write_through(const char* from, std::size_t count)
{
    const bool written = over_.holds != nullptr
                             ? platform::write_over(file_, from, count, std::exchange(over_, {}))
                             : platform::write_all(file_, from, count);
    if (!written) {
        return false;
    }
    file_position_ += count;
    return true;
}

std::uint64_t file_buffer::position() const
{
    if (pbase() != nullptr) {
        return file_position_ + static_cast<std::uint64_t>(pptr() - pbase());
    }
    return file_position_ - static_cast<std::uint64_t>(egptr() - gptr());
}

file_buffer::int_type file_buffer::underflow()
{
    if (gptr() < egptr()) {
        return traits::to_int_type(*gptr());
    }
    const std::ptrdiff_t got = platform::read_some(file_, buffer(), reach_);
    if (got < 0) {
        throw read_fault();
    }
    if (got == 0) {
        setg(nullptr, nullptr, nullptr);
        return traits::eof();
    }
    if (static_cast<std::size_t>(got) == reach_) {
        reach_ = std::min(reach_ * 2, size);
    }
    file_position_ += static_cast<std::uint64_t>(got);
    setg(buffer(), buffer(), buffer() + got);
    return traits::to_int_type(*gptr());
}

std::streamsize file_buffer::xsgetn(char_type* s, std::streamsize count)
{
    std::streamsize done = 0;
    while (done < count) {
        if (gptr() < egptr()) {
            const auto chunk = std::min<std::streamsize>(egptr() - gptr(), count - done);
            traits::copy(s + done, gptr(), static_cast<std::size_t>(chunk));
            gbump(static_cast<int>(chunk));
            done += chunk;
        } else if (count - done >= static_cast<std::streamsize>(reach_)) {
            // What a read into the buffer would not cover is read straight
            // into the caller's memory.
            const std::ptrdiff_t got =
                platform::read_some(file_, s + done, static_cast<std::size_t>(count - done));
            if (got < 0) {
                throw read_fault();
            }
            if (got == 0) {
                break;
            }
            file_position_ += static_cast<std::uint64_t>(got);
            done += got;
        } else if (traits::eq_int_type(underflow(), traits::eof())) {
            break;
        }
    }
    return done;
}

file_buffer::int_type file_buffer::overflow(int_type c)
{
    if (pbase() == nullptr) {
        setp(buffer(), buffer() + size);
    } else if (!drain()) {
        return traits::eof();
    }
    if (traits::eq_int_type(c, traits::eof())) {
        return traits::not_eof(c);
    }
    *pptr() = traits::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize file_buffer::xsputn(const char_type* s, std::streamsize count)
{
    if (pbase() == nullptr) {
        setp(buffer(), buffer() + size);
    }
    // What would fill the buffer anyway goes to the file in one call, after
    // what the buffer holds.
    if (count >= static_cast<std::streamsize>(size)) {
        return drain() && write_through(s, static_cast<std::size_t>(count)) ? count : 0;
    }
    if (count > epptr() - pptr() && !drain()) {
        return 0;
    }
    traits::copy(pptr(), s, static_cast<std::size_t>(count));
    pbump(static_cast<int>(count));
    return count;
}

int file_buffer::sync()
{
    return drain() ? 0 : -1;
}

file_buffer::pos_type file_buffer::seekoff(off_type offset, std::ios_base::seekdir direction,
                                           std::ios_base::openmode which)
{
    const auto failed = pos_type(off_type(-1));
    if (direction == std::ios_base::beg) {
        return seekpos(pos_type(offset), which);
    }
    if (direction != std::ios_base::cur) {
        return failed;
    }
    const auto here = static_cast<off_type>(position());
    if (offset == 0) {
        return pos_type(here); // a question, not a move: no system call
    }
    return seekpos(pos_type(here + offset), which);
}

file_buffer::pos_type file_buffer::seekpos(pos_type position, std::ios_base::openmode /*which*/)
{
    const auto failed = pos_type(off_type(-1));
    const auto offset = static_cast<off_type>(position);
    if (offset < 0 || !drain()) {
        return failed;
    }
    setg(nullptr, nullptr, nullptr);
    setp(nullptr, nullptr);
    if (!platform::seek_to(file_, static_cast<std::uint64_t>(offset))) {
        return failed;
    }
    file_position_ = static_cast<std::uint64_t>(offset);
    return position;
}

} // namespace cli
