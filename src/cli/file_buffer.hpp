// A standard stream buffer over a file that the platform opened. The
// standard gives no way to build a stream on a descriptor or a handle, and
// only an open file shows which file a name reached, so the tool has its
// own: a fixed buffer, faults that are never taken for the end of the
// input, and bulk moves that skip the buffer, as fast under one standard
// library as under another.
#pragma once

#include "cli/file_io.hpp"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <memory>
#include <new>
#include <streambuf>

namespace cli {

// Gives a file buffer's block back: one of the program's own memory to its
// slot, one taken from the heap to the heap.
struct block_return {
    // Aligned to a page, as the system copies to and from such memory fastest.
    static constexpr std::align_val_t page{4096};
    int slot = -1;
    void operator()(char* block) const;
};

class file_buffer final : public std::streambuf {
  public:
    // Large enough that a big file costs few system calls, fixed so that
    // memory does not grow with the file.
    static constexpr std::size_t size = std::size_t{128} * 1024;
    // What the first read through the buffer asks for: all of a file of a
    // few kilobytes, and for a larger one only the start, as a reader that
    // takes a few bytes and then a large block (a header, then the rest)
    // has the block read straight into its own memory and never touches
    // the rest of the buffer. Each read that fills the buffer's reach
    // doubles it, up to the whole buffer, for a reader that takes little at
    // a time.
    static constexpr std::size_t first_reach = std::size_t{16} * 1024;

    file_buffer() = default;
    // Takes the file over: the buffer closes it.
    explicit file_buffer(platform::file f) : file_(f) {}
    // Closes without writing what is buffered: a buffer that nobody flushed
    // belongs to a run that is being abandoned.
    ~file_buffer() override;
    file_buffer(const file_buffer&) = delete;
    file_buffer& operator=(const file_buffer&) = delete;

    // Takes over another file, closing the one held before.
    void reset(platform::file f);
    // Gives the file up without closing it; what is buffered must have been
    // flushed.
    [[nodiscard]] platform::file release();
    [[nodiscard]] bool is_open() const { return file_ != platform::no_file(); }
    [[nodiscard]] platform::file handle() const { return file_; }

    // The buffer's own block, for a caller that moves bytes past the
    // buffer once everything buffered is flushed; taken now, so that a
    // later step needs no memory.
    [[nodiscard]] char* spare_block() { return buffer(); }

    // Writes its first bytes as an old file's are written over
    // (platform::write_over()), once `before` is proved: for a file whose
    // old bytes count as lost only from then on.
    void writes_over(const platform::proof& before) { over_ = before; }

    // Hands what the buffer holds on to the file; false after a fault.
    [[nodiscard]] bool flush();
    // Flushes, then closes; false when either fails.
    [[nodiscard]] bool close();

  protected:
    // A read fault throws std::ios_base::failure, the one way a stream
    // buffer can tell a fault from the end of the input. The standard
    // streams catch it and set badbit; the rewrite catches it too.
    int_type underflow() override;
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsgetn(char_type* s, std::streamsize count) override;
    std::streamsize xsputn(const char_type* s, std::streamsize count) override;
    // From the start or from the current position; a file's end is not
    // asked for, as its size is found by reading.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

  private:
    [[nodiscard]] bool drain();
    [[nodiscard]] bool write_through(const char* from, std::size_t count);
    [[nodiscard]] std::uint64_t position() const;

    // Taken at first use and kept until the buffer is destroyed, whatever
    // files it serves in between; never filled in advance, so that a run
    // touches only the pages that its bytes pass through.
    [[nodiscard]] char* buffer();

    platform::file file_ = platform::no_file();
    std::uint64_t file_position_ = 0; // where the file itself stands, as the calls moved it
    std::size_t reach_ = first_reach; // how much the next read into the buffer asks for
    platform::proof over_;            // what the first write over an old file proves; nothing once written

    std::unique_ptr<char[], block_return> buffer_;
};

} // namespace cli
