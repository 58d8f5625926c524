"""Killing morvell at random moments never leaves a torn file: every
picture and annotation present is complete (the bytes a whole run writes),
every annotation has its picture, and the next run removes the
temporaries a killed one left. A signal that can be caught (SIGTERM) never
lands between a tile's two renames, so every picture has its annotation
too; it stops the run as Ctrl-C does. A run started as the same pid
as the killed one (a restarted container's pid 1) is not stopped by what
that one left, records on a full disk name exactly the tiles left, and a
run sweeps every directory it writes to."""
import csv
import json
import os
import random
import resource
import signal
import socket
import subprocess
import time

import pytest

import make_sample_dataset
from conftest import CLASSES_NOTICE, split_summary, tree_files

KILLS = 34


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def check_no_torn_file(out, reference, whole_tiles):
    for rel, data in snapshot(out).items():
        base = os.path.basename(rel)
        if base.startswith(".morvell-tmp-"):
            assert not base.endswith((".xml", ".jpg"))
            continue
        assert data == reference[rel], rel
        if rel.endswith(".xml"):
            picture = "JPEGImages/" + base[:-4] + ".jpg"
            assert (out / picture).exists(), rel
        elif whole_tiles:
            annotation = "Annotations/" + base[:-4] + ".xml"
            assert (out / annotation).exists(), rel


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_killed_at_random_moments(morvell_bin, tmp_path, sig):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=40, width=480,
                                     height=360, seed=21, objects=(2, 6))
    names = tmp_path / "names.txt"
    listed = sorted(os.listdir(in_dir / "Annotations"))
    names.write_text("\n".join(listed * 3) + "\n")

    def start(out, jobs):
        return subprocess.Popen(
            [morvell_bin, "--jobs", str(jobs), str(in_dir), str(out), "3",
             str(names)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    # Each reference run twice, its faster time taken: a first run slowed
    # by a cold cache or a busy machine would put kills past the runs' end.
    duration = {}
    for jobs in (4, 1):
        for again in (0, 1):
            ref = tmp_path / ("ref%d-%d" % (jobs, again))
            began = time.monotonic()
            assert start(ref, jobs).wait(timeout=120) == 0
            took = time.monotonic() - began
            duration[jobs] = min(duration.get(jobs, took), took)
    reference = snapshot(tmp_path / "ref1-0")
    for ref in ("ref1-1", "ref4-0", "ref4-1"):
        assert snapshot(tmp_path / ref) == reference

    rng = random.Random(7)
    out = tmp_path / "out"
    interrupted = 0
    for k in range(KILLS):
        jobs = rng.choice((1, 4))
        proc = start(out, jobs)
        time.sleep(rng.uniform(0.02, 0.9 * duration[jobs]))
        proc.send_signal(sig)
        interrupted += proc.wait(timeout=60) < 0
        proc.stderr.close()
        check_no_torn_file(out, reference, sig != signal.SIGKILL)
    assert interrupted >= 30

    # A whole run afterwards completes the output and leaves no temporary.
    assert start(out, 4).wait(timeout=120) == 0
    assert snapshot(out) == reference


def traced_program(tracer, program):
    """The pid of the process below strace that runs `program`."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        pending = [tracer.pid]
        while pending:
            pid = pending.pop()
            try:
                if pid != tracer.pid and os.path.samefile(
                        "/proc/%d/exe" % pid, program):
                    return pid
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        pending += [int(c) for c in f.read().split()]
            except OSError:
                continue  # gone meanwhile
        time.sleep(0.01)
    raise AssertionError("strace did not start %s" % program)


@pytest.mark.parametrize("jobs", [1, 4])
def test_sigterm_between_a_tiles_two_renames(morvell_bin, tmp_path, jobs,
                                             strace_env):
    """Each rename is held up for a while, so that the signal arrives just
    after a tile's picture is in place and before its annotation is."""
    env = strace_env
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=3, seed=4,
                                     objects=(4, 6))
    out = tmp_path / "out"
    tracer = subprocess.Popen(
        ["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=rename",
         "-e", "inject=rename:delay_exit=300000", morvell_bin, "--jobs",
         str(jobs), str(in_dir), str(out), "2"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    try:
        pid = traced_program(tracer, morvell_bin)
        pictures = out / "JPEGImages"
        deadline = time.monotonic() + 60
        while not (pictures.is_dir() and any(
                f.endswith(".jpg") for f in os.listdir(str(pictures)))):
            assert time.monotonic() < deadline
            time.sleep(0.005)
        os.kill(pid, signal.SIGTERM)
        tracer.wait(timeout=60)
    finally:
        tracer.kill()
        tracer.wait()
    pictures = sorted(f[:-4] for f in os.listdir(str(out / "JPEGImages"))
                      if f.endswith(".jpg"))
    annotations = sorted(f[:-4] for f in os.listdir(str(out / "Annotations"))
                         if f.endswith(".xml"))
    assert pictures and pictures == annotations


def temporaries(root):
    return [f for f in tree_files(root)
            if os.path.basename(f).startswith(".morvell-tmp-")]


def host_label():
    """This host's name as temporary names spell it."""
    safe = (b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
            b"0123456789.-")
    return "".join(chr(c) if c in safe else "%%%02X" % c
                   for c in socket.gethostname().encode())


def wait_for_files(proc, directory, count):
    """Waits until `directory` holds `count` files in place (temporaries
    aside), the run still going."""
    def placed():
        if not directory.is_dir():
            return 0
        return sum(not f.startswith(".morvell-tmp-")
                   for f in os.listdir(str(directory)))
    deadline = time.monotonic() + 60
    while placed() < count:
        assert proc.poll() is None, "the run ended before it was stopped"
        assert time.monotonic() < deadline
        time.sleep(0.002)


def default_signals():
    # A shell may start a command with some signals ignored, which the run
    # keeps ignored: the test wants them as a terminal leaves them.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_DFL)


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("sent", [
    (signal.SIGTERM,),
    (signal.SIGHUP,),
    (signal.SIGINT,),
    # timeout(1) sends its signal to the process, then to its group.
    (signal.SIGTERM, signal.SIGTERM),
], ids=lambda sent: "-".join(s.name for s in sent))
def test_a_stop_signal_ends_a_coco_run_as_ctrl_c_does(morvell_bin, tmp_path,
                                                      sent, jobs):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=80, width=480,
                                     height=360, seed=21, objects=(2, 6))
    out = tmp_path / "out"
    proc = subprocess.Popen(
        [morvell_bin, "--to", "coco", "--jobs", str(jobs), "--tile-size", "32",
         str(in_dir), str(out)],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, preexec_fn=default_signals)
    try:
        wait_for_files(proc, out / "images", 20)
        for sig in sent:
            proc.send_signal(sig)
        err = proc.communicate(timeout=60)[1].decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    # Stopped midway: the dataset file names the tiles in place, and
    # nothing else is left.
    assert temporaries(out) == []
    d = json.load(open(str(out / "annotations.json")))
    tiles = sorted(os.listdir(str(out / "images")))
    assert sorted(i["file_name"] for i in d["images"]) == tiles
    assert {a["image_id"] for a in d["annotations"]} <= {
        i["id"] for i in d["images"]}
    # The class list comes first: a VOC input's classes, found at set-up.
    notice = CLASSES_NOTICE.match(err)
    assert notice is not None
    summary, report = split_summary(err[notice.end():])
    assert summary["samples"] < 80 and summary["tiles"] >= 20
    assert len(tiles) == summary["tiles"]
    if sent[0] == signal.SIGINT:
        assert proc.returncode == 1
        assert report.splitlines()[-1] == "KeyboardInterrupt"
    else:
        assert proc.returncode == -sent[0]
        assert report == "morvell: stopped by %s\n" % sent[0].name


def test_a_killed_coco_runs_parts_are_removed_by_the_next_run(morvell_bin,
                                                              tmp_path):
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=80, width=480,
                                     height=360, seed=21, objects=(2, 6))
    out = tmp_path / "out"
    args = [morvell_bin, "--to", "coco", "--tile-size", "32", str(in_dir),
            str(out)]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        wait_for_files(proc, out / "images", 20)
    finally:
        proc.kill()
        proc.wait()
    # The dataset's two parts at least, all named as this host's and this
    # process's temporaries.
    left = temporaries(out)
    assert len(left) >= 2
    mine = ".morvell-tmp-%s-%d-" % (host_label(), proc.pid)
    assert all(os.path.basename(f).startswith(mine) for f in left), left
    r = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr.decode()
    assert temporaries(out) == []


@pytest.mark.parametrize("to, dirs", [
    ("yolo", ["", "images", "images/sub", "labels", "labels/sub"]),
    ("coco", ["", "images", "images/sub"]),
])
def test_a_run_sweeps_every_directory_it_writes_to(run_morvell, tmp_path, to,
                                                   dirs):
    """The output's own (data.yaml, the COCO dataset's parts) and those of
    tiles of samples in subdirectories, beside the pictures' and labels'."""
    import cv2
    import numpy as np
    picture = np.random.default_rng(3).integers(0, 256, (64, 64, 3), np.uint8)
    for rel in ("a", "sub/b"):
        (tmp_path / "in/images" / rel).parent.mkdir(parents=True,
                                                    exist_ok=True)
        (tmp_path / "in/labels" / rel).parent.mkdir(parents=True,
                                                    exist_ok=True)
        assert cv2.imwrite(str(tmp_path / "in/images" / (rel + ".jpg")),
                           picture)
        (tmp_path / "in/labels" / (rel + ".txt")).write_text(
            "0 0.5 0.5 0.5 0.5\n")
    gone = subprocess.Popen(["true"])
    gone.wait()
    out = tmp_path / "out"
    mark = "0123456789abcdef"
    stale = [".morvell-tmp-%s-%d-1" % (host_label(), gone.pid),
             ".morvell-tmp-%s-%d-%s-2" % (host_label(), gone.pid, mark)]
    # This test's process is alive: its temporaries stay.
    live = ".morvell-tmp-%s-%d-%s-3" % (host_label(), os.getpid(), mark)
    for d in dirs:
        (out / d).mkdir(parents=True, exist_ok=True)
        for name in stale + [live]:
            (out / d / name).write_text("x")
    r = run_morvell("--from", "yolo", "--to", to, tmp_path / "in", out, "2")
    assert r.returncode == 0, r.stderr
    assert temporaries(out) == sorted(os.path.join(d, live) for d in dirs)


def pid_1_command():
    """The command prefix that starts a program as pid 1 of a new pid
    namespace, as a container does, and the environment for it; or a skip
    where that cannot be done. The program links its own sanitizer runtime,
    if any; unshare takes none."""
    prefix = ["unshare", "--pid", "--fork", "--kill-child"]
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        r = subprocess.run(prefix + ["sh", "-c", "echo $$"], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    except OSError:
        pytest.skip("no unshare here")
    if r.returncode != 0 or r.stdout.strip() != b"1":
        pytest.skip("cannot start a process as pid 1 here")
    return prefix, env


def child_of(pid):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                children = f.read().split()
            if children:
                return int(children[0])
        time.sleep(0.005)
    raise AssertionError("unshare started no child")


@pytest.mark.parametrize("to, pictures", [
    ("voc", "JPEGImages"), ("yolo", "images"), ("coco", "images")])
def test_a_run_as_pid_1_after_one_killed_as_pid_1(morvell_bin, tmp_path, to,
                                                  pictures):
    """A container restarted after its run was killed: both runs are pid 1
    on one host name, into one output."""
    prefix, env = pid_1_command()
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=80, width=480,
                                     height=360, seed=21, objects=(2, 6))

    def command(out):
        return prefix + [morvell_bin, "--to", to, "--jobs", "4", "--tile-size",
                         "64", str(in_dir), str(out)]

    def snapshot(root):
        # data.yaml names its own directory.
        return {f: (root / f).read_bytes() for f in tree_files(root)
                if f != "data.yaml"}

    r = subprocess.run(command(tmp_path / "ref"), env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr.decode()
    out = tmp_path / "out"
    proc = subprocess.Popen(command(out), env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        program = child_of(proc.pid)
        wait_for_files(proc, out / pictures, 20)
        os.kill(program, signal.SIGKILL)
        proc.wait(timeout=60)
    finally:
        proc.kill()
        proc.wait()
    left = temporaries(out)
    assert left
    r = subprocess.run(command(out), env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)
    assert r.returncode == 0, r.stderr.decode()
    assert snapshot(out) == snapshot(tmp_path / "ref")


def records_name_the_tiles_left(out, list_file, manifest_file):
    """Checks that each record ends in a whole line and names exactly the
    tiles on disk; returns how many that is."""
    pictures = {f[len("JPEGImages/"):-4] for f in tree_files(out)
                if f.startswith("JPEGImages/") and f.endswith(".jpg")}
    annotations = {f[len("Annotations/"):-4] for f in tree_files(out)
                   if f.startswith("Annotations/") and f.endswith(".xml")}
    assert pictures == annotations
    if list_file is not None:
        text = list_file.read_text()
        assert text == "" or text.endswith("\n")
        assert set(text.splitlines()) == pictures
    if manifest_file is not None:
        text = manifest_file.read_text()
        assert text.endswith("\n")
        rows = list(csv.reader(l for l in text.splitlines()
                               if not l.startswith("#")))
        assert rows[0][0] == "tile"
        assert all(len(row) == 12 for row in rows)
        assert {row[0] for row in rows[1:]} == pictures
    return len(pictures)


def small_dataset(root):
    # Tiles of some 1 KB, and lines enough for a record to fill 2,000 bytes.
    make_sample_dataset.make_dataset(str(root), count=30, width=96, height=72,
                                     seed=3, objects=(2, 4))


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("records", [
    ("--list",), ("--manifest",), ("--list", "--manifest")],
    ids=["list", "manifest", "both"])
def test_records_that_fill_the_disk_name_exactly_the_tiles_left(
        run_morvell, morvell_bin, tmp_path, records, jobs):
    """A limit on file sizes is a disk that fills: each file may grow to
    2,000 bytes, which the records pass and the tiles do not."""
    small_dataset(tmp_path / "in")
    files = {"--list": tmp_path / "list.txt", "--manifest": tmp_path / "m.csv"}
    options = [str(a) for o in records for a in (o, files[o])]

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE,
                           (2000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    out = tmp_path / "out"
    proc = subprocess.run(
        [morvell_bin, "--jobs", str(jobs), "--keep-empty", "1"] + options +
        [str(tmp_path / "in"), str(out), "3"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL, preexec_fn=limited, timeout=120)
    assert proc.returncode == 1
    # The manifest's rows are longer: it fills first where both are kept.
    full = files["--manifest" if "--manifest" in records else "--list"]
    assert proc.stderr.decode().splitlines()[-1] == (
        "OSError: [Errno 27] File too large: '%s'" % full)
    written = records_name_the_tiles_left(
        out, files["--list"] if "--list" in records else None,
        files["--manifest"] if "--manifest" in records else None)
    assert 0 < written < 30 * 9


def test_records_on_a_full_tmpfs_name_exactly_the_tiles_left(morvell_bin,
                                                             tmp_path):
    """The records on a file system of 8 KB, as a user saw it."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs",
                       str(disk)], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        small_dataset(tmp_path / "in")
        out = tmp_path / "out"
        proc = subprocess.run(
            [morvell_bin, "--keep-empty", "1", "--list", str(disk / "list.txt"),
             "--manifest", str(disk / "m.csv"), str(tmp_path / "in"), str(out),
             "3"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, timeout=120)
        assert proc.returncode == 1
        assert "No space left on device" in proc.stderr.decode().splitlines()[-1]
        assert records_name_the_tiles_left(out, disk / "list.txt",
                                           disk / "m.csv") > 0
    finally:
        subprocess.run(["umount", str(disk)])


def test_a_coco_dataset_file_names_only_the_tiles_the_records_kept(
        morvell_bin, tmp_path):
    """The manifest on a file system of 8 KB fills while annotations.json
    has room: the tile the manifest refused is not in annotations.json
    either, and every image there is a tile on disk and a manifest row."""
    disk = tmp_path / "disk"
    disk.mkdir()
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8k", "tmpfs",
                       str(disk)], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("cannot mount a tmpfs here")
    try:
        small_dataset(tmp_path / "in")
        out = tmp_path / "out"
        proc = subprocess.run(
            [morvell_bin, "--to", "coco", "--keep-empty", "1", "--manifest",
             str(disk / "m.csv"), str(tmp_path / "in"), str(out), "3"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL, timeout=120)
        assert proc.returncode == 1
        assert "No space left on device" in proc.stderr.decode().splitlines()[-1]
        rows = [r for r in csv.reader(
            l for l in (disk / "m.csv").read_text().splitlines()
            if not l.startswith("#"))][1:]
        pictures = {f[len("images/"):] for f in tree_files(out)
                    if f.startswith("images/")}
        dataset = json.loads((out / "annotations.json").read_text())
        named = {im["file_name"] for im in dataset["images"]}
        assert named == pictures == {r[0] + ".jpg" for r in rows}
        assert 0 < len(named) < 30 * 9
        ids = {im["id"] for im in dataset["images"]}
        assert ids == set(range(1, len(ids) + 1))
        assert all(a["image_id"] in ids for a in dataset["annotations"])
    finally:
        subprocess.run(["umount", str(disk)])
