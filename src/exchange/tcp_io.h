#pragma once

// The TCP back end: the run's data come from a controlling peer process that listens on a TCP
// port, and the solution goes back to it. Only MPI rank 0 holds the connection; the other
// processes receive what they need from rank 0.
//
// The wire: tokens end in exactly one space; integers are decimal tokens; identifiers are
// upper-case keywords; numeric blocks are a keyword, one integer per dimension, for floating
// point an element-type token ("F", "D", "CF", "CD"), then the elements' raw little-endian
// bytes. Sources: tcp_connection.cpp (address, connection), tcp_stream.cpp (the socket's two
// directions and the orderly end), tcp_wire.cpp (primitives), tcp_geometry.cpp (scan
// geometry), tcp_setup.cpp (initial probes, objects, detectors), tcp_measurements.cpp (pattern
// transfer), tcp_result.cpp (solution to the peer).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/tcp_stream.h"
#include "exchange/zantho_io.h"

namespace zantho {

class tcp_io : public zantho_io {
 public:
  // Element kinds of floating-point blocks: bit 0 double precision, bit 1 complex.
  enum element_kind : int { kind_f = 0, kind_d = 1, kind_cf = 2, kind_cd = 3 };
  static constexpr int double_bit = 1;
  static constexpr int complex_bit = 2;
  // The kind of the build's complex_t and fp_t.
  static constexpr int complex_kind = kind_cf | (sizeof(fp_t) == sizeof(double) ? double_bit : 0);
  static constexpr int real_kind = kind_f | (sizeof(fp_t) == sizeof(double) ? double_bit : 0);

  // The option text "tcp@<host>#<port>", split at the first at sign and the last number sign.
  struct tcp_address {
    explicit tcp_address(const std::string& text);
    std::string host;
    std::string port;
  };

  // Parses the option address on every process; rank 0 connects to the peer (three passes
  // over the resolved addresses, 1, 2 and 4 seconds apart).
  explicit tcp_io(mode_generator& g);
  // Rank 0 talks over a stream socket that the caller has connected already; the back end
  // owns it from now on.
  tcp_io(mode_generator& g, unique_fd connected_socket, const tcp_time_limits& limits = {});
  ~tcp_io() override;

  void init_overlap_info() override;
  void read_initial_setup(measurement_vector& measurements, detector_list& detectors, gaps_list& gaps,
                          solution_vec* solution, iteration_vector& iterates) override;
  void write_solution(const solution_vec* solution, const feedback_list* dm_feedback,
                      const feedback_list* mlh_feedback) override;

  // Wire primitives, rank 0 only. Every failure throws zantho_exception.
  //
  // One token into buf (at most len - 1 bytes, zero-terminated); returns its length.
  std::uint32_t read_string(char* buf, std::uint32_t len) const;
  // One decimal integer token of at most 13 characters, the value of `field` (the messages
  // name it): a token that holds no number (empty, a sign alone) is refused, and so is one with
  // anything after its number.
  std::int64_t read_int64(const std::string& field) const;
  // The identifier id followed by one space.
  void read_and_compare_id(const char* id) const;
  void read_bytes(void* buf, std::uint64_t n) const;
  void write_bytes(const void* buf, std::uint64_t n) const;
  // The text's bytes as they are (the caller includes the trailing space).
  void write_string(const std::string& text) const;
  // After the last write: sends everything, waits until the peer has taken it and closes the
  // connection (tcp_stream::finish).
  void end_conversation();
  // "F", "D", "CF" or "CD" as an element kind.
  int read_type_id() const;
  // A floating-point block: identifier, the expected dimensions, type token, elements,
  // converted to the destination's kind (dest_bytes must match the element count).
  void read_fp_blob(const char* id, void* dest, std::uint64_t dest_bytes, const std::vector<std::uint64_t>& dims,
                    int dest_kind) const;
  // An unsigned 32-bit block: identifier, the expected dimensions, elements (one element for
  // an empty dimension list).
  void read_uint32_blob(const char* id, std::uint32_t* dest, const std::vector<std::uint64_t>& dims) const;
  // "VERSION" and the protocol version, which must be 1; returns it.
  std::int64_t read_version() const;
  // One pattern: "MEASUREMENT" with its count of bad pixels, the real "DATA" block of rows x
  // cols values, and the "BADPIX" block of (row, col) pairs when the count is at least 1.
  void read_measurement(index_t rows, index_t cols, fp_t* pattern, std::vector<std::uint32_t>& bad_pixels) const;

  tcp_address address;
  // Rank 0's connection while it stands.
  std::unique_ptr<tcp_stream> sockf;

  // Protocol state between the geometry and the initial setup: the counts the peer announced.
  std::uint32_t num_detectors = 0;
  bool is_initialized = false;
  std::vector<std::uint32_t> sent_probe_modes;
  std::vector<std::uint32_t> sent_object_modes;
  std::vector<std::uint32_t> sent_object_slices;

 private:
  void connect_to_peer();
  // A block's dimensions after its identifier, each equal to the expected one; returns the
  // element count.
  std::uint64_t read_dimensions(const char* id, const std::vector<std::uint64_t>& dims) const;
  void check_stream() const;
};

}  // namespace zantho
