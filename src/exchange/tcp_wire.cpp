// The wire primitives of the TCP back end: tokens, integers, identifiers, raw blocks, element
// types and numeric blocks with their dimensions. Only rank 0 holds the stream; one thread at a
// time uses it.
#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/checked_size.h"
#include "core/debug.h"
#include "exchange/tcp_io.h"
#include "exchange/tcp_support.h"

namespace zantho {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "raw blocks on the wire are the machine's little-endian images");

namespace {

// Elements converted per step when the peer's precision differs from the destination's.
constexpr std::uint64_t conversion_step = 4096;

std::uint64_t element_size(int kind) {
  // The two bits act independently: one doubles 4 bytes to 8, the other doubles the result, so a
  // double-precision complex element takes 16 bytes.
  return ((kind & tcp_io::double_bit) ? 8 : 4) * ((kind & tcp_io::complex_bit) ? 2 : 1);
}

// The consumed count is passed separately because it includes the separator even when the text
// does not. The critical section has the same name as the one in write_string, so traces of reads
// and writes do not mix.
void trace_read(std::uint64_t consumed, const char* text, std::size_t length, const char* tail) {
  if (!debug::traces(debug::tcp_traffic)) return;
#pragma omp critical(cout)
  {
    std::cout << "TCP/IP R" << consumed << ":\n";
    std::cout.write(text, std::streamsize(length));
    std::cout << tail << std::flush;
  }
}

}  // namespace

// Takes characters up to the next space, consumes that space and stores the token with a
// terminating zero. The token may be empty; the result is its length without the separator.
std::uint32_t tcp_io::read_string(char* buf, std::uint32_t len) const {
  check_stream();
  const char* overflow = "integer parsing buffer overflow (maybe a missing separator)";
  if (len == 0) throw zantho_exception(overflow);
  std::FILE* in = sockf->input();
  std::uint32_t n = 0;
  for (;;) {
    const int c = fgetc_unlocked(in);
    if (c == EOF) {
      // Saved at once, since later library calls may change errno before the message is built.
      const int error = errno;
      if (ferror_unlocked(in)) throw zantho_exception("read char from tcp connection failed: " + system_text(error));
      if (feof_unlocked(in)) throw zantho_exception("unexpected end of tcp stream while reading integer");
      throw zantho_exception("internal error: unexpected result from fgetc_unlocked()");
    }
    if (c == ' ') break;
    // Tested before storing, so that one place stays free for the terminator: a buffer of 14 holds
    // at most 13 characters.
    if (n + 1 >= len) throw zantho_exception(overflow);
    buf[n++] = char(c);
  }
  buf[n] = '\0';
  trace_read(std::uint64_t(n) + 1, buf, n, " \n");
  return n;
}

std::int64_t tcp_io::read_int64(const std::string& field) const {
  // At most 13 characters fit, which no long long can overflow, so strtoll needs no range check.
  char buf[14];
  const std::uint32_t n = read_string(buf, sizeof buf);
  char* end = nullptr;
  const long long value = std::strtoll(buf, &end, 10);
  const auto token = [&] { return "\"" + std::string(buf, n) + "\""; };
  if (end == buf) throw zantho_exception("expected a number for " + field + " from the peer, got " + token());
  // Comparing with the token's full length rejects trailing characters such as the x in "12x", and
  // also a zero byte inside the token, where strtoll would stop.
  if (end != buf + n)
    throw zantho_exception("integer followed by separator expected from input stream for " + field + ", got " +
                           token());
  return value;
}

// Reads exactly the length of the expected id plus one byte, so nothing of the following field is
// consumed. A longer name that begins with the id fails at the separator test.
void tcp_io::read_and_compare_id(const char* id) const {
  const std::size_t n = std::strlen(id);
  char buf[32];
  ZANTHO_ASSERT(n + 1 <= sizeof buf);
  read_bytes(buf, n + 1);
  trace_read(n + 1, buf, n + 1, "\n");
  if (std::memcmp(buf, id, n) != 0) throw zantho_exception(std::string("expected data id not found: ") + id);
  if (buf[n] != ' ') throw zantho_exception(std::string("separator missing after data id: ") + id);
}

void tcp_io::read_bytes(void* buf, std::uint64_t n) const {
  check_stream();
  if (n == 0) return;
  std::FILE* in = sockf->input();
  if (fread_unlocked(buf, 1, n, in) == n) return;
  const int error = errno;
  if (ferror_unlocked(in)) throw zantho_exception("read bytes from tcp connection failed: " + system_text(error));
  if (feof_unlocked(in)) throw zantho_exception("unexpected end of tcp stream while reading bytes");
  throw zantho_exception("internal error: unexpected result from fread_unlocked()");
}

// Only queues the bytes: the stream sends them when a later write no longer fits its buffer, or in
// finish().
void tcp_io::write_bytes(const void* buf, std::uint64_t n) const {
  check_stream();
  sockf->write(buf, n);
}

// Adds no separator or terminator to what is sent, so the text must bring its own; the extra
// newline goes to the trace only.
void tcp_io::write_string(const std::string& text) const {
  if (debug::traces(debug::tcp_traffic)) {
#pragma omp critical(cout)
    std::cout << "TCP/IP W" << text.size() << ":\n" << text << "\n" << std::flush;
  }
  write_bytes(text.data(), text.size());
}

// Two letters and the terminator fill the buffer, so a third letter already fails in read_string.
int tcp_io::read_type_id() const {
  char buf[3];
  const std::uint32_t n = read_string(buf, sizeof buf);
  int kind;
  if (buf[0] == 'F')
    kind = kind_f;
  else if (buf[0] == 'D')
    kind = kind_d;
  else if (buf[0] == 'C' && buf[1] == 'F')
    kind = kind_cf;
  else if (buf[0] == 'C' && buf[1] == 'D')
    kind = kind_cd;
  else
    throw zantho_exception(std::string("unknown type id: ") + buf);
  // The choice above looks at the first letter alone for F and D; the length then rejects a token
  // such as "FD".
  if (n != ((kind & complex_bit) ? 2u : 1u))
    throw zantho_exception("type id parsing error (maybe a missing separator)");
  return kind;
}

std::uint64_t tcp_io::read_dimensions(const char* id, const std::vector<std::uint64_t>& dims) const {
  std::uint64_t count = 1;
  for (std::size_t k = 0; k < dims.size(); ++k) {
    const std::int64_t d = read_int64(std::string(id) + " dimension " + std::to_string(k + 1));
    // The sign is tested first, because the conversion would turn -1 into 2^64 - 1.
    if (d < 0 || std::uint64_t(d) != dims[k]) throw zantho_exception("unexpected int64 binary blob dimension");
    count = checked_mul(count, dims[k], "binary blob size");
  }
  return count;
}

// The reads follow the order on the wire: id, dimensions, type id, values. The peer may choose the
// precision, but real or complex must agree with the destination.
void tcp_io::read_fp_blob(const char* id, void* dest, std::uint64_t dest_bytes, const std::vector<std::uint64_t>& dims,
                          int dest_kind) const {
  read_and_compare_id(id);
  const std::uint64_t count = read_dimensions(id, dims);
  // Checked before a value is stored, so the caller's buffer size, the dimensions and dest_kind
  // have to agree.
  if (checked_mul(count, element_size(dest_kind), "binary blob size") != dest_bytes)
    throw zantho_exception("internal error: inconsistent data buffer size");
  const int kind = read_type_id();
  if ((kind ^ dest_kind) & complex_bit) throw zantho_exception("type mismatch for binary blob");

  // A complex element counts as two reals, so the conversions below need no complex case: 3
  // complex elements are 6 reals.
  const std::uint64_t reals = count * ((kind & complex_bit) ? 2 : 1);
  if ((kind & double_bit) == (dest_kind & double_bit)) {
    read_bytes(dest, dest_bytes);
  } else if (dest_kind & double_bit) {
    // Single-precision values widened in place, last to first: value i's double never covers
    // a float that is still to be read.
    read_bytes(dest, reals * sizeof(float));
    char* bytes = static_cast<char*>(dest);
    // With 3 reals, bytes 8-11 widen into 16-23, then 4-7 into 8-15, then 0-3 into 0-7. Testing
    // before the decrement ends the unsigned loop at 0 and skips it when there are no values.
    for (std::uint64_t i = reals; i-- > 0;) {
      float f;
      // Copied out first, because value 0's double overwrites the very bytes its float came from.
      std::memcpy(&f, bytes + i * sizeof(float), sizeof f);
      const double d = f;
      std::memcpy(bytes + i * sizeof(double), &d, sizeof d);
    }
  } else {
    float* out = static_cast<float*>(dest);
    double step[conversion_step];
    for (std::uint64_t done = 0; done < reals;) {
      // The last step takes the remainder: 10000 reals arrive as 4096, 4096 and 1808.
      const std::uint64_t n = std::min(conversion_step, reals - done);
      read_bytes(step, n * sizeof(double));
      for (std::uint64_t i = 0; i < n; ++i) out[done + i] = float(step[i]);
      done += n;
    }
  }
}

// This block carries no type id, so the values follow the dimensions directly. The destination
// must hold the product of dims.
void tcp_io::read_uint32_blob(const char* id, std::uint32_t* dest, const std::vector<std::uint64_t>& dims) const {
  read_and_compare_id(id);
  const std::uint64_t count = read_dimensions(id, dims);
  read_bytes(dest, checked_mul(count, sizeof(std::uint32_t), "binary blob size"));
}

std::int64_t tcp_io::read_version() const {
  read_and_compare_id("VERSION");
  const std::int64_t version = read_int64("VERSION number");
  // Only version 1 gets past this line, so callers can receive no other value.
  if (version != 1) throw zantho_exception("unsupported tcp custom protocol version");
  return version;
}

void tcp_io::read_measurement(index_t rows, index_t cols, fp_t* pattern, std::vector<std::uint32_t>& bad_pixels) const {
  read_and_compare_id("MEASUREMENT");
  const char* const field = "MEASUREMENT bad pixel count";
  const std::int64_t bad = read_int64(field);
  const index_t pixels = checked_mul(rows, cols, "pattern size");
  // A pattern cannot have more bad pixels than pixels; nothing larger is allocated.
  if (bad > 0) require_within_pixels(std::uint64_t(bad), pixels, field, "the pattern's");
  read_fp_blob("DATA", pattern, checked_mul(pixels, sizeof(fp_t), "pattern size"), {rows, cols}, real_kind);
  // Without bad pixels no BADPIX block is read, and bad_pixels keeps what the caller had in it.
  if (bad < 1) return;
  // Two values per bad pixel, matching the dimensions {bad, 2} demanded below: 3 bad pixels need 6
  // elements.
  bad_pixels.resize(2 * std::size_t(bad));
  read_uint32_blob("BADPIX", bad_pixels.data(), {std::uint64_t(bad), 2});
}

}  // namespace zantho
