"""--shard K/N: N runs over one list give exactly one run's output, run one
after another or all at once into one output; each shard stands alone when
another fails; --shard slurm reads the Slurm array task's variables."""
import os
import subprocess

import pytest

import make_sample_dataset
from conftest import Run, tree_files


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def make(tmp_path, count):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=count, width=320,
                                     height=240, seed=count, objects=(1, 5))
    names = tmp_path / "names.txt"
    names.write_text("".join(n + "\n" for n in
                             sorted(os.listdir(in_dir / "Annotations"))))
    return in_dir, names


def start(morvell_bin, *args, cwd):
    return subprocess.Popen([morvell_bin] + [str(a) for a in args],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=str(cwd))


def finish(proc):
    out, err = proc.communicate(timeout=300)
    return Run(subprocess.CompletedProcess(proc.args, proc.returncode, out,
                                           err))


def run_shards(morvell_bin, n, together, args_of, cwd):
    """Runs shards 0..n-1 in `cwd`, each with args_of(k); returns their
    results in shard order."""
    if together:
        procs = [start(morvell_bin, *args_of(k), cwd=cwd) for k in range(n)]
        return [finish(p) for p in procs]
    return [finish(start(morvell_bin, *args_of(k), cwd=cwd))
            for k in range(n)]


def rows(path):
    """The manifest's rows after its comment lines, header first."""
    return [l for l in path.read_text().splitlines() if not l.startswith("#")]


def block_sizes(count, n):
    return [count // n + (1 if k < count % n else 0) for k in range(n)]


RECIPES = {
    "grid": ["{in}", "{out}", "2", "{names}"],
    "size": ["--tile-size", "128", "--overlap", "0.25", "--keep-empty", "0.4",
             "--jobs", "3", "{in}", "{out}", "{names}"],
}


@pytest.mark.parametrize("count, n, together, recipe", [
    (6, 1, False, "grid"),
    (6, 3, False, "grid"),
    (6, 7, False, "grid"),   # more shards than samples: one block is empty
    (6, 1, True, "size"),
    (6, 3, True, "size"),
    (6, 7, True, "size"),
    (40, 4, True, "grid"),   # four runs into one output at once, for longer
])
def test_shards_together_are_one_run(morvell_bin, run_morvell, tmp_path,
                                     count, n, together, recipe):
    in_dir, names = make(tmp_path, count)

    def args(out, *extra):
        subst = {"in": str(in_dir), "out": str(out), "names": str(names)}
        return list(extra) + [a.format(**subst) for a in RECIPES[recipe]]

    one = run_morvell(*args(tmp_path / "one", "--manifest",
                            tmp_path / "one.csv", "--list",
                            tmp_path / "one.txt"))
    assert one.returncode == 0, one.stderr
    assert len(one.stdout.splitlines()) == count

    shards = run_shards(morvell_bin, n, together, lambda k: args(
        tmp_path / "out", "--shard", "%d/%d" % (k, n), "--manifest",
        tmp_path / "m.csv", "--list", tmp_path / "l.txt"), tmp_path / "in")
    for r, size in zip(shards, block_sizes(count, n)):
        assert r.returncode == 0, r.stderr
        assert r.errors == ""
        # Each shard's summary counts its own block.
        assert r.summary["samples"] == size
    assert sum(r.summary["tiles"] for r in shards) == one.summary["tiles"]
    assert "".join(r.stdout for r in shards) == one.stdout
    assert [len(r.stdout.splitlines()) for r in shards] == \
        block_sizes(count, n)
    assert snapshot(tmp_path / "out") == snapshot(tmp_path / "one")

    # Each shard's own manifest and list; their rows in shard order. The
    # comment lines are one run's (with the files as given) and the shard.
    one_comments = [l.replace("one.csv", "m.csv").replace("one.txt", "l.txt")
                    for l in (tmp_path / "one.csv").read_text().splitlines()
                    if l.startswith("#")]
    joined_rows, joined_list = [], ""
    for k in range(n):
        manifest = tmp_path / ("m.%d.csv" % k)
        comments = [l for l in manifest.read_text().splitlines()
                    if l.startswith("#")]
        assert comments == one_comments + ["# --shard %d/%d" % (k, n)]
        header, *body = rows(manifest)
        assert header == rows(tmp_path / "one.csv")[0]
        joined_rows += body
        joined_list += (tmp_path / ("l.%d.txt" % k)).read_text()
    assert joined_rows == rows(tmp_path / "one.csv")[1:]
    assert joined_list == (tmp_path / "one.txt").read_text()
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["in", "names.txt", "one", "one.csv", "one.txt", "out"] +
        ["m.%d.csv" % k for k in range(n)] + ["l.%d.txt" % k for k in range(n)])
    assert sorted(os.listdir(tmp_path / "in")) == ["Annotations", "JPEGImages"]


def test_a_failing_shard_leaves_its_part_and_the_others_finish(
        morvell_bin, run_morvell, tmp_path):
    in_dir, names = make(tmp_path, 9)
    one = run_morvell(in_dir, tmp_path / "one", 2, names)
    assert one.returncode == 0, one.stderr
    listed = names.read_text().split()
    # Shard 1 of 3 takes samples 4 to 6; the fifth is damaged.
    bad = in_dir / "Annotations" / listed[4]
    bad.write_text(bad.read_text().replace("<ymax>", "<ymaxx>", 1)
                   .replace("</ymax>", "</ymaxx>", 1))

    shards = run_shards(morvell_bin, 3, True, lambda k: [
        "--shard", "%d/3" % k, "--manifest", tmp_path / "m.csv",
        in_dir, tmp_path / "out", 2, names], tmp_path)
    assert [r.returncode for r in shards] == [0, 1, 0]
    assert "has no <ymax>" in shards[1].last_error_line
    lines = one.stdout.splitlines(keepends=True)
    assert shards[0].stdout == "".join(lines[0:3])
    assert shards[1].stdout == lines[3]
    assert shards[2].stdout == "".join(lines[6:9])

    lost = {n[:-4] for n in listed[4:6]}
    want = {f: b for f, b in snapshot(tmp_path / "one").items()
            if f.split("/")[1].rsplit("-", 1)[0] not in lost}
    assert snapshot(tmp_path / "out") == want
    # The failed shard's manifest names exactly its tiles in place.
    tiles = {r.split(",")[0] for r in rows(tmp_path / "m.1.csv")[1:]}
    # Only the shards' own manifests, and no list where none was asked.
    assert sorted(os.listdir(tmp_path)) == [
        "in", "m.0.csv", "m.1.csv", "m.2.csv", "names.txt", "one", "out"]
    assert tiles == {f[len("JPEGImages/"):-4] for f in want
                     if f.startswith("JPEGImages/" + listed[3][:-4] + "-")}


SLURM_VARS = ("SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_MIN",
              "SLURM_ARRAY_TASK_MAX", "SLURM_ARRAY_TASK_COUNT")


def slurm_env(**values):
    env = {k: v for k, v in os.environ.items() if k not in SLURM_VARS}
    env.update({"SLURM_ARRAY_TASK_" + k: v for k, v in values.items()})
    return env


@pytest.mark.parametrize("values, shard", [
    ({"ID": "7", "MIN": "5", "MAX": "7", "COUNT": "3"}, "2/3"),
    ({"ID": "5", "MIN": "5", "COUNT": "3"}, "0/3"),
    ({"ID": "0", "MIN": "0", "MAX": "0", "COUNT": "1"}, "0/1"),
])
def test_shard_slurm_takes_the_array_task(morvell_bin, run_morvell, tmp_path,
                                          values, shard):
    in_dir, names = make(tmp_path, 5)
    want = run_morvell("--shard", shard, "--manifest", tmp_path / "w.csv",
                       in_dir, tmp_path / "want", 2, names)
    assert want.returncode == 0, want.stderr
    got = run_morvell("--shard", "slurm", "--manifest", tmp_path / "m.csv",
                      in_dir, tmp_path / "out", 2, names,
                      env=slurm_env(**values))
    assert got.returncode == 0, got.stderr
    assert got.stdout == want.stdout
    assert snapshot(tmp_path / "out") == snapshot(tmp_path / "want")
    k = shard.split("/")[0]
    assert (tmp_path / ("m.%s.csv" % k)).read_text() == \
        (tmp_path / ("w.%s.csv" % k)).read_text().replace("/w.csv", "/m.csv")


@pytest.mark.parametrize("values, message", [
    ({}, "--shard slurm needs a Slurm job array: SLURM_ARRAY_TASK_ID is not "
         "set"),
    ({"ID": "1", "COUNT": "4"}, "--shard slurm needs a Slurm job array: "
                                "SLURM_ARRAY_TASK_MIN is not set"),
    ({"ID": "1", "MIN": "0"}, "--shard slurm needs a Slurm job array: "
                              "SLURM_ARRAY_TASK_COUNT is not set"),
    ({"ID": "x", "MIN": "0", "COUNT": "4"},
     "--shard slurm: SLURM_ARRAY_TASK_ID is 'x', not a whole number from 0"),
    ({"ID": "", "MIN": "0", "COUNT": "4"},
     "--shard slurm: SLURM_ARRAY_TASK_ID is '', not a whole number from 0"),
    ({"ID": "1", "MIN": "-1", "COUNT": "4"},
     "--shard slurm: SLURM_ARRAY_TASK_MIN is '-1', not a whole number from 0"),
    ({"ID": "1", "MIN": "0", "COUNT": "0"},
     "--shard slurm: SLURM_ARRAY_TASK_COUNT is '0', not a whole number "
     "from 1"),
    ({"ID": "4", "MIN": "0", "COUNT": "4"},
     "--shard slurm: SLURM_ARRAY_TASK_ID 4 is outside the array's ids, 0-3"),
    ({"ID": "2", "MIN": "3", "COUNT": "4"},
     "--shard slurm: SLURM_ARRAY_TASK_ID 2 is outside the array's ids, 3-6"),
    ({"ID": "2", "MIN": "0", "MAX": "10", "COUNT": "6"},
     "--shard slurm: the array's task ids run from 0 to 10 but it has 6 "
     "tasks: the blocks need ids without gaps, as --array=0-5 gives"),
    ({"ID": "2", "MIN": "0", "MAX": "3 ", "COUNT": "4"},
     "--shard slurm: SLURM_ARRAY_TASK_MAX is '3 ', not a whole number from 0"),
])
def test_shard_slurm_outside_an_array_is_a_usage_error(run_morvell, tmp_path,
                                                       dataset, values,
                                                       message):
    out = tmp_path / "out"
    r = run_morvell("--shard", "slurm", "--manifest", tmp_path / "m.csv",
                    dataset, out, 2, env=slurm_env(**values))
    assert (r.returncode, r.stdout, r.stderr) == (2, "", "morvell: %s\n" %
                                                  message)
    assert os.listdir(tmp_path) == ["in"]
