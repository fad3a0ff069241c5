// The rewrite over in-memory streams, and over stream buffers that fail.

#include "varfile/varfile.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>

namespace {

using namespace std::string_literals;

// A 58-byte header whose every part can be told apart by eye.
const std::string lead_in = "LEAD-IN:\x01\x02"s;
const std::string old_folder = "oldfoldr"s;
// Text of 36 bytes and four zeros make 40, so with 10 of lead-in and 8 of folder the header is 58.
// The s suffix keeps the zeros; a plain literal would be cut at the first one.
const std::string old_description = "The description this file came with.\0\0\0\0"s;
const std::string header = lead_in + old_folder + old_description;

// The field starts zeroed and copy adds no terminator: "GAMES" gives five letters and three zeros.
// Text longer than the field is silently cut, so a case must not rely on the excess.
varfile::folder_field folder_of(const std::string& bytes)
{
    varfile::folder_field field{};
    bytes.copy(field.data(), field.size());
    return field;
}

varfile::description_field description_of(const std::string& bytes)
{
    varfile::description_field field{};
    bytes.copy(field.data(), field.size());
    return field;
}

// An empty optional means that the old description stays, while a field of zeros replaces it with
// nothing; the cases need both.
struct rewrite_case {
    const char* name;
    std::string input;
    varfile::folder_field folder;
    std::optional<varfile::description_field> description;
    std::string expected;

    // GoogleTest finds this by argument lookup and prints the name, not a dump of the bytes.
    friend void PrintTo(const rewrite_case& c, std::ostream* os) { *os << c.name; }
};

// Runs both passes over one stream, as the second relies on the first having rewound it. A failed
// measurement skips the rewrite, so the returned text is then empty.
std::string run_rewrite(const rewrite_case& c, varfile::outcome& result)
{
    std::istringstream in(c.input);
    std::ostringstream out;
    const auto measured = varfile::measure(in);
    result = measured.result;
    if (result == varfile::outcome::done) {
        result = varfile::rewrite(in, measured.size, out, c.folder, c.description);
    }
    return out.str();
}

class rewrite_test : public testing::TestWithParam<rewrite_case> {};

TEST_P(rewrite_test, writes)
{
    const rewrite_case& c = GetParam();
    varfile::outcome result{};
    const std::string output = run_rewrite(c, result);
    ASSERT_EQ(result, varfile::outcome::done);
    EXPECT_EQ(output, c.expected);
    // What holds for every header: same length, and nothing outside the two
    // fields touched.
    ASSERT_EQ(output.size(), c.input.size());
    EXPECT_EQ(output.substr(0, 10), c.input.substr(0, 10));
    // The fields fill bytes 10 to 57, so the tail starts at 58. substr throws when the start lies
    // past the end, which the size check above rules out; an input of exactly 58 bytes gives an
    // empty tail.
    EXPECT_EQ(output.substr(58), c.input.substr(58));
}

// Line ends in both orders, a zero that would end a C string, and 0xff, which equals EOF if a
// signed char is widened carelessly.
const std::string tail_with_every_awkward_byte = "\r\n\x1a\0\xff\n\r"s;

// Expected bytes are spelled out by hand, not built with the field helpers: "New text" is 8 bytes,
// so 32 zeros fill its field of 40. The names become part of the test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    header, rewrite_test,
    testing::Values(
        rewrite_case{"exactly_a_header_description_kept", header, folder_of("GAMES"), std::nullopt,
                     lead_in + "GAMES\0\0\0"s + old_description},
        rewrite_case{"one_tail_byte_description_replaced", header + "!", folder_of("GAMES"),
                     description_of("New text"),
                     lead_in + "GAMES\0\0\0"s + "New text" + std::string(32, '\0') + "!"},
        rewrite_case{"empty_description_clears_the_field", header + tail_with_every_awkward_byte,
                     folder_of("main"), description_of(""),
                     lead_in + "main\0\0\0\0"s + std::string(40, '\0') + tail_with_every_awkward_byte},
        rewrite_case{"full_width_fields_have_no_terminating_zero", header + "tail", folder_of("ABCDEFGH"),
                     description_of(std::string(40, 'd')),
                     lead_in + "ABCDEFGH" + std::string(40, 'd') + "tail"},
        rewrite_case{"zero_folder_writes_zero_bytes", header, folder_of(""), std::nullopt,
                     lead_in + std::string(8, '\0') + old_description},
        rewrite_case{"a_long_tail_is_copied_whole", header + std::string(100000, '\x7f'), folder_of("X"),
                     std::nullopt,
                     lead_in + "X\0\0\0\0\0\0\0"s + old_description + std::string(100000, '\x7f')}),
    [](const testing::TestParamInfo<rewrite_case>& row) { return std::string(row.param.name); });

TEST(measure, refuses_an_input_too_short_for_a_header)
{
    // Nothing at all, one byte, the lead-in alone, and one byte short of a header.
    for (const std::size_t size : std::initializer_list<std::size_t>{0, 1, 10, 57}) {
        std::istringstream in(header.substr(0, size));
        const auto measured = varfile::measure(in);
        EXPECT_EQ(measured.result, varfile::outcome::too_short) << size << " bytes";
        EXPECT_EQ(measured.size, size);

        std::ostringstream out;
        // The rewrite has to refuse the size by itself, before it writes anything, even if a
        // caller ignores what measuring said.
        EXPECT_EQ(varfile::rewrite(in, size, out, folder_of("GAMES"), std::nullopt),
                  varfile::outcome::too_short);
        EXPECT_TRUE(out.str().empty()) << size << " bytes";
    }
}

TEST(measure, rewinds_for_the_second_pass)
{
    std::istringstream in(header + "tail");
    const auto measured = varfile::measure(in);
    ASSERT_EQ(measured.result, varfile::outcome::done);
    EXPECT_EQ(measured.size, header.size() + 4);
    EXPECT_EQ(in.tellg(), 0);
    // Counting to the end can leave the end-of-file flag set, and with it the next read would fail
    // even at position 0.
    EXPECT_TRUE(in.good());
}

// A stream buffer that holds `data` and fails once `limit` bytes have passed
// through it: reading throws, as a file buffer does on a failed read;
// writing refuses the byte. It can also refuse to seek or to sync.
class failing_buffer : public std::streambuf {
  public:
    failing_buffer(std::string data, std::size_t limit) : data_(std::move(data)), limit_(limit) {}

    bool seekable = true;
    bool syncs = true;
    std::string written;
    // Tests resize this between passes. That is safe because the buffer sets up no get area, so no
    // pointer into the string is kept.
    std::string& data() { return data_; }

  protected:
    // With no get area each byte is fetched by a virtual call, so a fault falls exactly at the
    // limit and not at a block's edge. The limit is tested before the end of the data, and an
    // istream turns the exception into badbit.
    int_type underflow() override
    {
        if (position_ >= limit_) {
            throw std::ios_base::failure("read fault");
        }
        return position_ < data_.size() ? traits_type::to_int_type(data_[position_]) : traits_type::eof();
    }

    int_type uflow() override
    {
        const int_type c = underflow();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            ++position_;
        }
        return c;
    }

    // There is no put area either, so a block write also arrives here byte by byte and stops at
    // exactly the limit.
    int_type overflow(int_type c) override
    {
        if (written.size() >= limit_) {
            return traits_type::eof();
        }
        written.push_back(traits_type::to_char_type(c));
        return c;
    }

    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override
    {
        if (!seekable || off != 0) {
            return pos_type(off_type(-1));
        }
        // A zero offset from the current place is how tellg asks for the position, so it must not
        // move anything.
        return dir == std::ios_base::cur ? pos_type(off_type(position_)) : seekpos(pos_type(off), which);
    }

    pos_type seekpos(pos_type pos, std::ios_base::openmode) override
    {
        if (!seekable) {
            return pos_type(off_type(-1));
        }
        // The read limit is compared with this position, so rewinding also starts the count
        // towards the fault again.
        position_ = static_cast<std::size_t>(pos);
        return pos;
    }

    // A flush of the ostream ends up here, and -1 sets its badbit.
    int sync() override { return syncs ? 0 : -1; }

  private:
    std::string data_;
    std::size_t limit_;
    std::size_t position_ = 0;
};

TEST(faults, a_read_fault_while_measuring_is_not_taken_for_the_end)
{
    // The fault comes at byte 30, inside the header; taken for the end of input, it would be
    // reported as too short.
    failing_buffer source(header + "tail", 30);
    std::istream in(&source);
    EXPECT_EQ(varfile::measure(in).result, varfile::outcome::read_failed);
}

TEST(faults, an_input_that_cannot_rewind_is_a_read_fault)
{
    // The limit is far above the 58 bytes, so counting succeeds and only the rewind can fail.
    failing_buffer source(header, 1000);
    source.seekable = false;
    std::istream in(&source);
    EXPECT_EQ(varfile::measure(in).result, varfile::outcome::read_failed);
}

TEST(faults, an_input_shorter_than_measured_is_a_read_fault)
{
    std::istringstream in(header + "tail");
    std::ostringstream out;
    // The stream holds 62 bytes and 72 are promised, so it runs dry in the tail with the whole
    // header already read.
    EXPECT_EQ(varfile::rewrite(in, header.size() + 10, out, folder_of("GAMES"), std::nullopt),
              varfile::outcome::read_failed);
}

// The input changes between the two passes, past the header or inside it:
// whether it grew or shrank, the copy does not match the measured size.
TEST(faults, an_input_that_changed_after_measuring_is_a_read_fault)
{
    const std::string original = header + "a tail of some length";
    // Against 79 measured bytes these are 80, 5079, 78, 59 and 20: one too many, far too many, one
    // too few, a single tail byte left, and an end inside the description.
    for (const std::size_t new_size : std::initializer_list<std::size_t>{
             original.size() + 1, original.size() + 5000, original.size() - 1, 59, 20}) {
        failing_buffer source(original, 100000);
        std::istream in(&source);
        const auto measured = varfile::measure(in);
        ASSERT_EQ(measured.result, varfile::outcome::done);
        source.data().resize(new_size, 'g');
        std::ostringstream out;
        EXPECT_EQ(varfile::rewrite(in, measured.size, out, folder_of("GAMES"), std::nullopt),
                  varfile::outcome::read_failed)
            << new_size << " bytes instead of " << original.size();
    }
}

TEST(faults, a_read_fault_in_any_part_of_the_copy_ends_it)
{
    // The faults fall at the very start, in the lead-in, in the folder, in the description and in
    // the tail. The old description is being replaced here, yet a fault while passing over it must
    // still be noticed.
    for (const std::size_t limit : std::initializer_list<std::size_t>{0, 5, 12, 30, 60}) {
        failing_buffer source(header + "a tail of some length", limit);
        std::istream in(&source);
        std::ostringstream out;
        EXPECT_EQ(varfile::rewrite(in, header.size() + 21, out, folder_of("GAMES"), description_of("d")),
                  varfile::outcome::read_failed)
            << "fault after " << limit << " bytes";
        // Nothing is written that was not read.
        EXPECT_LE(out.str().size(), limit);
    }
}

TEST(faults, a_write_fault_in_any_part_of_the_copy_ends_it)
{
    const std::string input = header + "a tail of some length";
    for (const std::size_t limit : std::initializer_list<std::size_t>{0, 5, 12, 30, 60}) {
        // Keeping and replacing the description may take different paths to the output, so each
        // limit is tried with both.
        for (const bool replace_description : {false, true}) {
            std::istringstream in(input);
            failing_buffer sink({}, limit);
            std::ostream out(&sink);
            const auto description = replace_description ? std::optional(description_of("d")) : std::nullopt;
            EXPECT_EQ(varfile::rewrite(in, input.size(), out, folder_of("GAMES"), description),
                      varfile::outcome::write_failed)
                << "fault after " << limit << " bytes";
            // Every byte before the fault arrived and none was accepted after it.
            EXPECT_EQ(sink.written.size(), limit);
        }
    }
}

TEST(faults, a_fault_at_the_final_flush_is_a_write_fault)
{
    std::istringstream in(header);
    // All 58 bytes fit, so each write succeeds and only the flush can show the fault; success may
    // not be reported before the flush has been checked.
    failing_buffer sink({}, 1000);
    sink.syncs = false;
    std::ostream out(&sink);
    EXPECT_EQ(varfile::rewrite(in, header.size(), out, folder_of("GAMES"), std::nullopt),
              varfile::outcome::write_failed);
}

} // namespace
