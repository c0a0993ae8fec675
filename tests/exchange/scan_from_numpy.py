"""A scan simulated with numpy, written by tools/write_scan.py and reconstructed by zantho.

    scan_from_numpy.py ZANTHO SCRATCH_DIR [MPIEXEC]

The reconstruction approaches the known object in both layouts: intensities in the grouped
layout from centred detector frames with two modules, whose gap and bad pixels hold garbage;
amplitudes in the older layout, through write_scan.py's command line, from unshifted frames,
positions in metres with a pixel size per axis and a valid-pixel mask per frame (pixels invalid
in every frame become the detector's bad pixels, the others each pattern's). A run continued
from a solution takes its refinement iterations from the command line over the recorded ones.
With MPIEXEC, the older layout is reconstructed by two processes under the launcher.
"""

import os
import subprocess
import sys

import h5py
import numpy as np

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
WRITE_SCAN = os.path.join(TOOLS, "write_scan.py")
sys.path.insert(0, TOOLS)
import write_scan  # noqa: E402

FRAME = 32
STEP = 4
ITERATIONS = 100


def known_probe():
    """A soft-edged disc with a curved phase: its far field spreads over the detector."""
    c = 0.5 * (FRAME - 1)
    i, j = np.mgrid[0:FRAME, 0:FRAME]
    r2 = ((i - c) ** 2 + (j - c) ** 2) / (0.3 * FRAME) ** 2
    return np.exp(-r2 * r2) * np.exp(1.5j * r2)


def known_object(rng, size):
    """Smooth random blobs in amplitude (0.5 to 1) and phase (-1 to 1 rad)."""
    i, j = np.mgrid[0:size, 0:size]
    amp = np.zeros((size, size))
    phase = np.zeros((size, size))
    for _ in range(50):
        ci, cj = rng.uniform(0, size, 2)
        w = rng.uniform(2, 8)
        g = np.exp(-((i - ci) ** 2 + (j - cj) ** 2) / (2 * w * w))
        amp += rng.uniform(-1, 1) * g
        phase += rng.uniform(-1, 1) * g
    return (0.75 + 0.25 * np.tanh(amp)) * np.exp(1j * np.tanh(phase))


def raster(rng, last):
    """Window corners about STEP apart from 0 to last on both axes, inner ones jittered."""
    n = (last + STEP - 1) // STEP + 1
    axis = np.rint(np.arange(n) * last / (n - 1)).astype(np.int64)
    rows, cols = np.meshgrid(axis, axis, indexing="ij")
    corners = np.stack([rows.ravel(), cols.ravel()], axis=1)
    inner = (corners > 0) & (corners < last)
    corners[inner] += rng.integers(-1, 2, size=corners.shape)[inner]
    return corners


class scan:
    def __init__(self, seed):
        rng = np.random.default_rng(seed)
        self.rng = rng
        self.corners = raster(rng, 48)
        size = int(self.corners.max()) + FRAME
        self.probe = known_probe()
        self.object = known_object(rng, size)
        waves = np.stack([self.probe * self.object[r:r + FRAME, c:c + FRAME] for r, c in self.corners])
        # The program's far field: the unitary forward transform, zero frequency at (0, 0).
        self.amplitudes = np.abs(np.fft.fft2(waves, norm="ortho"))
        light = np.zeros((size, size))
        for r, c in self.corners:
            light[r:r + FRAME, c:c + FRAME] += np.abs(self.probe) ** 2
        self.region = light >= 0.1 * light.max()


def object_error(found, known, region):
    """|known - c ramp found| / |known| over the region, least over the complex factor c and the
    linear phase ramp (both pass between probe and object without changing a pattern)."""
    ratio = found * np.conj(known)
    both_rows = region[1:, :] & region[:-1, :]
    both_cols = region[:, 1:] & region[:, :-1]
    kr = np.angle(np.sum((ratio[1:, :] * np.conj(ratio[:-1, :]))[both_rows]))
    kc = np.angle(np.sum((ratio[:, 1:] * np.conj(ratio[:, :-1]))[both_cols]))
    i, j = np.mgrid[0:known.shape[0], 0:known.shape[1]]
    errors = []
    for ramp in (np.ones(known.shape), np.exp(-1j * (kr * i + kc * j))):
        f, k = (found * ramp)[region], known[region]
        c = np.vdot(f, k) / np.vdot(f, f)
        errors.append(np.linalg.norm(k - c * f) / np.linalg.norm(k))
    return min(errors)


def solution_object(path):
    with h5py.File(path, "r") as f:
        return f["objects/object_0"][()]


def run(command):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=240)
    if done.returncode != 0:
        raise AssertionError("%s ended with status %d:\n%s%s" % (" ".join(command), done.returncode, done.stdout,
                                                                 done.stderr))


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def grouped_from_centred_frames(s, directory):
    """Photon counts as a detector records them (centred), two modules with a gap of two rows,
    bad pixels of the detector and of every pattern; garbage wherever no pixel is used."""
    counts = np.fft.fftshift(s.amplitudes ** 2, axes=(-2, -1)) * 5e3
    modules = np.array([[10, FRAME, 0, 0], [FRAME - 12, FRAME, 12, 0]])
    detector_bad = np.array([[3, 5], [20, 17], [31, 0]])
    used = write_scan.valid_pixels((FRAME, FRAME), modules, detector_bad)
    counts[:, ~used] = 1e9
    pattern_bad = []
    for k in range(len(counts)):
        candidates = np.argwhere(used)
        bad = candidates[s.rng.choice(len(candidates), 2, replace=False)]
        counts[k, bad[:, 0], bad[:, 1]] = 1e9
        pattern_bad.append(write_scan.unshifted_pixels(bad, (FRAME, FRAME)))
    counts = write_scan.unshifted(counts)
    modules = write_scan.unshifted_modules(modules, (FRAME, FRAME))
    detector_bad = write_scan.unshifted_pixels(detector_bad, (FRAME, FRAME))
    check(len(modules) == 3, "the shift cuts the second module in two: %s" % modules)

    corners = write_scan.corner_positions(s.corners + 17)
    shape = write_scan.object_shape_for(corners, (FRAME, FRAME))
    valid = write_scan.valid_pixels((FRAME, FRAME), modules, detector_bad)
    probe = write_scan.matched_probe(s.probe * 3.0, np.sqrt(counts), valid)
    meas, init = os.path.join(directory, "grouped.h5"), os.path.join(directory, "grouped_initial.h5")
    write_scan.write_measurements(meas, counts, corners, shape, intensities=True, modules=modules,
                                  detector_bad_pixels=detector_bad, pattern_bad_pixels=pattern_bad)
    write_scan.write_initial(init, probe, shape, {"max_mlh_iterations": 0})
    return meas, init


def masked_pixels(s):
    """A valid-pixel mask of every frame: three pixels invalid in every frame, and two more in
    each frame of its own."""
    mask = np.ones(s.amplitudes.shape, dtype=bool)
    everywhere = np.array([[0, 7], [15, 15], [31, 2]])
    mask[:, everywhere[:, 0], everywhere[:, 1]] = False
    for k in range(len(mask)):
        candidates = np.argwhere(mask[k])
        own = candidates[s.rng.choice(len(candidates), 2, replace=False)]
        mask[k, own[:, 0], own[:, 1]] = False
    return mask, everywhere


def bad_pixels_of_older_layout(path):
    """(the detector's bad pixels, one set of each pattern's own) as sets of (row, column)."""
    with h5py.File(path, "r") as f:
        detector = {tuple(p) for p in f["detectors/detector_0/bad_pixels"][()]}
        own = []
        for k in range(len(f["measurements"])):
            group = f["measurements/measurement_%d" % k]
            own.append({tuple(p) for p in group["bad_pixels"][()]} if "bad_pixels" in group else set())
    return detector, own


def check_mask_routes():
    """A frame's mask makes detector bad pixels only; pixels in gaps are listed nowhere."""
    modules = [(3, 4, 0, 0), (2, 4, 4, 0)]  # row 3 of the 6 x 4 frame is a gap
    mask = np.ones((2, 6, 4), dtype=bool)
    mask[:, 3, :] = False  # the gap
    mask[:, 1, 1] = False
    mask[1, 5, 3] = False
    detector, own = write_scan.bad_pixels_from_mask(mask, modules)
    check(detector.tolist() == [[1, 1]] and [o.tolist() for o in own] == [[], [[5, 3]]],
          "a mask of two frames: %s, %s" % (detector, own))
    detector, own = write_scan.bad_pixels_from_mask(mask[1], modules)
    check(detector.tolist() == [[1, 1], [5, 3]] and own is None, "a mask of one frame: %s, %s" % (detector, own))


def older_from_positions_in_metres(s, directory):
    """The command line of write_scan.py: amplitudes in numpy's order, positions in metres with
    a pixel size per axis, a valid-pixel mask per frame whose invalid pixels hold garbage."""
    pixel = (7.3e-9, 5.1e-9)
    mask, everywhere = masked_pixels(s)
    arrays = {"patterns": np.where(mask, s.amplitudes, 1e9),
              "positions": (s.corners - np.array([23.4, 31.7])) * np.array(pixel),
              "probe": s.probe / 7.0, "mask": mask}
    arguments = [sys.executable, WRITE_SCAN, "--older"]
    for name, array in arrays.items():
        np.save(os.path.join(directory, name + ".npy"), array)
        arguments += ["--" + name, os.path.join(directory, name + ".npy")]
    meas, init = os.path.join(directory, "older.h5"), os.path.join(directory, "older_initial.h5")
    # The two values of the pixel size right before the file names, which stay file names.
    run(arguments + ["--pixel-size", str(pixel[0]), str(pixel[1]), meas, init])

    with h5py.File(meas, "r") as f:
        corners = np.array([f["measurements/measurement_%d" % k].attrs["position"] for k in range(len(s.corners))])
    check(np.array_equal(corners, s.corners - s.corners.min(axis=0)), "positions in metres per axis: %s" % corners)
    detector, own = bad_pixels_of_older_layout(meas)
    check(detector == {tuple(p) for p in everywhere}, "the detector's bad pixels: %s" % sorted(detector))
    check(own == [{tuple(p) for p in np.argwhere(~m)} - detector for m in mask],
          "each pattern's bad pixels are its own invalid pixels")
    return meas, init


def main(zantho, directory, mpiexec=None):
    os.makedirs(directory, exist_ok=True)
    s = scan(seed=11)
    flat = np.ones(s.object.shape, dtype=complex)
    before = object_error(flat, s.object, s.region)
    check(before > 0.3, "the flat start is far from the object: %g" % before)
    dm = ["--diffmap_iterations=%d" % ITERATIONS, "--max_mlh_iterations=0"]

    meas, init = grouped_from_centred_frames(s, directory)
    solution = os.path.join(directory, "grouped_solution.h5")
    run([zantho] + dm + [meas, init, solution])
    after = object_error(solution_object(solution), s.object, s.region)
    check(after < 0.03, "grouped layout: object error %g (from %g)" % (after, before))

    check_mask_routes()
    meas, init = older_from_positions_in_metres(s, directory)
    solution = os.path.join(directory, "older_solution.h5")
    launch = [mpiexec, "--oversubscribe", "--bind-to", "none", "-np", "2"] if mpiexec else []
    run(launch + [zantho] + dm + [meas, init, solution])
    after = object_error(solution_object(solution), s.object, s.region)
    check(after < 0.03, "older layout: object error %g (from %g)" % (after, before))

    # The solution recorded max_mlh_iterations = 0; the command line of the next run wins.
    with h5py.File(solution, "r") as f:
        check(f.attrs["max_mlh_iterations"] == 0, "the solution records max_mlh_iterations = 0")
    refined = os.path.join(directory, "refined.h5")
    run([zantho, "--diffmap_iterations=0", "--max_mlh_iterations=10", "--feedback_interval=1", meas, solution,
         refined])
    with h5py.File(refined, "r") as f:
        check(f.attrs["max_mlh_iterations"] == 10, "the continuation records its own max_mlh_iterations")
        errors = f["feedback/max_likelihood"][()]
    check(len(errors) >= 2 and errors["value"][-1] < errors["value"][0],
          "the continuation refines: %s" % errors)
    last = object_error(solution_object(refined), s.object, s.region)
    check(last < 1.1 * after, "refinement keeps the object: %g after %g" % (last, after))
    print("object error: flat %.3g, difference map %.3g, refined %.3g" % (before, after, last))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
