"""docs/file-format.md against the program: its option attributes are the reconstruction options
of `zantho --help` that files complete (all but num_slices), with the stored types that
tools/write_scan.py writes; written so, every one of them completes its option and the solution
records it; the information options it names, and every zantho option it mentions, exist;
every group, dataset and attribute name of its tables is a name that the HDF5 readers and
writer use. And a solution file is replaced whole, also when a group is given, as this page and
the README say.

    file_format_page.py ZANTHO SOURCE_DIR SCRATCH_DIR
"""

import glob
import os
import re
import subprocess
import sys

NOT_FROM_FILES = {"num_slices"}


def help_options(zantho):
    """The (information, reconstruction) option names that `zantho --help` lists."""
    text = subprocess.run([zantho, "--help"], stdout=subprocess.PIPE, check=True, text=True, timeout=60).stdout
    groups, current = {}, None
    for line in text.splitlines():
        heading = re.match(r"\s+(Information|Reconstruction) Options:", line)
        if heading:
            current = groups.setdefault(heading.group(1), [])
        elif current is not None and re.match(r" {7}[a-z_]+ ", line):
            current.append(line.split()[0])
    return set(groups["Information"]) - {"help", "version", "license"}, set(groups["Reconstruction"])


def tables(page):
    """(heading, rows) of every table of the page; a row is its list of cells, header first."""
    found, heading, rows = [], "", []
    for line in page.splitlines() + [""]:
        if line.startswith("|"):
            if not re.match(r"\|[-|]+\|$", line):
                rows.append([cell.strip() for cell in line.strip("|").split("|")])
            continue
        if rows:
            found.append((heading, rows))
            rows = []
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
    return found


def names(cell):
    return re.findall(r"`([^`]+)`", cell)


def check(failures, condition, message):
    if not condition:
        failures.append(message)


def option_values(stored):
    """A value for every option attribute, in its stored type, and its text in zantho's listing:
    whole numbers, 0.375 for reals (a real read as a whole number would be refused), the
    Fresnel propagator and two slices."""
    values = {}
    for k, (name, kind) in enumerate(sorted(stored.items())):
        if name == "propagator":
            values[name] = ("fresnel", "fresnel")
        elif name == "slice_distances":
            values[name] = ("0.25", "0.25")
        elif kind == "real":
            values[name] = (0.375, "0.375")
        else:
            values[name] = (k, str(k))
    # No iterations, and the modes the datasets hold.
    for name, value in (("diffmap_iterations", 0), ("max_mlh_iterations", 0), ("probe_modes", 1),
                        ("object_modes", 1)):
        values[name] = (value, str(value))
    return values


def check_option_round_trip(failures, zantho, directory, stored, write_scan):
    """Every option attribute, written by write_scan.py, completes its option (the listing of
    --debug_flags=256 after the initial conditions are read) and is recorded in the solution."""
    import h5py
    import numpy as np

    values = option_values(stored)
    os.makedirs(directory, exist_ok=True)
    meas, init, solution = (os.path.join(directory, n) for n in ("m.h5", "i.h5", "s.h5"))
    patterns = np.ones((4, 8, 8))
    corners = np.array([[0, 0], [0, 4], [4, 0], [4, 4]], dtype=np.uint64)
    write_scan.write_measurements(meas, patterns, corners, (12, 12))
    write_scan.write_initial(init, np.ones((8, 8), dtype=complex), (12, 12), {n: v for n, (v, _) in values.items()})
    done = subprocess.run([zantho, "--debug_flags=256", meas, init, solution], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=60, env=dict(os.environ, OMP_NUM_THREADS="1"))
    check(failures, done.returncode == 0, "zantho with every option attribute: %s" % done.stderr)
    listing = done.stdout.partition("Initial condition file arguments")[2]
    for name, (_, text) in values.items():
        check(failures, re.search(r"^  %s +=%s$" % (name, re.escape(" " + text)), listing, re.M) is not None,
              "the %s attribute completes the option with %s" % (name, text))
    if done.returncode == 0:
        with h5py.File(solution, "r") as f:
            check(failures, set(f.attrs) == set(stored), "the solution records %s" % sorted(f.attrs))


def groups_of(path):
    import h5py

    with h5py.File(path, "r") as f:
        return sorted(f)


def check_solution_replaced_whole(failures, zantho, directory, write_scan, texts):
    """A solution file is replaced whole, also when a group is given: other groups are lost, and
    the initial-conditions file named with a group as the solution keeps only that group. Both
    pages say so where they describe the solution argument."""
    import h5py
    import numpy as np

    for name, text in texts.items():
        check(failures, re.search(r"replaced\s+whole,\s+also\s+when\s+a\s+group\s+is\s+given", text) is not None,
              "%s says that a solution file is replaced whole, also when a group is given" % name)
    os.makedirs(directory, exist_ok=True)
    meas, init, solution = (os.path.join(directory, n) for n in ("m.h5", "i.h5", "s.h5"))
    corners = np.array([[0, 0], [0, 4], [4, 0], [4, 4]], dtype=np.uint64)
    write_scan.write_measurements(meas, np.ones((4, 8, 8)), corners, (12, 12))
    write_scan.write_initial(init, np.ones((8, 8), dtype=complex), (12, 12),
                             {"diffmap_iterations": 1, "max_mlh_iterations": 0})
    with h5py.File(solution, "w") as f:
        f.create_dataset("earlier/probes/probe_0", data=np.ones((8, 8), dtype=complex))
    environment = dict(os.environ, OMP_NUM_THREADS="1")
    for initial, written, kept in ((init, init + ":/next", ["next"]), (init + ":/next", solution + ":/runs/b", ["runs"])):
        done = subprocess.run([zantho, meas, initial, written], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=60, env=environment)
        check(failures, done.returncode == 0, "zantho %s %s: %s" % (initial, written, done.stderr))
        path = written.partition(":")[0]
        check(failures, groups_of(path) == kept, "%s holds %s after the run, not %s" % (path, groups_of(path), kept))


def main(zantho, source_dir, scratch_dir):
    with open(os.path.join(source_dir, "docs", "file-format.md")) as f:
        page = f.read()
    sys.path.insert(0, os.path.join(source_dir, "tools"))
    import write_scan

    information, reconstruction = help_options(zantho)
    failures = []
    check(failures, len(reconstruction) > 20 and len(information) > 3, "options of --help not found")

    option_tables = [rows for heading, rows in tables(page) if heading == "Option attributes"]
    check(failures, len(option_tables) == 1, "one table under the heading Option attributes")
    stored = {names(row[0])[0]: row[1] for row in option_tables[0][1:]} if option_tables else {}
    check(failures, set(stored) == reconstruction - NOT_FROM_FILES,
          "option attributes of the page %s, options that files complete %s"
          % (sorted(set(stored) - reconstruction), sorted(reconstruction - NOT_FROM_FILES - set(stored))))
    unsigned = {n for n, t in stored.items() if t.startswith("unsigned integer") and n != "propagator"}
    real = {n for n, t in stored.items() if t == "real"}
    check(failures, unsigned == set(write_scan.UNSIGNED_OPTIONS), "unsigned options differ from write_scan.py's")
    check(failures, real == set(write_scan.REAL_OPTIONS), "real options differ from write_scan.py's")
    check(failures, stored.get("propagator", "").endswith(", ".join("%d %s" % p for p in
                                                                     enumerate(write_scan.PROPAGATORS))),
          "propagator numbers differ from write_scan.py's")

    check_option_round_trip(failures, zantho, scratch_dir, stored, write_scan)
    with open(os.path.join(source_dir, "README.md")) as f:
        readme = f.read()
    solution_section = page.partition("## The solution file")[2].partition("\n## ")[0]
    running_section = readme.partition("## Running")[2].partition("\n## ")[0]
    check_solution_replaced_whole(failures, zantho, os.path.join(scratch_dir, "replaced"), write_scan,
                                  {"docs/file-format.md (The solution file)": solution_section,
                                   "README.md (Running)": running_section})

    listed = re.search(r"information options \(([^)]*)\)", page)
    check(failures, listed is not None and set(names(listed.group(1))) == information,
          "the information options named by the page are those of --help: %s" % sorted(information))
    for option in set(re.findall(r"--([a-z]+_[a-z_]+)", page)):
        check(failures, option in information | reconstruction, "--%s is no option of zantho" % option)

    sources = ""
    for path in glob.glob(os.path.join(source_dir, "src", "exchange", "*.cpp")):
        with open(path) as f:
            sources += f.read()
    for heading, rows in tables(page):
        if heading == "Option attributes":
            continue
        for row in rows[1:]:
            for name in names(row[0]):
                for component in re.sub(r"<[a-z]>", "", name).split("/"):
                    check(failures, '"%s"' % component in sources,
                          "%s (table under %s) is no name of the HDF5 readers and writer" % (name, heading))

    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
