// The wire primitives of the TCP back end against byte strings, and the address option:
// tokens, integers, identifiers, element types, numeric blocks with conversion, writes, a peer
// that goes away, and the trace lines of debug bit 26.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/debug.h"
#include "tcp_test.h"

using namespace zantho;
using namespace zantho_test;

namespace {

using wire = tcp_test;

// One row of the integer test. When message is set, the read must fail with it and value is not
// looked at, so the 0 in those rows is only filler.
struct integer_case {
  std::string bytes;
  std::int64_t value;
  std::string message;  // empty: value expected
};

// The accepted and refused lengths pin the token buffer: 13 digits before the space still fit, 14
// do not, whatever the number's size. A number that the stream ends right after ("1") is an error
// too, since more digits might have followed.
TEST_F(wire, integers) {
  const std::string overflow = "integer parsing buffer overflow (maybe a missing separator)";
  const std::vector<integer_case> cases = {
      {"123 ", 123, ""},
      {"-45 ", -45, ""},
      {"+7 ", 7, ""},
      {"1234567890123 ", 1234567890123, ""},
      {"12345678901234 ", 0, overflow},
      // A field that holds no number: empty (a lone space), a sign alone, no digit at all.
      {" ", 0, "expected a number for MGROUP size of group 0 from the peer, got \"\""},
      {"- ", 0, "expected a number for MGROUP size of group 0 from the peer, got \"-\""},
      {"+ ", 0, "expected a number for MGROUP size of group 0 from the peer, got \"+\""},
      {"x1 ", 0, "expected a number for MGROUP size of group 0 from the peer, got \"x1\""},
      {"12a ", 0,
       "integer followed by separator expected from input stream for MGROUP size of group 0, got \"12a\""},
      {"12\n ", 0,  // a newline is no separator
       "integer followed by separator expected from input stream for MGROUP size of group 0, got \"12\n\""},
      {"1", 0, "unexpected end of tcp stream while reading integer"},
      {"", 0, "unexpected end of tcp stream while reading integer"},
  };
  // Each case starts its own talk, because a refused read can leave part of its token unread, such
  // as the tail of the 14-digit number.
  for (const integer_case& c : cases) {
    tcp_io& io = talk(c.bytes);
    std::int64_t v = 0;
    // message_of yields an empty string when nothing is thrown, so this one comparison covers both
    // the rows that succeed and those that fail.
    EXPECT_EQ(message_of([&] { v = io.read_int64("MGROUP size of group 0"); }), c.message) << c.bytes;
    if (c.message.empty()) { EXPECT_EQ(v, c.value) << c.bytes; }
  }
}

// Tab and newline count as token characters: the five characters up to the space come back, and
// the d behind it stays unread.
TEST_F(wire, tokens_end_at_one_space_only) {
  tcp_io& io = talk("a\tb\nc d");
  char buf[16];
  EXPECT_EQ(io.read_string(buf, sizeof buf), 5u);
  EXPECT_STREQ(buf, "a\tb\nc");
}

// The size passed to read_string includes the terminating zero, so a buffer of 5 takes "1234" and
// refuses "12345".
TEST_F(wire, token_length_limit) {
  const std::string overflow = "integer parsing buffer overflow (maybe a missing separator)";
  tcp_io& io = talk("1234 12345 ");
  char buf[5];
  EXPECT_EQ(io.read_string(buf, sizeof buf), 4u);
  EXPECT_STREQ(buf, "1234");
  EXPECT_EQ(message_of([&] { io.read_string(buf, sizeof buf); }), overflow);
  // With size 0 there is no room even for the terminating zero, and the read is refused like an
  // overlong token.
  EXPECT_EQ(message_of([&] { io.read_string(buf, 0); }), overflow);
}

// An identifier is not read up to a space: as many bytes as the expected name has, plus one for
// the separator, are taken and compared. Hence "PROBESX" complains about the separator, "PROBXS "
// about the name, and the short "PROB" about the end of the stream.
TEST_F(wire, identifiers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PROBES ", ""},
      {"PROBESX", "separator missing after data id: PROBES"},
      {"PROBXS ", "expected data id not found: PROBES"},
      {"PROB", "unexpected end of tcp stream while reading bytes"},
  };
  for (const auto& c : cases) {
    tcp_io& io = talk(c.first);
    EXPECT_EQ(message_of([&] { io.read_and_compare_id("PROBES"); }), c.second) << c.first;
  }
}

TEST_F(wire, element_type_tokens) {
  const std::vector<std::pair<std::string, int>> kinds = {
      {"F ", tcp_io::kind_f}, {"D ", tcp_io::kind_d}, {"CF ", tcp_io::kind_cf}, {"CD ", tcp_io::kind_cd}};
  for (const auto& k : kinds) {
    tcp_io& io = talk(k.first);
    EXPECT_EQ(io.read_type_id(), k.second) << k.first;
  }
  // The message depends on where parsing stops. A complete one-letter type with a letter after it
  // (FX, DF) is a parsing error, a C without F or D after it is unknown, and three letters (CFD)
  // already exceed the token buffer before the type is looked at.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"FX ", "type id parsing error (maybe a missing separator)"},
      {"DF ", "type id parsing error (maybe a missing separator)"},
      {"C ", "unknown type id: C"},
      {"CX ", "unknown type id: CX"},
      {"X ", "unknown type id: X"},
      {" ", "unknown type id: "},
      {"CFD ", "integer parsing buffer overflow (maybe a missing separator)"},
  };
  for (const auto& c : bad) {
    tcp_io& io = talk(c.first);
    EXPECT_EQ(message_of([&] { io.read_type_id(); }), c.second) << c.first;
  }
}

TEST_F(wire, blocks_of_the_build_precision_arrive_bit_for_bit) {
  // The decimal fractions carry an f suffix, so each value is exact in float as well as in double
  // and the list suits either build precision.
  std::vector<complex_t> sent = {{1.5, -2.25}, {3, 4}, {-0.1f, 1e-7f}, {5, 6}, {7, 8}, {9, 10}};
  wire_script w;
  // The type token follows the build's own precision, so sender and destination agree and no
  // conversion may take place.
  w.raw("PMODE 2 3 ").raw(tcp_io::complex_kind & tcp_io::double_bit ? "CD " : "CF ");
  w.raw(sent.data(), sent.size() * sizeof(complex_t));
  tcp_io& io = talk(w.bytes);
  std::vector<complex_t> got(6);
  io.read_fp_blob("PMODE", got.data(), got.size() * sizeof(complex_t), {2, 3}, tcp_io::complex_kind);
  // Comparing memory rather than values would also catch a changed bit that == overlooks, such as
  // the sign of a zero.
  EXPECT_EQ(std::memcmp(got.data(), sent.data(), sent.size() * sizeof(complex_t)), 0);
}

TEST_F(wire, other_precisions_are_converted_value_by_value) {
  const std::vector<double> values = {1.0 / 3, -2.5, 1e30, 7.0, -1e-20, 0.1};
  // Single-precision values widened into doubles: the last value first, in place.
  {
    // The last argument makes the script send single precision. In place, 24 bytes of floats grow
    // to 48 bytes of doubles: double k covers the bytes of floats 2k and 2k + 1, so going from the
    // last to the first overwrites only floats already converted.
    tcp_io& io = talk(wire_script().real_block("DATA", {2, 3}, values, true).bytes);
    std::vector<double> got(6);
    io.read_fp_blob("DATA", got.data(), 6 * sizeof(double), {2, 3}, tcp_io::kind_d);
    // The sender's rounding cannot be undone, so 1/3 is expected as the double nearest to nothing
    // finer than float(1/3).
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(got[k], double(float(values[k]))) << k;
  }
  // Complex doubles narrowed into complex floats.
  {
    std::vector<std::complex<double>> z = {{1.0 / 3, -1.0 / 7}, {2e10, -3e-10}};
    tcp_io& io = talk(wire_script().complex_block("OMODE", {1, 2}, z).bytes);
    std::vector<std::complex<float>> got(2);
    // The byte count describes the destination, not the wire: two complex floats take 16 bytes
    // here while 32 bytes of complex doubles arrive.
    io.read_fp_blob("OMODE", got.data(), 2 * sizeof(got[0]), {1, 2}, tcp_io::kind_cf);
    for (std::size_t k = 0; k < z.size(); ++k) {
      EXPECT_EQ(got[k].real(), float(z[k].real()));
      EXPECT_EQ(got[k].imag(), float(z[k].imag()));
    }
  }
  // A long block narrowed in several steps.
  {
    // 80000 bytes arrive for a destination of 40000, so the incoming block cannot be received
    // whole into the caller's buffer before it is narrowed.
    std::vector<double> many(10000);
    for (std::size_t k = 0; k < many.size(); ++k) many[k] = std::sqrt(double(k));
    tcp_io& io = talk(wire_script().real_block("DATA", {100, 100}, many).bytes);
    std::vector<float> got(many.size());
    io.read_fp_blob("DATA", got.data(), got.size() * sizeof(float), {100, 100}, tcp_io::kind_f);
    // ASSERT stops at the first wrong element; a fault at a step boundary would otherwise print
    // thousands of failures.
    for (std::size_t k = 0; k < many.size(); ++k) ASSERT_EQ(got[k], float(many[k])) << k;
  }
}

// Precision may differ between wire and destination, but real and complex may not be mixed, in
// either direction. Dimensions, destination size and the amount of data are checked as well, each
// with its own message.
TEST_F(wire, malformed_blocks) {
  struct block_case {
    std::string bytes;
    std::vector<std::uint64_t> dims;
    std::uint64_t dest_bytes;
    int dest_kind;
    std::string message;
  };
  // A well-formed block of one complex float, 8 data bytes. The cases below spoil it by claiming a
  // 16-byte destination or by cutting off its last three bytes.
  const std::string one_cf = wire_script().complex_block("OMODE", {1, 1}, {{1, 2}}, true).bytes;
  const std::vector<block_case> cases = {
      {"OMODE 1 1 F " + std::string(4, '\0'), {1, 1}, 8, tcp_io::kind_cf, "type mismatch for binary blob"},
      {"DATA 1 1 CD " + std::string(16, '\0'), {1, 1}, 8, tcp_io::kind_d, "type mismatch for binary blob"},
      {"OMODE 1 2 CF ", {1, 1}, 8, tcp_io::kind_cf, "unexpected int64 binary blob dimension"},
      {"OMODE -1 1 CF ", {1, 1}, 8, tcp_io::kind_cf, "unexpected int64 binary blob dimension"},
      {one_cf, {1, 1}, 16, tcp_io::kind_cf, "internal error: inconsistent data buffer size"},
      {one_cf.substr(0, one_cf.size() - 3),
       {1, 1},
       8,
       tcp_io::kind_cf,
       "unexpected end of tcp stream while reading bytes"},
      {"OMODE 1 1 CFX ", {1, 1}, 8, tcp_io::kind_cf, "integer parsing buffer overflow (maybe a missing separator)"},
      {"OMODE 1 1 CF", {1, 1}, 8, tcp_io::kind_cf, "unexpected end of tcp stream while reading integer"},
  };
  for (const block_case& c : cases) {
    tcp_io& io = talk(c.bytes);
    std::vector<char> dest(c.dest_bytes);
    EXPECT_EQ(message_of([&] {
                // The name to expect is cut from the case's own bytes, up to the first space, so
                // the identifier matches and the read gets as far as the check under test.
                io.read_fp_blob(c.bytes.substr(0, c.bytes.find(' ')).c_str(), dest.data(), c.dest_bytes, c.dims,
                                c.dest_kind);
              }),
              c.message)
        << c.bytes;
  }
}

// A dimension of 0 makes 0 * 5 = 0 elements, so a null destination is accepted even though the
// types differ. Finding START directly after the header proves that nothing more was consumed.
TEST_F(wire, a_block_without_elements_reads_no_bytes) {
  tcp_io& io = talk("DATA 0 5 D START ");
  io.read_fp_blob("DATA", nullptr, 0, {0, 5}, tcp_io::kind_f);
  io.read_and_compare_id("START");
}

TEST_F(wire, unsigned_blocks) {
  // The block ONE has no dimensions and still carries one value, the empty product being 1. BADPIX
  // is a bare header without data.
  tcp_io& io = talk(wire_script().u32_block("MODULES", {2, 2}, {1, 2, 3, 0xffffffffu}).u32_block("ONE", {}, {7}).bytes +
                    "BADPIX 3 2 ");
  std::uint32_t got[4] = {};
  io.read_uint32_blob("MODULES", got, {2, 2});
  EXPECT_EQ(got[3], 0xffffffffu);
  EXPECT_EQ(got[1], 2u);
  io.read_uint32_blob("ONE", got, {});
  EXPECT_EQ(got[0], 7u);
  // The first dimension, 3 instead of 2, is refused before any value is read; otherwise the
  // missing data would be reported as the end of the stream.
  EXPECT_EQ(message_of([&] { io.read_uint32_blob("BADPIX", got, {2, 2}); }), "unexpected int64 binary blob dimension");
}

TEST_F(wire, protocol_version) {
  EXPECT_EQ(talk("VERSION 1 ").read_version(), 1);
  EXPECT_EQ(message_of([&] { talk("VERSION 2 ").read_version(); }), "unsupported tcp custom protocol version");
  EXPECT_EQ(message_of([&] { talk("VERSION 0 ").read_version(); }), "unsupported tcp custom protocol version");
}

// A measurement is its identifier, a bad pixel count, the DATA block and, for a positive count, a
// BADPIX block of count by 2 values. The second one sends single precision and no BADPIX block;
// the third claims 7 bad pixels for 2 * 3 = 6 pixels.
TEST_F(wire, a_measurement_and_its_bad_pixels) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6};
  wire_script w;
  w.id("MEASUREMENT").integer(2).real_block("DATA", {2, 3}, values).u32_block("BADPIX", {2, 2}, {0, 1, 1, 2});
  w.id("MEASUREMENT").integer(-3).real_block("DATA", {2, 3}, values, true);
  w.id("MEASUREMENT").integer(7).real_block("DATA", {2, 3}, values);
  tcp_io& io = talk(w.bytes);
  std::vector<fp_t> pattern(6);
  std::vector<std::uint32_t> bad;
  io.read_measurement(2, 3, pattern.data(), bad);
  EXPECT_EQ(pattern[5], fp_t(6));
  EXPECT_EQ(bad, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  std::vector<std::uint32_t> none;
  io.read_measurement(2, 3, pattern.data(), none);  // a negative count: no bad pixels
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(message_of([&] { io.read_measurement(2, 3, pattern.data(), none); }),
            "MEASUREMENT bad pixel count is 7, more than the pattern's 6 pixels");
}

TEST_F(wire, writes_go_out_as_they_are) {
  tcp_io& io = talk("");
  io.write_string("PROBES 1 ");
  const float raw[2] = {1.5f, -2};
  io.write_bytes(raw, sizeof raw);
  io.write_string("END ");
  io.end_conversation();
  std::string expected = "PROBES 1 ";
  // The length is given explicitly because the floats contain zero bytes, at which a plain C
  // string would end.
  expected.append(reinterpret_cast<const char*>(raw), sizeof raw);
  expected += "END ";
  EXPECT_EQ(sent(), expected);
}

// Writing to a closed connection raises SIGPIPE by default, which would end the whole test process
// instead of failing this test.
TEST_F(wire, writing_to_a_peer_that_has_gone_is_an_error_not_a_signal) {
  tcp_io& io = talk("");
  peer.reset();  // the peer closes its end
  const std::vector<char> block(1 << 20, 'x');
  const std::string message = message_of([&] {
    // The first writes can still succeed, as the system buffers them before it learns that the
    // peer is gone; 8 MiB in all give the error time to show.
    for (int k = 0; k < 8; ++k) io.write_bytes(block.data(), block.size());
    io.end_conversation();
  });
  // Only the start of the message is compared; the rest is left open.
  EXPECT_EQ(message.rfind("write bytes to tcp connection failed: ", 0), 0u) << message;
}

TEST_F(wire, traces_of_debug_bit_26) {
  debug::level(std::uint64_t(1) << debug::tcp_traffic);
  std::ostringstream out;
  // The trace goes to std::cout, so its buffer is swapped for the local stream and put back before
  // that stream is destroyed.
  std::streambuf* old = std::cout.rdbuf(out.rdbuf());
  tcp_io& io = talk("PROBES 12 ");
  io.read_and_compare_id("PROBES");
  io.read_int64("PROBES count");
  io.write_string("END ");
  std::cout.rdbuf(old);
  // Each trace gives the direction and the byte count, separator included: "PROBES " is 7 bytes
  // read, "12 " is 3, and "END " is 4 written.
  EXPECT_EQ(out.str(), "TCP/IP R7:\nPROBES \nTCP/IP R3:\n12 \nTCP/IP W4:\nEND \n");
}

struct address_case {
  std::string text, host, port, message;
};

// Colons do not delimit anything, which lets an IPv6 address such as ::1 stand unbracketed as the
// host.
TEST(tcp_address, forms) {
  const std::vector<address_case> cases = {
      {"tcp@127.0.0.1#5555", "127.0.0.1", "5555", ""},
      {"tcp@::1#5555", "::1", "5555", ""},
      {"tcp@a@b#1#2", "a@b#1", "2", ""},  // the first at sign, the last number sign
      {"udp@127.0.0.1#5555", "", "", "udp - unsupported protocol"},
      {"tcp@#5555", "", "", "address not found in tcp@address#port"},
      {"tcp@127.0.0.1#", "", "", "port not found in tcp@address#port"},
      {"tcp:127.0.0.1:5555", "", "", "@ sign not found in tcp@address#port"},
      {"tcp@127.0.0.1", "", "", "# sign not found in tcp@address#port"},
      {"tcp@127.0.0.1#70000", "", "", "port must be a decimal number from 0 to 65535 in tcp@address#port: 70000"},
      {"tcp@127.0.0.1#-1", "", "", "port must be a decimal number from 0 to 65535 in tcp@address#port: -1"},
  };
  for (const address_case& c : cases) {
    try {
      const tcp_io::tcp_address a(c.text);
      // Getting here means that the text was accepted, so a row that expects a message fails at
      // this point; refused texts are compared in the handler.
      EXPECT_EQ(c.message, "") << c.text;
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
    } catch (const zantho_exception& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
}

}  // namespace
