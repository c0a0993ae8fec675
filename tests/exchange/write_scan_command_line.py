"""The command line of tools/write_scan.py, file by file: each form of --pixel-size, right before
the file names, divides the positions by its values; other counts of values end with the tool's
own message and no file; --centred moves a valid-pixel mask that is not symmetric like the
frames, so that its invalid pixels become the bad pixels of the unshifted frames.

    write_scan_command_line.py SCRATCH_DIR
"""

import os
import subprocess
import sys

import h5py
import numpy as np

WRITE_SCAN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "write_scan.py")
PIXEL_SIZE_MESSAGE = "one value, or two (along the rows, along the columns)"

# Frames of odd size on both axes: numpy.fft.ifftshift moves their centre to pixel (0, 0),
# numpy.fft.fftshift does not.
ROWS, COLS = 7, 5
POSITIONS = np.array([[0.0, 0.0], [12.0, 0.0], [0.0, 20.0], [24.0, 40.0]])

# (--pixel-size arguments, the pixel size along the rows, along the columns)
PIXEL_SIZES = [
    (["--pixel-size", "4"], 4.0, 4.0),
    (["--pixel-size", "4", "2"], 4.0, 2.0),
    (["--pixel-size", "4,2"], 4.0, 2.0),
    (["--pixel-size=4"], 4.0, 4.0),
    (["--pixel-size=4,2"], 4.0, 2.0),
]

REFUSED_PIXEL_SIZES = [
    ["--pixel-size=4", "2"],
    ["--pixel-size", "1", "2", "3"],
    ["--pixel-size", "1,2,3"],
    ["--pixel-size", "0"],
    ["--pixel-size", "4", "-2"],
    ["--pixel-size=nan"],
    ["--pixel-size", "4,inf"],
]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def saved(directory, name, array):
    path = os.path.join(directory, name + ".npy")
    np.save(path, array)
    return path


def write_scan(directory, name, arrays, options):
    """Runs write_scan.py on the arrays (name: array), with the options and then the two file
    names last: (the process, the measurement file, the initial-conditions file)."""
    command = [sys.executable, WRITE_SCAN]
    for key, array in arrays.items():
        command += ["--" + key, saved(directory, name + "_" + key, array)]
    files = [os.path.join(directory, name + suffix) for suffix in (".h5", "_initial.h5")]
    for path in files:
        if os.path.exists(path):
            os.remove(path)
    done = subprocess.run(command + options + files, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=60)
    return done, files[0], files[1]


def scan_arrays(n):
    rng = np.random.default_rng(5)
    return {"patterns": rng.uniform(0.5, 2.0, (n, ROWS, COLS)),
            "positions": POSITIONS[:n],
            "probe": np.ones((ROWS, COLS), dtype=complex)}


def check_pixel_sizes(directory):
    for options, along_rows, along_columns in PIXEL_SIZES:
        done, meas, _ = write_scan(directory, "pixel_size", scan_arrays(len(POSITIONS)), options)
        check(done.returncode == 0, "%s: status %d\n%s" % (options, done.returncode, done.stderr))
        with h5py.File(meas, "r") as f:
            corners = f["measurement/n0/positions"][()]
        expected = POSITIONS / np.array([along_rows, along_columns])
        check(np.array_equal(corners, expected), "%s: positions %s, not %s" % (options, corners.tolist(),
                                                                              expected.tolist()))


def check_refused_pixel_sizes(directory):
    for options in REFUSED_PIXEL_SIZES:
        done, meas, initial = write_scan(directory, "refused", scan_arrays(len(POSITIONS)), options)
        check(done.returncode != 0, "%s: status 0" % options)
        check(PIXEL_SIZE_MESSAGE in done.stderr, "%s: the message is not its own:\n%s" % (options, done.stderr))
        check(not os.path.exists(meas) and not os.path.exists(initial), "%s: files written" % options)


def bad_pixels_of_grouped_layout(path, n):
    """(the detector's bad pixels, one set of each pattern's own) as sets of (row, column)."""
    with h5py.File(path, "r") as f:
        detector = {tuple(p) for p in f["detector/n0/bad_pixels"][()]}
        group = f["measurement/n0"]
        if "bad_pixels" not in group:
            return detector, [set()] * n
        pixels, ends = group["bad_pixels"][()], group["bad_pixels_index"][()].astype(int)
    starts = np.concatenate([[0], ends[:-1]])
    return detector, [{tuple(p) for p in pixels[s:e]} for s, e in zip(starts, ends)]


def check_centred_mask(directory):
    """A mask whose invalid pixels are one quadrant of the centred frame in every frame and one
    pixel of the second frame, given per frame and (the first frame's) for all frames."""
    n = 2
    mask = np.ones((n, ROWS, COLS), dtype=bool)
    mask[:, :ROWS // 2, COLS // 2 + 1:] = False
    mask[1, ROWS - 1, 0] = False
    arrays = scan_arrays(n)
    for given in (mask, mask[0]):
        done, meas, _ = write_scan(directory, "centred", dict(arrays, mask=given), ["--centred"])
        check(done.returncode == 0, "mask %s: status %d\n%s" % (given.shape, done.returncode, done.stderr))
        moved = np.fft.ifftshift(np.broadcast_to(given, mask.shape), axes=(-2, -1))
        invalid = [{tuple(p) for p in np.argwhere(~m)} for m in moved]
        everywhere = set.intersection(*invalid)
        detector, own = bad_pixels_of_grouped_layout(meas, n)
        check(detector == everywhere, "mask %s: the detector's bad pixels %s, not %s"
              % (given.shape, sorted(detector), sorted(everywhere)))
        check(own == [i - everywhere for i in invalid], "mask %s: each pattern's bad pixels %s, not %s"
              % (given.shape, own, [i - everywhere for i in invalid]))
        with h5py.File(meas, "r") as f:
            stored = f["measurement/n0/data"][()]
        check(np.array_equal(stored, np.fft.ifftshift(arrays["patterns"], axes=(-2, -1))),
              "the patterns are unshifted like the mask")


def main(directory):
    os.makedirs(directory, exist_ok=True)
    check_pixel_sizes(directory)
    check_refused_pixel_sizes(directory)
    check_centred_mask(directory)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
