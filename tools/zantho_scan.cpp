// zantho_scan: a small simulated ptychographic scan for trying zantho out, and a measure of how
// close a reconstruction came to the object the scan was simulated from. `zantho_scan --help`
// prints what each command and option does (usage_text below).
//
// The diffraction patterns are the moduli of the unitary far-field transform of probe times
// object window, without noise: a run that converges reproduces the known object up to a
// global phase factor and a linear phase ramp. With several object slices the exit wave is that
// of zantho's multislice model: the wave leaving a slice crosses the gap to the next one by the
// angular spectrum, exp(i d kz) with kz = 2 pi / wavelength * sqrt(1 - x^2 - y^2), before it is
// multiplied by that slice.
#include <fftw3.h>
#include <hdf5.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace {

using cplx = std::complex<double>;

struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void check(bool ok, const std::string& what) {
  if (!ok) throw failure(what);
}

// Closes an HDF5 identifier when it goes out of scope.
class handle {
 public:
  handle(hid_t identifier, herr_t (*closer)(hid_t), const std::string& what) : id(identifier), close(closer) {
    check(id >= 0, what);
  }
  handle(handle&& other) noexcept : id(other.id), close(other.close) { other.id = -1; }
  handle(const handle&) = delete;
  handle& operator=(const handle&) = delete;
  ~handle() {
    if (id >= 0) close(id);
  }
  operator hid_t() const { return id; }

 private:
  hid_t id;
  herr_t (*close)(hid_t);
};

handle complex_type() {
  handle t(H5Tcreate(H5T_COMPOUND, sizeof(cplx)), H5Tclose, "complex type");
  check(H5Tinsert(t, "r", 0, H5T_NATIVE_DOUBLE) >= 0, "complex type");
  check(H5Tinsert(t, "i", sizeof(double), H5T_NATIVE_DOUBLE) >= 0, "complex type");
  return t;
}

handle create_group(hid_t loc, const std::string& name) {
  return handle(H5Gcreate2(loc, name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose,
                "cannot create group " + name);
}

void write_dataset(hid_t loc, const std::string& name, hid_t type, const std::vector<hsize_t>& dims,
                   const void* data) {
  handle space(H5Screate_simple(int(dims.size()), dims.data(), nullptr), H5Sclose, "dataspace of " + name);
  handle set(H5Dcreate2(loc, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose,
             "cannot create " + name);
  check(H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0, "cannot write " + name);
}

template <typename T>
void write_scalar_attribute(hid_t loc, const char* name, hid_t type, T value) {
  handle space(H5Screate(H5S_SCALAR), H5Sclose, "scalar space");
  handle attr(H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
              std::string("cannot create attribute ") + name);
  check(H5Awrite(attr, type, &value) >= 0, std::string("cannot write attribute ") + name);
}

struct scan {
  int probe_size = 32;
  int object_size = 128;
  int step = 4;
  unsigned seed = 7;
  bool grouped = false;
  double photons = 0;           // summed probe intensity; 0: as made
  int modules = 1;              // modules per detector side
  int gap = 0;                  // pixels between neighbouring modules
  int detector_bad_pixels = 0;  // bad module pixels of the detector
  int pattern_bad_pixels = 0;   // further bad module pixels of every pattern
  double bad_pixel_value = 0;   // the amplitude stored at the bad pixels
  int slices = 1;                // object slices along the beam
  double slice_distance = 5e-6;  // gap between neighbouring slices
  double wavelength = 1e-10;
  double pixel_size = 1e-8;      // object pixel size in both directions
  bool known_object = false;     // initial conditions with the known object, not a flat one

  std::vector<cplx> probe;   // probe_size^2
  std::vector<cplx> object;  // object_size^2 per slice, slice after slice
  std::vector<std::uint64_t> positions;  // (row, col) pairs
  std::vector<double> amplitudes;        // one probe_size^2 frame per position
  std::vector<std::uint8_t> region;      // well illuminated object pixels
  std::vector<std::uint64_t> module_rows;  // (rows, columns, first row, first column) per module
  std::vector<std::uint8_t> in_module;     // per detector pixel
  std::vector<std::uint64_t> detector_bad;               // (row, col) pairs
  std::vector<std::vector<std::uint64_t>> pattern_bad;   // per position: (row, col) pairs
};

// A probe with a soft edge and a curved phase: structured enough that its far field spreads
// over the detector.
void make_probe(scan& s) {
  const int n = s.probe_size;
  s.probe.resize(std::size_t(n) * n);
  const double c = 0.5 * (n - 1), r0 = 0.3 * n;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double r2 = ((i - c) * (i - c) + (j - c) * (j - c)) / (r0 * r0);
      s.probe[std::size_t(i) * n + j] = std::exp(-r2 * r2) * std::polar(1.0, 1.5 * r2);
    }
  if (s.photons <= 0) return;
  double total = 0;
  for (const cplx& v : s.probe) total += std::norm(v);
  const double scale = std::sqrt(s.photons / total);
  for (cplx& v : s.probe) v *= scale;
}

// modules x modules modules with `gap` pixels between neighbours; the last module of a row or
// column takes what is left of the frame.
void make_modules(scan& s) {
  const int n = s.probe_size, m = s.modules;
  const int width = (n - (m - 1) * s.gap) / m;
  check(m >= 1 && s.gap >= 0 && width >= 1, "the modules and gaps do not fit the detector");
  s.in_module.assign(std::size_t(n) * n, 0);
  auto extent = [&](int k) { return k + 1 < m ? width : n - (m - 1) * (width + s.gap); };
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j) {
      const int r0 = i * (width + s.gap), c0 = j * (width + s.gap);
      s.module_rows.insert(s.module_rows.end(), {std::uint64_t(extent(i)), std::uint64_t(extent(j)),
                                                 std::uint64_t(r0), std::uint64_t(c0)});
      for (int r = r0; r < r0 + extent(i); ++r)
        for (int c = c0; c < c0 + extent(j); ++c) s.in_module[std::size_t(r) * n + c] = 1;
    }
}

// `count` distinct module pixels, none of `taken`, as (row, col) pairs.
std::vector<std::uint64_t> pick_module_pixels(const scan& s, int count, const std::vector<std::uint64_t>& taken,
                                              std::mt19937& rng) {
  if (count == 0) return {};
  const std::size_t n = std::size_t(s.probe_size);
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < s.in_module.size(); ++k) {
    bool used = false;
    for (std::size_t t = 0; t + 1 < taken.size(); t += 2) used = used || taken[t] * n + taken[t + 1] == k;
    if (s.in_module[k] && !used) free.push_back(k);
  }
  check(count >= 0 && std::size_t(count) <= free.size(), "more bad pixels than module pixels");
  std::shuffle(free.begin(), free.end(), rng);
  std::vector<std::uint64_t> pixels;
  for (int b = 0; b < count; ++b) pixels.insert(pixels.end(), {free[std::size_t(b)] / n, free[std::size_t(b)] % n});
  return pixels;
}

void make_bad_pixels(scan& s, std::mt19937& rng) {
  s.detector_bad = pick_module_pixels(s, s.detector_bad_pixels, {}, rng);
  s.pattern_bad.clear();
  for (std::size_t p = 0; p < s.positions.size() / 2; ++p)
    s.pattern_bad.push_back(pick_module_pixels(s, s.pattern_bad_pixels, s.detector_bad, rng));
}

// One object slice of smooth random blobs in amplitude (0.5 to 1) and phase (-1 to 1 rad),
// appended to s.object.
void add_slice(scan& s, std::mt19937& rng) {
  const int n = s.object_size;
  std::vector<double> amp(std::size_t(n) * n, 0.0), phase(std::size_t(n) * n, 0.0);
  std::uniform_real_distribution<double> where(0.0, n), width(2.0, 8.0), weight(-1.0, 1.0);
  for (int b = 0; b < 60; ++b) {
    const double ci = where(rng), cj = where(rng), w = width(rng), a = weight(rng), p = weight(rng);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const double g = std::exp(-((i - ci) * (i - ci) + (j - cj) * (j - cj)) / (2 * w * w));
        amp[std::size_t(i) * n + j] += a * g;
        phase[std::size_t(i) * n + j] += p * g;
      }
  }
  for (std::size_t k = 0; k < amp.size(); ++k)
    s.object.push_back((0.75 + 0.25 * std::tanh(amp[k])) * std::polar(1.0, std::tanh(phase[k])));
}

// The object's slices, each with its own blobs.
void make_object(scan& s, std::mt19937& rng) {
  s.object.clear();
  for (int slice = 0; slice < s.slices; ++slice) add_slice(s, rng);
}

// A raster of positions about `step` apart from the first to the last row and column where a
// window fits (so every object row and column is illuminated), interior ones with one pixel of
// jitter.
void make_positions(scan& s, std::mt19937& rng) {
  const int last = s.object_size - s.probe_size;
  check(last >= 2 && s.step >= 1, "the object must be larger than the probe");
  const int n = (last + s.step - 1) / s.step + 1;
  std::uniform_int_distribution<int> jitter(-1, 1);
  auto place = [&](int k) {
    const int x = int(std::lround(double(k) * last / (n - 1)));
    return std::uint64_t(k == 0 || k == n - 1 ? x : std::clamp(x + jitter(rng), 0, last));
  };
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      s.positions.push_back(place(r));
      s.positions.push_back(place(c));
    }
}

// The propagator across one slice gap on the n x n frame, in the transform's order (frequency
// 0 at index 0): exp(i d kz), kz = 2 pi / wavelength * sqrt(1 - x^2 - y^2), where a frequency
// a rows and b columns from the centre row (n + 1) / 2 and column (n + 1) / 2 has
// y = a * wavelength / (n * pixel size) and x = b * wavelength / (n * pixel size).
std::vector<cplx> gap_propagator(const scan& s) {
  const int n = s.probe_size;
  const double pi = 3.141592653589793, step = s.wavelength / (double(n) * s.pixel_size);
  check(step * (n / 2 + 1) * std::sqrt(2.0) < 1, "the wavelength is too long for the pixel size (evanescent waves)");
  const int centre = (n + 1) / 2;
  std::vector<cplx> propagator(std::size_t(n) * n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      const double y = std::abs(r - centre) * step, x = std::abs(c - centre) * step;
      const double kz = 2 * pi / s.wavelength * std::sqrt(1 - (x * x + y * y));
      const std::size_t at = std::size_t((r - centre + n) % n) * n + std::size_t((c - centre + n) % n);
      propagator[at] = std::polar(1.0, s.slice_distance * kz);
    }
  return propagator;
}

// Far-field amplitudes |F(exit wave)| / sqrt(N) of every position, and the pixels where the
// summed probe intensity reaches a tenth of its maximum. The exit wave is probe times the
// window of slice 0, then for each further slice: carried across the gap, times its window.
void make_patterns(scan& s) {
  const int n = s.probe_size, m = s.object_size;
  const std::size_t frame = std::size_t(n) * n, npos = s.positions.size() / 2, slice_size = std::size_t(m) * m;
  const std::vector<cplx> propagator = s.slices > 1 ? gap_propagator(s) : std::vector<cplx>();
  std::vector<cplx> wave(frame);
  fftw_complex* w = reinterpret_cast<fftw_complex*>(wave.data());
  fftw_plan plan = fftw_plan_dft_2d(n, n, w, w, FFTW_FORWARD, FFTW_ESTIMATE);
  fftw_plan back = fftw_plan_dft_2d(n, n, w, w, FFTW_BACKWARD, FFTW_ESTIMATE);
  std::vector<double> illumination(slice_size, 0.0);
  s.amplitudes.resize(npos * frame);
  const double scale = 1.0 / std::sqrt(double(frame));
  for (std::size_t p = 0; p < npos; ++p) {
    const std::size_t r0 = s.positions[2 * p], c0 = s.positions[2 * p + 1];
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        const std::size_t o = (r0 + i) * m + c0 + j;
        const cplx pr = s.probe[std::size_t(i) * n + j];
        wave[std::size_t(i) * n + j] = pr * s.object[o];
        illumination[o] += std::norm(pr);
      }
    for (int slice = 1; slice < s.slices; ++slice) {
      fftw_execute(plan);
      for (std::size_t k = 0; k < frame; ++k) wave[k] *= propagator[k];
      fftw_execute(back);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          wave[std::size_t(i) * n + j] *= s.object[slice * slice_size + (r0 + i) * m + c0 + j] / double(frame);
    }
    fftw_execute(plan);
    double* amplitude = &s.amplitudes[p * frame];
    for (std::size_t k = 0; k < frame; ++k) amplitude[k] = s.in_module[k] ? std::abs(wave[k]) * scale : 0.0;
    for (const std::vector<std::uint64_t>* bad : {&s.detector_bad, &s.pattern_bad[p]})
      for (std::size_t t = 0; t + 1 < bad->size(); t += 2)
        amplitude[(*bad)[t] * std::size_t(n) + (*bad)[t + 1]] = s.bad_pixel_value;
  }
  fftw_destroy_plan(back);
  fftw_destroy_plan(plan);
  double peak = 0;
  for (double v : illumination) peak = std::max(peak, v);
  s.region.resize(illumination.size());
  for (std::size_t k = 0; k < illumination.size(); ++k) s.region[k] = illumination[k] >= 0.1 * peak;
}

void write_detector(hid_t group, const scan& s) {
  const std::uint64_t n = std::uint64_t(s.probe_size);
  write_scalar_attribute(group, "rows", H5T_NATIVE_UINT64, n);
  write_scalar_attribute(group, "columns", H5T_NATIVE_UINT64, n);
  write_dataset(group, "modules", H5T_NATIVE_UINT64, {s.module_rows.size() / 4, 4}, s.module_rows.data());
  if (!s.detector_bad.empty())
    write_dataset(group, "bad_pixels", H5T_NATIVE_UINT64, {s.detector_bad.size() / 2, 2}, s.detector_bad.data());
}

void write_measurements(const std::string& path, const scan& s) {
  handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose, "cannot create " + path);
  const std::uint64_t probe_size[2] = {std::uint64_t(s.probe_size), std::uint64_t(s.probe_size)};
  const std::uint64_t object_size[2] = {std::uint64_t(s.object_size), std::uint64_t(s.object_size)};
  write_dataset(file, "probes", H5T_NATIVE_UINT64, {1, 2}, probe_size);
  write_dataset(file, "objects", H5T_NATIVE_UINT64, {1, 2}, object_size);
  const hsize_t n = hsize_t(s.probe_size), frame = n * n, npos = s.positions.size() / 2;
  if (!s.grouped) {
    handle detectors = create_group(file, "detectors");
    write_detector(create_group(detectors, "detector_0"), s);
    handle measurements = create_group(file, "measurements");
    for (hsize_t p = 0; p < npos; ++p) {
      handle g = create_group(measurements, "measurement_" + std::to_string(p));
      for (const char* name : {"detector", "probe", "object"}) write_scalar_attribute(g, name, H5T_NATIVE_UINT, 0u);
      handle space(H5Screate_simple(1, std::vector<hsize_t>{2}.data(), nullptr), H5Sclose, "position space");
      handle attr(H5Acreate2(g, "position", H5T_NATIVE_UINT64, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                  "position attribute");
      check(H5Awrite(attr, H5T_NATIVE_UINT64, &s.positions[2 * p]) >= 0, "position attribute");
      write_dataset(g, "diff_pat", H5T_NATIVE_DOUBLE, {n, n}, &s.amplitudes[p * frame]);
      const std::vector<std::uint64_t>& bad = s.pattern_bad[p];
      if (!bad.empty()) write_dataset(g, "bad_pixels", H5T_NATIVE_UINT64, {bad.size() / 2, 2}, bad.data());
    }
    return;
  }
  // Grouped layout: two measurement groups that store intensities scaled by max_sum = N, so
  // that the reader's sqrt(x * N / max_sum) gives back the amplitudes.
  write_scalar_attribute(file, "format", H5T_NATIVE_INT, 2);
  handle detector = create_group(file, "detector");
  write_detector(create_group(detector, "n0"), s);
  handle measurement = create_group(file, "measurement");
  const hsize_t split = npos / 2;
  for (int g = 0; g < 2; ++g) {
    const hsize_t first = g == 0 ? 0 : split, count = g == 0 ? split : npos - split;
    handle group = create_group(measurement, "n" + std::to_string(g));
    for (const char* name : {"detector", "probe", "object"}) write_scalar_attribute(group, name, H5T_NATIVE_UINT, 0u);
    write_scalar_attribute(group, "max_sum", H5T_NATIVE_UINT64, std::uint64_t(frame));
    std::vector<double> intensities(&s.amplitudes[first * frame], &s.amplitudes[(first + count) * frame]);
    for (double& v : intensities) v *= v;
    write_dataset(group, "data", H5T_NATIVE_DOUBLE, {count, n, n}, intensities.data());
    write_dataset(group, "positions", H5T_NATIVE_UINT64, {count, 2}, &s.positions[2 * first]);
    if (s.pattern_bad_pixels == 0) continue;
    // The patterns' bad pixels one after another; entry j of the index ends pattern j's.
    std::vector<std::uint64_t> bad, index;
    for (hsize_t p = first; p < first + count; ++p) {
      bad.insert(bad.end(), s.pattern_bad[p].begin(), s.pattern_bad[p].end());
      index.push_back(bad.size() / 2);
    }
    write_dataset(group, "bad_pixels", H5T_NATIVE_UINT64, {bad.size() / 2, 2}, bad.data());
    write_dataset(group, "bad_pixels_index", H5T_NATIVE_UINT64, {count}, index.data());
  }
}

void write_initial(const std::string& path, const scan& s) {
  handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose, "cannot create " + path);
  handle type = complex_type();
  const hsize_t n = hsize_t(s.probe_size), m = hsize_t(s.object_size);
  write_dataset(create_group(file, "probes"), "probe_0", type, {n, n}, s.probe.data());
  handle objects = create_group(file, "objects");
  if (s.known_object && s.slices > 1)
    write_dataset(objects, "object_0", type, {hsize_t(s.slices), 1, m, m}, s.object.data());
  else if (s.known_object)
    write_dataset(objects, "object_0", type, {m, m}, s.object.data());
  else
    write_dataset(objects, "object_0", type, {m, m}, std::vector<cplx>(m * m, cplx(1.0, 0.0)).data());
}

void write_truth(const std::string& path, const scan& s) {
  handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose, "cannot create " + path);
  handle type = complex_type();
  const hsize_t n = hsize_t(s.probe_size), m = hsize_t(s.object_size);
  write_dataset(file, "probe", type, {n, n}, s.probe.data());
  if (s.slices == 1) {
    write_dataset(file, "object", type, {m, m}, s.object.data());
  } else {
    write_dataset(file, "object", type, {hsize_t(s.slices), m, m}, s.object.data());
    write_scalar_attribute(file, "slice_distance", H5T_NATIVE_DOUBLE, s.slice_distance);
    write_scalar_attribute(file, "wavelength", H5T_NATIVE_DOUBLE, s.wavelength);
    write_scalar_attribute(file, "pixel_size", H5T_NATIVE_DOUBLE, s.pixel_size);
  }
  write_dataset(file, "region", H5T_NATIVE_UINT8, {m, m}, s.region.data());
}

// The zantho options that give a run the scan's multislice geometry: the true distance between
// each pair of neighbouring slices, the wavelength and the pixel size.
std::string multislice_options(const scan& s) {
  std::string distances;
  char number[64];
  std::snprintf(number, sizeof number, "%.10g", s.slice_distance);
  for (int gap = 1; gap < s.slices; ++gap) distances += (gap > 1 ? ":" : "") + std::string(number);
  char text[256];
  std::snprintf(text, sizeof text, "--slice_distances=%s --wavelength=%.10g --drow=%.10g", distances.c_str(),
                s.wavelength, s.pixel_size);
  return text;
}

// Creates dir and its missing parents, as mkdir -p does; a directory already there is kept.
void make_directory(const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (!error && !std::filesystem::is_directory(dir, error)) error = std::make_error_code(std::errc::not_a_directory);
  check(!error, "cannot create directory " + dir + ": " + error.message());
}

// The number that an option's text spells whole ("12", "1e6", "inf"); a text with anything
// else in it ("abc", "12x", "") or out of the type's range ends the run.
double real_value(const std::string& option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  check(end != text && *end == '\0' && errno != ERANGE, "the value of " + option + " is not a number: \"" + text + "\"");
  return v;
}

// The whole of text as a finite number above 0 (for the multislice options).
double positive_number(const std::string& option, const char* text) {
  const double v = real_value(option, text);
  check(v > 0 && std::isfinite(v), option + " needs a number above 0, not " + text);
  return v;
}

int whole_value(const std::string& option, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  check(end != text && *end == '\0' && errno != ERANGE && v >= INT_MIN && v <= INT_MAX,
        "the value of " + option + " is not a whole number: \"" + text + "\"");
  return int(v);
}

int simulate(int argc, char** argv) {
  scan s;
  std::string dir;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    auto text = [&]() {
      check(i + 1 < argc, "missing value of " + a);
      return argv[++i];
    };
    auto value = [&]() { return whole_value(a, text()); };
    if (a == "--grouped")
      s.grouped = true;
    else if (a == "--probe")
      s.probe_size = value();
    else if (a == "--object")
      s.object_size = value();
    else if (a == "--step")
      s.step = value();
    else if (a == "--seed")
      s.seed = unsigned(value());
    else if (a == "--photons")
      s.photons = real_value(a, text());
    else if (a == "--modules")
      s.modules = value();
    else if (a == "--gap")
      s.gap = value();
    else if (a == "--detector-bad-pixels")
      s.detector_bad_pixels = value();
    else if (a == "--pattern-bad-pixels")
      s.pattern_bad_pixels = value();
    else if (a == "--bad-pixel-value")
      s.bad_pixel_value = real_value(a, text());
    else if (a == "--known-object")
      s.known_object = true;
    else if (a == "--slices")
      s.slices = value();
    else if (a == "--slice-distance")
      s.slice_distance = positive_number(a, text());
    else if (a == "--wavelength")
      s.wavelength = positive_number(a, text());
    else if (a == "--pixel-size")
      s.pixel_size = positive_number(a, text());
    else if (dir.empty() && a.rfind("--", 0) != 0)
      dir = a;
    else
      throw failure("unexpected argument " + a);
  }
  check(!dir.empty(), "missing output directory");
  check(s.probe_size >= 8, "the probe must be at least 8 pixels wide");
  check(s.slices >= 1 && s.slices <= 16, "the number of slices must be 1 to 16");
  check(s.bad_pixel_value >= 0 && std::isfinite(s.bad_pixel_value), "the bad-pixel value must be an amplitude");
  make_directory(dir);
  std::mt19937 rng(s.seed);
  make_probe(s);
  make_object(s, rng);
  make_positions(s, rng);
  make_modules(s);
  make_bad_pixels(s, rng);
  make_patterns(s);
  write_measurements(dir + "/measurements.h5", s);
  write_initial(dir + "/initial.h5", s);
  write_truth(dir + "/truth.h5", s);
  std::printf("%zu positions, probe %dx%d, object %dx%d, %s layout: %s/measurements.h5, %s/initial.h5\n",
              s.positions.size() / 2, s.probe_size, s.probe_size, s.object_size, s.object_size,
              s.grouped ? "grouped" : "older", dir.c_str(), dir.c_str());
  if (s.slices > 1)
    std::printf("%d slices; the true geometry in zantho's options: %s\n", s.slices, multislice_options(s).c_str());
  return 0;
}

// Reads a complex dataset whole; dims receives its dimensions.
std::vector<cplx> read_complex(hid_t loc, const std::string& name, std::vector<hsize_t>& dims) {
  handle set(H5Dopen2(loc, name.c_str(), H5P_DEFAULT), H5Dclose, "cannot open " + name);
  handle space(H5Dget_space(set), H5Sclose, "dataspace of " + name);
  const int rank = H5Sget_simple_extent_ndims(space);
  check(rank >= 2 && rank <= 4, "unexpected rank of " + name);
  dims.assign(std::size_t(rank), 0);
  H5Sget_simple_extent_dims(space, dims.data(), nullptr);
  hsize_t n = 1;
  for (hsize_t d : dims) n *= d;
  std::vector<cplx> data(n);
  handle type = complex_type();
  check(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()) >= 0, "cannot read " + name);
  return data;
}

// The object of a solution argument file[:group] (a plain first colon separates).
std::vector<cplx> read_solution_object(const std::string& solution_arg, std::vector<hsize_t>& dims) {
  const std::size_t colon = solution_arg.find(':', 1);
  const std::string path = solution_arg.substr(0, colon);
  const std::string group = colon == std::string::npos ? "/" : solution_arg.substr(colon + 1);
  handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "cannot open " + path);
  handle dest(H5Gopen2(file, group.c_str(), H5P_DEFAULT), H5Gclose, "cannot open group " + group);
  return read_complex(dest, "objects/object_0", dims);
}

// Compares the solution's object with the known object of the truth file, or, given a
// reference solution, with that solution's object; over the truth file's illuminated pixels.
int compare(const std::string& truth_path, const std::string& solution_arg, const std::string& reference_arg) {
  handle truth(H5Fopen(truth_path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "cannot open " + truth_path);
  std::vector<hsize_t> tdims, sdims, rdims;
  std::vector<cplx> known = read_complex(truth, "object", tdims);
  // A truth of several slices holds them slice after slice: slice 0 comes first.
  const std::size_t rows = tdims[tdims.size() - 2], cols = tdims.back();
  std::vector<std::uint8_t> region(rows * cols);
  {
    handle set(H5Dopen2(truth, "region", H5P_DEFAULT), H5Dclose, "cannot open region");
    check(H5Dread(set, H5T_NATIVE_UINT8, H5S_ALL, H5S_ALL, H5P_DEFAULT, region.data()) >= 0, "cannot read region");
  }
  if (!reference_arg.empty()) {
    known = read_solution_object(reference_arg, rdims);
    check(rdims[rdims.size() - 2] == rows && rdims.back() == cols, "object sizes differ");
  }
  const std::vector<cplx> found = read_solution_object(solution_arg, sdims);
  check(sdims[sdims.size() - 2] == rows && sdims.back() == cols, "object sizes differ");

  // A linear phase ramp moves between object and probe without changing any pattern: take it
  // out first, estimated from the phase steps of found / known between neighbouring pixels.
  cplx row_step = 0, col_step = 0;
  auto ratio = [&](std::size_t k) { return found[k] * std::conj(known[k]); };
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t k = r * cols + c;
      if (!region[k]) continue;
      if (r + 1 < rows && region[k + cols]) row_step += ratio(k + cols) * std::conj(ratio(k));
      if (c + 1 < cols && region[k + 1]) col_step += ratio(k + 1) * std::conj(ratio(k));
    }
  const double kr = std::arg(row_step), kc = std::arg(col_step);

  // Then min over |c| = 1 of |known - c found| / |known| on the illuminated pixels (the first
  // rows*cols elements are slice 0, mode 0), with the estimated ramp or none, whichever fits.
  auto error_with_ramp = [&](double row_phase, double col_phase) {
    double nk = 0, nf = 0;
    cplx overlap = 0;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) {
        const std::size_t k = r * cols + c;
        if (!region[k]) continue;
        const cplx f = found[k] * std::polar(1.0, -(row_phase * double(r) + col_phase * double(c)));
        nk += std::norm(known[k]);
        nf += std::norm(f);
        overlap += std::conj(f) * known[k];
      }
    check(nk > 0, "empty comparison region");
    return std::sqrt(std::max(0.0, nk + nf - 2 * std::abs(overlap)) / nk);
  };
  const double error = std::min(error_with_ramp(0, 0), error_with_ramp(kr, kc));
  std::printf("object error (global phase and phase ramp removed, %s vs %s): %.6g\n", solution_arg.c_str(),
              reference_arg.empty() ? truth_path.c_str() : reference_arg.c_str(), error);
  return 0;
}

// The help text, with the defaults of a scan as made.
std::string usage_text() {
  const scan d;
  char text[6144];
  std::snprintf(
      text, sizeof text,
      "usage: zantho_scan simulate [--grouped] [--probe N] [--object N] [--step S] [--seed K]\n"
      "                            [--photons P] [--modules M] [--gap G] [--detector-bad-pixels B]\n"
      "                            [--pattern-bad-pixels B] [--bad-pixel-value V]\n"
      "                            [--slices N] [--slice-distance D] [--wavelength L] [--pixel-size P]\n"
      "                            [--known-object] DIR\n"
      "       zantho_scan compare TRUTH.h5 SOLUTION.h5[:GROUP] [REFERENCE.h5[:GROUP]]\n"
      "       zantho_scan --help\n"
      "\n"
      "simulate writes DIR/measurements.h5, DIR/initial.h5 (the known probe, a flat object) and\n"
      "DIR/truth.h5 (the known object, the mask of its well illuminated pixels), creating DIR and\n"
      "its missing parents. The patterns hold no noise.\n"
      "  --grouped                 the grouped measurement layout (default: the older layout)\n"
      "  --probe N                 N x N probe and detector pixels, at least 8 (default: %d)\n"
      "  --object N                N x N object pixels (default: %d)\n"
      "  --step S                  positions about S pixels apart (default: %d)\n"
      "  --seed K                  seed of the object, the position jitter and the bad pixels (default: %u)\n"
      "  --photons P               scales the probe so that its intensity sums to P, adding no noise\n"
      "                            (default: the probe as made, peak amplitude about 1)\n"
      "  --modules M               M x M detector modules (default: %d)\n"
      "  --gap G                   G pixels between neighbouring modules (default: %d)\n"
      "  --detector-bad-pixels B   B bad module pixels of the detector (default: %d)\n"
      "  --pattern-bad-pixels B    B further bad module pixels of every pattern (default: %d)\n"
      "  --bad-pixel-value V       the amplitude stored at the bad pixels, as a saturated or hot pixel\n"
      "                            reads (default: 0, as a dead pixel reads)\n"
      "  A pattern holds 0 in the gaps.\n"
      "  --slices N                N object slices along the beam, each its own object, with the wave\n"
      "                            carried between neighbouring slices as zantho's multislice model\n"
      "                            does (default: %d); initial.h5 holds one flat slice\n"
      "  --slice-distance D        the distance between neighbouring slices (default: %g)\n"
      "  --wavelength L            the wavelength (default: %g)\n"
      "  --pixel-size P            the object's pixel size in both directions (default: %g)\n"
      "  With several slices, truth.h5 holds them all and simulate prints the zantho options of\n"
      "  the true geometry (--slice_distances, --wavelength, --drow).\n"
      "  --known-object            initial.h5 holds the known object (every slice) in place of the\n"
      "                            flat one\n"
      "\n"
      "compare prints the relative error of object 0 (slice 0, mode 0) of SOLUTION against the\n"
      "known object of TRUTH (its slice 0), or against the object of REFERENCE, over the well\n"
      "illuminated pixels, after removing the global phase factor and the linear phase ramp (both\n"
      "pass between object and probe without changing a pattern).\n",
      d.probe_size, d.object_size, d.step, d.seed, d.modules, d.gap, d.detector_bad_pixels, d.pattern_bad_pixels,
      d.slices, d.slice_distance, d.wavelength, d.pixel_size);
  return text;
}

bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--help") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
  if (asks_for_help(argc, argv)) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  try {
    if (argc >= 3 && std::strcmp(argv[1], "simulate") == 0) return simulate(argc - 2, argv + 2);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "compare") == 0)
      return compare(argv[2], argv[3], argc == 5 ? argv[4] : "");
    std::fputs(usage_text().c_str(), stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zantho_scan: %s\n", e.what());
  }
  return 1;
}
