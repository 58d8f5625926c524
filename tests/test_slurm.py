"""A real single-node Slurm on this machine runs contrib/slurm's job array:
the union of the tasks' output is exactly one run's on one machine.

The test starts its own munged, slurmctld and slurmd, with a generated
munge key, a one-node slurm.conf, and state, spool, logs, sockets and pid
files in a temporary directory, on ports of its own; it stops them, and any
job step they left, whatever happens. It is skipped, saying why, where they
cannot start: not root, or the programs are not installed
(scripts/setup.sh installs them)."""
import os
import shutil
import signal
import socket
import subprocess
import time

import pytest

import make_sample_dataset
from conftest import ROOT, tree_files

DRIVER = os.path.join(ROOT, "contrib", "slurm", "morvell-slurm")
PROGRAMS = ("munged", "slurmctld", "slurmd", "sbatch", "sinfo", "squeue",
            "scancel")


def snapshot(root):
    return {f: (root / f).read_bytes() for f in tree_files(root)}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_environment():
    """This process's environment without the sanitizer runtimes that the
    sanitizer pass preloads into the interpreter: the daemons and the
    Slurm commands are not built with them."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


class SlurmCluster:
    """munged, slurmctld and slurmd for one node, all under `root`."""

    def __init__(self, root):
        self.root = root
        self.daemons = []  # (name, Popen, log path)
        self.env = clean_environment()
        self.env["SLURM_CONF"] = str(root / "slurm.conf")

    def start(self):
        root = self.root
        os.chmod(str(root), 0o755)
        for d in ("munge", "sock", "state", "spool", "log"):
            (root / d).mkdir()
        # munged wants its key and its own files private, and its socket's
        # directory open to every user.
        os.chmod(str(root / "munge"), 0o700)
        key = root / "munge" / "munge.key"
        key.write_bytes(os.urandom(1024))
        os.chmod(str(key), 0o400)
        self.munge_socket = str(root / "sock" / "munge.socket")
        self.spawn("munged", [
            "munged", "--foreground", "--force",
            "--key-file=%s" % key, "--socket=%s" % self.munge_socket,
            "--pid-file=%s" % (root / "munge" / "munged.pid"),
            "--seed-file=%s" % (root / "munge" / "munged.seed")])
        self.wait_for(lambda: os.path.exists(self.munge_socket), "munged")

        host = socket.gethostname().split(".")[0]
        cpus = min(4, os.cpu_count() or 1)
        (root / "slurm.conf").write_text("\n".join([
            "ClusterName=morvelltest",
            "SlurmctldHost=%s(127.0.0.1)" % host,
            "SlurmctldPort=%d" % free_port(),
            "SlurmdPort=%d" % free_port(),
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % self.munge_socket,
            "StateSaveLocation=%s" % (root / "state"),
            "SlurmdSpoolDir=%s" % (root / "spool"),
            "SlurmctldPidFile=%s" % (root / "slurmctld.pid"),
            "SlurmdPidFile=%s" % (root / "slurmd.pid"),
            "SlurmctldLogFile=%s" % (root / "log" / "slurmctld.log"),
            "SlurmdLogFile=%s" % (root / "log" / "slurmd.log"),
            "ProctrackType=proctrack/linuxproc",
            # Binds each task to its CPUs: the affinity mask morvell's
            # default --jobs reads.
            "TaskPlugin=task/affinity",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_CPU",
            "SchedulerType=sched/builtin",
            "MpiDefault=none",
            "ReturnToService=2",
            "JobCompType=jobcomp/none",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "SlurmdParameters=config_overrides",
            "NodeName=%s NodeAddr=127.0.0.1 CPUs=%d RealMemory=1000 "
            "State=UNKNOWN" % (host, cpus),
            "PartitionName=morvell Nodes=%s Default=YES MaxTime=INFINITE "
            "State=UP" % host,
        ]) + "\n")
        conf = self.env["SLURM_CONF"]
        self.spawn("slurmctld", ["slurmctld", "-D", "-i", "-f", conf])
        self.spawn("slurmd", ["slurmd", "-D", "-f", conf])
        self.wait_for(self.node_idle, "an idle node")

    def spawn(self, name, argv):
        log = self.root / "log" / (name + ".out")
        with open(str(log), "wb") as out:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=subprocess.STDOUT,
                                    env=self.env, cwd=str(self.root))
        self.daemons.append((name, proc, log))

    def logs(self):
        text = []
        for path in sorted((self.root / "log").iterdir()):
            text.append("== %s ==\n%s" % (path.name, path.read_text(
                errors="replace")[-4000:]))
        return "\n".join(text)

    def wait_for(self, ready, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not ready():
            for name, proc, _ in self.daemons:
                if proc.poll() is not None:
                    pytest.fail("%s exited with status %d before %s was "
                                "ready\n%s" % (name, proc.returncode, what,
                                               self.logs()))
            if time.monotonic() > deadline:
                pytest.fail("no %s after %d s\n%s" % (what, timeout,
                                                      self.logs()))
            time.sleep(0.2)

    def command(self, *argv, timeout=60):
        return subprocess.run(list(argv), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=self.env, timeout=timeout)

    def node_idle(self):
        r = self.command("sinfo", "--noheader", "--format=%T")
        return r.returncode == 0 and r.stdout.decode().strip() == "idle"

    def stop(self):
        # Jobs first, while the daemons can still end them and their steps.
        alive = self.daemons and all(p.poll() is None
                                     for _, p, _ in self.daemons)
        if alive:
            try:
                self.command("scancel", "--full", "--user=root", timeout=20)
                deadline = time.monotonic() + 30
                while time.monotonic() < deadline:
                    r = self.command("squeue", "--noheader", timeout=20)
                    if ((r.returncode != 0 or not r.stdout.strip()) and
                            not self.steps()):
                        break
                    time.sleep(0.2)
            except subprocess.TimeoutExpired:
                pass
        for _, proc, _ in reversed(self.daemons):
            if proc.poll() is None:
                proc.terminate()
        for _, proc, _ in reversed(self.daemons):
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # A step still running, and what it runs, is killed by its id.
        stray = descendants(self.steps())
        for pid in stray:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        deadline = time.monotonic() + 10
        while any(os.path.exists("/proc/%d" % p) for p in stray) and \
                time.monotonic() < deadline:
            time.sleep(0.1)

    def steps(self):
        """The process ids of this cluster's slurmstepd: they run in the
        directory slurmd was started in, the test's own."""
        root = os.path.realpath(str(self.root))
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if f.read().strip() != "slurmstepd":
                        continue
                cwd = os.path.realpath(os.readlink("/proc/%s/cwd" % pid))
            except OSError:
                continue
            if cwd == root or cwd.startswith(root + os.sep):
                found.append(int(pid))
        return found


def descendants(pids):
    """The processes `pids` and all their descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        # The parent follows the command name, which may hold spaces.
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], list(pids)
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    if os.geteuid() != 0:
        pytest.skip("a Slurm of our own needs root: slurmd runs each job "
                    "as its user")
    missing = [p for p in PROGRAMS if shutil.which(p) is None]
    if missing:
        pytest.skip("Slurm cannot start: %s not installed (scripts/setup.sh "
                    "installs slurm-wlm and munge)" % ", ".join(missing))
    cluster = SlurmCluster(tmp_path_factory.mktemp("slurm"))
    try:
        cluster.start()
        yield cluster
    finally:
        cluster.stop()


@pytest.fixture
def shared(tmp_path):
    """A dataset of 13 samples (4 tasks take blocks of 4, 3, 3 and 3), its
    names in the order the driver writes them, and one run's output."""
    in_dir = tmp_path / "in"
    make_sample_dataset.make_dataset(str(in_dir), count=13, width=320,
                                     height=240, seed=5, objects=(1, 5))
    names = tmp_path / "names.txt"
    names.write_text("".join(n + "\n" for n in
                             sorted(os.listdir(in_dir / "Annotations"))))
    return in_dir, names


def run_array(slurm, morvell_bin, work, *args):
    env = dict(slurm.env)
    r = subprocess.run(
        ["bash", DRIVER, "--tasks", "4", "--morvell", morvell_bin,
         "--work", str(work)] + [str(a) for a in args],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, env=env, timeout=240)
    return r.returncode, r.stderr.decode("utf-8", "replace")


def rows(manifest):
    return [l for l in manifest.read_text().splitlines()
            if not l.startswith("#")]


def test_a_job_array_gives_one_runs_output(slurm, morvell_bin, tmp_path,
                                           shared):
    in_dir, names = shared
    one = subprocess.run(
        [morvell_bin, "--manifest", str(tmp_path / "one.csv"), str(in_dir),
         str(tmp_path / "one"), "2", str(names)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=120)
    assert one.returncode == 0, one.stderr

    work = tmp_path / "work"
    rc, err = run_array(slurm, morvell_bin, work, in_dir, tmp_path / "out",
                        "2", "--", "--manifest", tmp_path / "m.csv")
    assert rc == 0, err + slurm.logs()
    assert "4 tasks done" in err
    # The names file the driver wrote: the listing, sorted.
    assert (work / "names.txt").read_text() == names.read_text()
    assert snapshot(tmp_path / "out") == snapshot(tmp_path / "one")
    assert (work / "progress.txt").read_bytes() == one.stdout
    assert len(one.stdout.splitlines()) == 13
    joined = []
    for k in range(4):
        manifest = tmp_path / ("m.%d.csv" % k)
        assert "# --shard %d/4" % k in manifest.read_text()
        joined += rows(manifest)[1:]
    assert joined == rows(tmp_path / "one.csv")[1:]
    assert not (tmp_path / "m.csv").exists()


def test_a_failing_task_is_named_and_the_others_finish(slurm, morvell_bin,
                                                       tmp_path, shared):
    in_dir, names = shared
    one = subprocess.run(
        [morvell_bin, "--tile-size", "128", "--overlap", "0.25", str(in_dir),
         str(tmp_path / "one"), str(names)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=120)
    assert one.returncode == 0, one.stderr
    # Sample 6 of 13 (the second of task 1's block, 5 to 7) is damaged.
    listed = names.read_text().split()
    bad = in_dir / "Annotations" / listed[5]
    bad.write_text(bad.read_text().replace("<xmin>", "<xmim>", 1)
                   .replace("</xmin>", "</xmim>", 1))

    work = tmp_path / "work"
    rc, err = run_array(slurm, morvell_bin, work, "--names", names, in_dir,
                        tmp_path / "out", "--", "--tile-size", "128",
                        "--overlap", "0.25")
    assert rc == 1, err
    failed = [l for l in err.splitlines() if "failed" in l]
    assert len(failed) == 1 and "task 1 failed with exit status 1" in \
        failed[0], err
    assert "has no <xmin>" in (work / "logs" / "1.err").read_text()
    assert not (work / "progress.txt").exists()
    # Every other sample's tiles, and task 1's up to the bad sample.
    bad_stem = listed[5][:-4]
    after = {n[:-4] for n in listed[6:7]}
    want = {f: b for f, b in snapshot(tmp_path / "one").items()
            if f.split("/")[1].rsplit("-", 1)[0] not in after | {bad_stem}}
    assert snapshot(tmp_path / "out") == want
    lines = one.stdout.decode().splitlines(keepends=True)
    assert (work / "logs" / "1.out").read_text() == lines[4]
    for k, block in ((0, lines[:4]), (2, lines[7:10]), (3, lines[10:])):
        assert (work / "logs" / ("%d.out" % k)).read_text() == "".join(block)


@pytest.mark.parametrize("args, message", [
    (["--tasks", "0", "{in}", "{out}", "2"],
     "morvell-slurm: --tasks takes a whole number from 1, not '0'"),
    (["{in}", "{out}", "2"],
     "morvell-slurm: --tasks takes a whole number from 1, not ''"),
    (["--tasks", "2", "{in}", "{out}", "2", "--", "--shard", "0/2"],
     "morvell-slurm: --shard is set for each task, not given"),
    (["--tasks", "2", "--bogus", "{in}", "{out}", "2"],
     "morvell-slurm: unknown option '--bogus'"),
    (["--tasks", "2", "{in}"], "usage: morvell-slurm --tasks N [--names FILE]"),
    (["--tasks", "2", "{out}", "{out}", "2"],
     "morvell-slurm: no input directory '{out}'"),
])
def test_the_drivers_bad_arguments_submit_nothing(tmp_path, dataset, args,
                                                  message):
    subst = {"in": str(dataset), "out": str(tmp_path / "out")}
    r = subprocess.run(["bash", DRIVER] + [a.format(**subst) for a in args],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=clean_environment(),
                       timeout=60)
    assert r.returncode == 2
    assert r.stderr.decode().startswith(message.format(**subst))
    assert os.listdir(tmp_path) == ["in"]
