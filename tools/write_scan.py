#!/usr/bin/env python3
"""Writes a scan of your own as zantho's input: a measurement file and an initial-conditions file.

From arrays saved with numpy.save:

    python3 tools/write_scan.py --patterns patterns.npy --positions positions.npy \\
        --probe probe.npy [--intensities] [--centred] [--pixel-size S [S]] [--older] \\
        [--modules modules.npy] [--bad-pixels bad.npy] [--mask mask.npy] \\
        [--keep-probe-scale] [--option NAME=VALUE ...] measurements.h5 initial.h5
    zantho measurements.h5 initial.h5 solution.h5

  patterns   (n, rows, cols) real: one far-field pattern per scan position, amplitudes, or
             intensities (photon counts) with --intensities. Without --centred the zero
             spatial frequency is pixel (0, 0) (numpy.fft's order); with --centred it is the
             frame centre (rows // 2, cols // 2), as a detector records it.
  positions  (n, 2) real: (row, column) of each scan position, in object pixels, or in metres
             with --pixel-size: the object pixel size, wavelength * distance / (frame pixels
             * detector pixel pitch), one value for both axes or two, along the rows then
             along the columns (--pixel-size 12.5e-9 10e-9, or 12.5e-9,10e-9, the form that
             --pixel-size= takes). Any origin: they are rounded and shifted so that the
             smallest row and column are 0; the object gets the smallest size that holds
             every probe window. The row of a position moves the probe window along the first
             axis of the patterns and the probe (docs/file-format.md, "Positions").
  probe      (rows, cols) or (modes, rows, cols) complex: the probe guess. It is scaled so that
             its intensity sums to the patterns' mean summed intensity (the object starts flat
             at 1) unless --keep-probe-scale.
  modules    (m, 4) integers: (rows, columns, first row, first column) of each detector
             module (the whole frame when absent); pixels outside every module are gaps.
  bad-pixels (b, 2) integers: (row, column) of the detector's bad pixels, inside modules;
             what the patterns hold there is not used (a dead pixel's 0 is fine).
  mask       (n, rows, cols) or (rows, cols), true (non-zero) where a pixel is valid, in the
             patterns' order (centred with --centred): module pixels invalid in every frame
             become the detector's bad pixels, the others each pattern's own bad pixels;
             invalid pixels in gaps are gaps already.
  --older    the older layout (one group per pattern, amplitudes) instead of the grouped
             layout (one dataset of all patterns, which keeps intensities as they are, with
             max_sum = rows * cols).
  --option   a reconstruction option stored with the initial conditions (the command line
             wins), e.g. --option diffmap_iterations=300.

Or import it and call the functions below; docs/file-format.md describes every file.
"""

import argparse
import math
import sys

import h5py
import numpy as np

# The reconstruction options that an initial-conditions file can hold, as attributes of its
# group, by stored type. propagator is stored as a number; slice_distances as a list.
UNSIGNED_OPTIONS = ("diffmap_iterations", "max_mlh_iterations", "probe_modes", "object_modes",
                    "dm_fixed_probe_iter", "mlh_distopt_interval", "mlh_distadj_interval")
REAL_OPTIONS = ("mlh_stop_at", "pfft_relaxation", "probe_regularization", "probe_radius",
                "signal_radius", "signal_center_row", "signal_center_column",
                "background_correction", "wavelength", "drow", "dcol", "detector_distance",
                "probe_normalization")
PROPAGATORS = ("fft", "fresnel", "nearfield")


def corner_positions(positions, pixel_size=1.0):
    """(n, 2) unsigned (row, column) of each probe window's first pixel in the object, from
    scan positions of any origin (object pixels, or metres with the object pixel size: one
    value, or (along the rows, along the columns))."""
    p = np.rint(np.asarray(positions, dtype=np.float64) / pixel_size)
    return (p - p.min(axis=0)).astype(np.uint64)


def object_shape_for(corners, frame_shape):
    """The smallest object that holds every probe window."""
    return tuple(int(c) + int(f) for c, f in zip(corners.max(axis=0), frame_shape))


def unshifted(frames):
    """Frames with the zero frequency at the centre moved to pixel (0, 0)."""
    return np.fft.ifftshift(frames, axes=(-2, -1))


def unshifted_pixels(pixels, frame_shape):
    """(row, column) pairs of centred frames in the frames that unshifted() gives."""
    p = np.asarray(pixels, dtype=np.int64).reshape(-1, 2)
    n = np.asarray(frame_shape, dtype=np.int64)
    return ((p - n // 2) % n).astype(np.uint64)


def _unshifted_runs(first, length, n):
    """A run of pixels [first, first + length) of a centred axis of n pixels, unshifted: one or
    two runs (first, length)."""
    start = (first - n // 2) % n
    if length == n:
        return [(0, n)]
    if start + length <= n:
        return [(start, length)]
    return [(start, n - start), (0, start + length - n)]


def unshifted_modules(modules, frame_shape):
    """Module rectangles (rows, columns, first row, first column) of centred frames in the
    frames that unshifted() gives; a module that the shift cuts becomes two or four."""
    out = []
    for rows, cols, row, col in np.asarray(modules, dtype=np.int64).reshape(-1, 4):
        for r0, nr in _unshifted_runs(row, rows, frame_shape[0]):
            for c0, nc in _unshifted_runs(col, cols, frame_shape[1]):
                out.append((nr, nc, r0, c0))
    return np.asarray(out, dtype=np.uint64)


def valid_pixels(frame_shape, modules=None, bad_pixels=None):
    """True on the pixels that the reconstruction uses: inside a module and not bad."""
    if modules is None:
        modules = [(frame_shape[0], frame_shape[1], 0, 0)]
    valid = np.zeros(frame_shape, dtype=bool)
    for rows, cols, row, col in np.asarray(modules, dtype=np.int64).reshape(-1, 4):
        valid[row:row + rows, col:col + cols] = True
    if bad_pixels is not None:
        for row, col in np.asarray(bad_pixels, dtype=np.int64).reshape(-1, 2):
            valid[row, col] = False
    return valid


def bad_pixels_from_mask(mask, modules=None):
    """The bad pixels that a valid-pixel mask, (n, rows, cols) or (rows, cols) and true where a
    pixel is valid, describes: (detector's bad pixels (b, 2), one (b_j, 2) array per frame, or
    None for a mask of one frame). Module pixels invalid in every frame are the detector's,
    the other invalid module pixels the frames' own; pixels outside every module are gaps
    already and listed nowhere."""
    mask = np.asarray(mask).astype(bool)
    frames = mask.reshape((-1,) + mask.shape[-2:])
    in_module = valid_pixels(frames.shape[1:], modules)
    everywhere = in_module & ~frames.any(axis=0)
    detector = np.argwhere(everywhere).astype(np.uint64)
    if mask.ndim == 2:
        return detector, None
    return detector, [np.argwhere(in_module & ~everywhere & ~m).astype(np.uint64) for m in frames]


def matched_probe(probe, amplitudes, valid):
    """The probe scaled so that its intensity sums to the patterns' mean summed intensity
    (the far-field transform keeps the sum), counted over the valid pixels, (rows, cols) or
    one frame of them per pattern, and extended to the whole frame."""
    squares = np.asarray(amplitudes, dtype=np.float64) ** 2
    valid = np.broadcast_to(np.asarray(valid, dtype=bool), squares.shape)
    counts = np.maximum(valid.sum(axis=(1, 2)), 1)
    energy = (np.where(valid, squares, 0).sum(axis=(1, 2)) * valid[0].size / counts).mean()
    return probe * np.sqrt(energy / np.sum(np.abs(probe) ** 2))


def write_measurements(path, patterns, corners, object_shape, intensities=False, older=False,
                       modules=None, detector_bad_pixels=None, pattern_bad_pixels=None):
    """The measurement file of one probe, one object and one detector.

    patterns: (n, rows, cols) in numpy.fft's order (see unshifted()); amplitudes, or
    intensities with intensities=True. The grouped layout stores intensities as they are with
    max_sum = rows * cols (the reader takes their square roots); the older layout stores
    amplitudes. corners: corner_positions(). modules: (m, 4) rows, columns, first row, first
    column (the whole frame when None). detector_bad_pixels: (b, 2) row, column.
    pattern_bad_pixels: None, or one (b_j, 2) array per pattern."""
    patterns = np.asarray(patterns)
    n, rows, cols = patterns.shape
    corners = np.asarray(corners, dtype=np.uint64).reshape(n, 2)
    if modules is None:
        modules = [(rows, cols, 0, 0)]
    own_bad = [np.asarray(b if b is not None else [], dtype=np.uint64).reshape(-1, 2)
               for b in (pattern_bad_pixels if pattern_bad_pixels is not None else [None] * n)]
    with h5py.File(path, "w") as f:
        f.create_dataset("probes", data=np.array([[rows, cols]], dtype=np.uint64))
        f.create_dataset("objects", data=np.array([object_shape], dtype=np.uint64))
        if not older:
            f.attrs.create("format", 2, dtype=np.int32)
        det = f.create_group("detectors/detector_0" if older else "detector/n0")
        det.attrs.create("rows", rows, dtype=np.uint64)
        det.attrs.create("columns", cols, dtype=np.uint64)
        det.create_dataset("modules", data=np.asarray(modules, dtype=np.uint64).reshape(-1, 4))
        if detector_bad_pixels is not None and len(detector_bad_pixels):
            det.create_dataset("bad_pixels", data=np.asarray(detector_bad_pixels, dtype=np.uint64).reshape(-1, 2))
        if older:
            data = patterns.astype(np.float64)
            if intensities:
                data = np.sqrt(np.maximum(data, 0))
            for k in range(n):
                g = f.create_group("measurements/measurement_%d" % k)
                for name in ("detector", "probe", "object"):
                    g.attrs.create(name, 0, dtype=np.uint32)
                g.attrs.create("position", corners[k], dtype=np.uint64)
                g.create_dataset("diff_pat", data=data[k])
                if len(own_bad[k]):
                    g.create_dataset("bad_pixels", data=own_bad[k])
            return
        g = f.create_group("measurement/n0")
        for name in ("detector", "probe", "object"):
            g.attrs.create(name, 0, dtype=np.uint32)
        if intensities:
            g.attrs.create("max_sum", rows * cols, dtype=np.uint64)
        g.create_dataset("data", data=patterns, chunks=(1, rows, cols), compression="gzip")
        g.create_dataset("positions", data=corners)
        if any(len(b) for b in own_bad):
            g.create_dataset("bad_pixels", data=np.concatenate(own_bad))
            g.create_dataset("bad_pixels_index", data=np.cumsum([len(b) for b in own_bad]).astype(np.uint64))


def write_initial(path, probe, object_shape, options=None):
    """The initial-conditions file: the probe guess (rows, cols) or (modes, rows, cols), a flat
    object of object_shape and, as attributes, reconstruction options (name: value)."""
    with h5py.File(path, "w") as f:
        f.create_dataset("probes/probe_0", data=np.asarray(probe, dtype=np.complex128))
        f.create_dataset("objects/object_0", data=np.ones(object_shape, dtype=np.complex128))
        for name, value in (options or {}).items():
            if name in UNSIGNED_OPTIONS:
                f.attrs.create(name, int(value), dtype=np.uint32)
            elif name in REAL_OPTIONS:
                f.attrs.create(name, float(value), dtype=np.float64)
            elif name == "propagator":
                f.attrs.create(name, PROPAGATORS.index(value), dtype=np.uint32)
            elif name == "slice_distances":
                distances = value.split(":") if isinstance(value, str) else value
                f.attrs.create(name, [float(d) for d in distances], dtype=np.float64)
            else:
                raise ValueError("%s is no option that the initial conditions hold" % name)


PIXEL_SIZE_VALUES = "one value, or two (along the rows, along the columns), each a finite number above 0"
PIXEL_SIZE_FORMS = "--pixel-size S, --pixel-size A B, --pixel-size A,B, --pixel-size=S or --pixel-size=A,B"


def _numbers(text):
    """The numbers of a text of numbers joined by commas; None for any other text."""
    try:
        return [float(v) for v in text.split(",")]
    except ValueError:
        return None


def _pixel_size(text):
    """--pixel-size's values joined by commas: one value for both axes, or two (along the rows,
    along the columns)."""
    values = _numbers(text)
    if values is None or len(values) > 2 or not all(math.isfinite(v) and v > 0 for v in values):
        raise argparse.ArgumentTypeError("%s, not '%s': %s" % (PIXEL_SIZE_VALUES, text, PIXEL_SIZE_FORMS))
    return values


def _joined_pixel_size(argv):
    """argv with the values that follow `--pixel-size` joined by commas into one argument
    `--pixel-size=A,B`, so that the file names that may follow stay positional arguments. A
    value given with `=` stands alone: numbers right after it join it with a space, as typed,
    for _pixel_size() to refuse instead of taking them for file names."""
    joined, i = [], 0
    while i < len(argv):
        name, equals, attached = argv[i].partition("=")
        i += 1
        if name != "--pixel-size":
            joined.append(argv[i - 1])
            continue
        following = []
        while i < len(argv) and _numbers(argv[i]) is not None:
            following.append(argv[i])
            i += 1
        if equals:
            joined.append(" ".join([name + "=" + attached] + following))
        else:
            joined.append(name + "=" + ",".join(following) if following else name)
    return joined


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage=argparse.SUPPRESS)
    parser.add_argument("--patterns", required=True)
    parser.add_argument("--positions", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--intensities", action="store_true")
    parser.add_argument("--centred", action="store_true")
    parser.add_argument("--pixel-size", type=_pixel_size, default=[1.0], metavar="S",
                        help="%s: %s" % (PIXEL_SIZE_VALUES, PIXEL_SIZE_FORMS))
    parser.add_argument("--older", action="store_true")
    parser.add_argument("--modules")
    parser.add_argument("--bad-pixels")
    parser.add_argument("--mask")
    parser.add_argument("--keep-probe-scale", action="store_true")
    parser.add_argument("--option", action="append", default=[])
    parser.add_argument("measurements")
    parser.add_argument("initial")
    a = parser.parse_args(_joined_pixel_size(sys.argv[1:] if argv is None else argv))

    patterns = np.load(a.patterns)
    frame = patterns.shape[1:]
    modules = np.load(a.modules) if a.modules else None
    bad = np.load(a.bad_pixels) if a.bad_pixels else None
    mask = np.load(a.mask) if a.mask else None
    if mask is not None and mask.shape not in (patterns.shape, frame):
        parser.error("the mask's shape %s is neither the patterns' %s nor a frame's %s"
                     % (mask.shape, patterns.shape, frame))
    if a.centred:
        patterns = unshifted(patterns)
        modules = unshifted_modules(modules, frame) if modules is not None else None
        bad = unshifted_pixels(bad, frame) if bad is not None else None
        mask = unshifted(mask) if mask is not None else None
    own_bad = None
    valid = valid_pixels(frame, modules, bad)
    if mask is not None:
        masked, own_bad = bad_pixels_from_mask(mask, modules)
        bad = masked if bad is None else np.unique(np.concatenate([np.reshape(bad, (-1, 2)), masked]), axis=0)
        valid = valid & mask.astype(bool)
    corners = corner_positions(np.load(a.positions), np.asarray(a.pixel_size))
    shape = object_shape_for(corners, frame)
    probe = np.load(a.probe)
    if not a.keep_probe_scale:
        amplitudes = np.sqrt(np.maximum(patterns, 0)) if a.intensities else patterns
        probe = matched_probe(probe, amplitudes, valid)
    write_measurements(a.measurements, patterns, corners, shape, intensities=a.intensities, older=a.older,
                       modules=modules, detector_bad_pixels=bad, pattern_bad_pixels=own_bad)
    write_initial(a.initial, probe, shape, dict(o.split("=", 1) for o in a.option))
    print("%d patterns of %d x %d, object %d x %d: %s, %s" % (len(patterns), frame[0], frame[1], shape[0], shape[1],
                                                              a.measurements, a.initial))
    return 0


if __name__ == "__main__":
    sys.exit(main())
