"""The installed morvell: `cmake --install` into a prefix, an outside C++
project built against it (find_package and pkg-config), and the Debian
package from `cpack -G DEB` installed with dpkg, used and removed."""
import os
import re
import shutil
import subprocess
import textwrap

import pytest

from conftest import build_dir, tree_files
import make_sample_dataset

PYTHON = "/usr/bin/python3"

# Uses the grid, the codec (TurboJPEG and libjpeg behind it) and the error
# kinds, so that the link needs every library the package says it needs.
OUTSIDE_MAIN = r"""
#include <morvell/codec/codec.h>
#include <morvell/host/errors.h>
#include <morvell/tiling/grid.h>

#include <iostream>
#include <opencv2/core.hpp>

int main() {
  const morvell::Grid grid(640, 480, 3);
  const morvell::TilePosition p = grid.position(2, 1);
  const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(10, 200, 30));
  const cv::Mat tile = picture(cv::Range(p.y1, p.y2), cv::Range(p.x1, p.x2));
  std::string jpeg;
  if (!morvell::encode_tile(tile, &jpeg)) return 2;
  const cv::Mat back = morvell::decode_picture(jpeg);
  std::cout << p.x1 << "," << p.y1 << "," << p.x2 << "," << p.y2 << " "
            << back.cols << "x" << back.rows << "\n";
  try {
    morvell::Grid(1, 1, 0);
  } catch (const morvell::ZeroDivisionError& e) {
    std::cout << e.what() << "\n";
  }
}
"""
OUTSIDE_OUTPUT = "213,320,426,480 213x160\ninteger division or modulo by zero\n"

OUTSIDE_CMAKE = """
cmake_minimum_required(VERSION 3.18)
project(outside LANGUAGES CXX)
find_package(morvell 0.1 REQUIRED)
add_executable(outside main.cpp)
target_link_libraries(outside PRIVATE morvell::core)
"""


def sanitizer_build():
    with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
        return "MORVELL_SANITIZE:BOOL=ON" in f.read()


@pytest.fixture(scope="module")
def release_build():
    if sanitizer_build():
        pytest.skip("a sanitizer build is not for installing")
    return build_dir()


def run(args, **kw):
    proc = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                          timeout=600, **kw)
    out = proc.stdout.decode("utf-8", "replace")
    assert proc.returncode == 0, "%s failed:\n%s" % (args, out)
    return out


def module_file_name():
    return "morvell" + run([PYTHON, "-c",
                            "import sysconfig; "
                            "print(sysconfig.get_config_var('EXT_SUFFIX'))"]
                           ).strip()


def tiling_run_from_elsewhere(program, tmp_path, build):
    """Runs `program` with paths relative to a directory of its own and
    compares what it writes with the built program's output."""
    work = tmp_path / "work"
    make_sample_dataset.make_dataset(str(work / "in"), count=2, seed=3)
    run([program, "in", "out", "2"], cwd=str(work))
    run([os.path.join(build, "morvell"), str(work / "in"), str(work / "ref"),
         "2"])
    files = tree_files(work / "out")
    assert files and files == tree_files(work / "ref")
    for f in files:
        assert (work / "out" / f).read_bytes() == (work / "ref" / f).read_bytes()


@pytest.fixture(scope="module")
def prefix(release_build, tmp_path_factory):
    """The build installed with `cmake --install --prefix`."""
    root = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", release_build, "--prefix", root])
    return root


def test_install_tree(prefix, release_build, tmp_path):
    files = set(tree_files(prefix))
    python_dir = "lib/python3.%s/dist-packages" % run(
        [PYTHON, "-c", "import sys; print(sys.version_info[1])"]).strip()
    for expected in ["bin/morvell", "lib/libmorvell_core.a",
                     "lib/cmake/morvell/morvellConfig.cmake",
                     "lib/pkgconfig/morvell.pc",
                     "share/man/man1/morvell.1",
                     "include/morvell/driver/driver.h",
                     "bin/morvell-slurm",
                     "share/morvell/slurm/morvell-array.sbatch",
                     python_dir + "/" + module_file_name()]:
        assert expected in files, expected
    if os.path.exists(os.path.join(release_build, "morvell-merge")):
        assert "bin/morvell-merge" in files
    assert not [f for f in files if "binding" in f or "_test" in f]
    # The man page is the program's --help.
    page = (prefix / "share/man/man1/morvell.1").read_text()
    assert "\\-\\-jobs" in page and "NAMES_FILE" in page
    assert run([prefix / "bin/morvell", "--version"]).strip().startswith(
        "morvell ")
    tiling_run_from_elsewhere(prefix / "bin/morvell", tmp_path, release_build)
    # The installed module, from where it was installed.
    out = run([PYTHON, "-c", "import sys; sys.path.insert(0, sys.argv[1]); "
               "import morvell; print(morvell.__file__)",
               prefix / python_dir])
    assert out.strip() == str(prefix / python_dir / module_file_name())


def test_the_installed_slurm_driver_submits_the_installed_array_script(
        prefix, tmp_path):
    # An sbatch of our own, first on the PATH, notes what it is given and
    # submits nothing, so that the driver stops with its own message.
    fake = tmp_path / "fake-bin"
    fake.mkdir()
    (fake / "sbatch").write_text(
        "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$SBATCH_ARGS\"\nexit 1\n")
    (fake / "sbatch").chmod(0o755)
    dataset = tmp_path / "voc"
    make_sample_dataset.make_dataset(str(dataset), count=1)
    args = tmp_path / "sbatch-args"
    env = dict(os.environ, PATH="%s:/usr/bin:/bin" % fake,
               SBATCH_ARGS=str(args))
    proc = subprocess.run([prefix / "bin/morvell-slurm", "--tasks", "2",
                           dataset, tmp_path / "out"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True)
    assert proc.returncode == 1, proc.stderr
    assert proc.stderr == "morvell-slurm: sbatch failed (exit status 1)\n"
    assert str(prefix / "share/morvell/slurm/morvell-array.sbatch") in \
        args.read_text().splitlines()


@pytest.mark.parametrize("install_prefix", ["/usr/local", "/usr"])
def test_module_goes_where_debians_python_reads(release_build, tmp_path,
                                                install_prefix):
    stage = tmp_path / "stage"
    env = dict(os.environ, DESTDIR=str(stage))
    run(["cmake", "--install", release_build, "--prefix", install_prefix],
        env=env)
    modules = [f for f in tree_files(stage) if f.endswith(module_file_name())]
    assert len(modules) == 1
    where = "/" + os.path.dirname(modules[0])
    path = run([PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"])
    assert where in path.splitlines(), where
    assert where.startswith(install_prefix + "/lib/")


def test_find_package_from_an_outside_project(prefix, tmp_path):
    src = tmp_path / "src"
    src.mkdir()
    (src / "CMakeLists.txt").write_text(OUTSIDE_CMAKE)
    (src / "main.cpp").write_text(OUTSIDE_MAIN)
    build = tmp_path / "build"
    run(["cmake", "-S", src, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
         "-DCMAKE_PREFIX_PATH=%s" % prefix])
    run(["cmake", "--build", build, "-j4"])
    assert run([build / "outside"]) == OUTSIDE_OUTPUT


def test_pkg_config_from_an_outside_build(prefix, tmp_path):
    (tmp_path / "main.cpp").write_text(OUTSIDE_MAIN)
    env = dict(os.environ,
               PKG_CONFIG_PATH=str(prefix / "lib/pkgconfig"))
    flags = run(["pkg-config", "--cflags", "--libs", "morvell"],
                env=env).split()
    run(["g++", "-std=c++17", "-o", tmp_path / "outside",
         tmp_path / "main.cpp"] + flags)
    assert run([tmp_path / "outside"]) == OUTSIDE_OUTPUT


# What a program built against the library calls: the installed headers
# are these and those they include, and no stage behind them.
PUBLIC_HEADERS = ["host/errors.h", "host/version.h", "tiling/tiling.h",
                  "tiling/grid.h", "codec/codec.h", "manifest/manifest.h",
                  "driver/driver.h", "merge/job.h"]
INTERNAL_HEADERS = ["codec/encode.h", "codec/entropy/huffman.h",
                    "cli/option_table.h", "driver/pass/aliasing.h",
                    "host/stop_signals.h"]


def test_the_installed_headers_are_the_public_ones_and_stand_alone(
        prefix, tmp_path):
    headers = tree_files(prefix / "include/morvell")
    for h in PUBLIC_HEADERS:
        assert h in headers, h
    for h in INTERNAL_HEADERS:
        assert os.path.exists(os.path.join(
            os.path.dirname(__file__), "..", "src", h)), h
        assert h not in headers, h
    # Each compiles on its own: whatever it includes was installed with it.
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "lib/pkgconfig"))
    flags = run(["pkg-config", "--cflags", "morvell"], env=env).split()
    for h in headers:
        source = tmp_path / "one.cpp"
        source.write_text("#include <morvell/%s>\n" % h)
        run(["g++", "-std=c++17", "-Wall", "-Wextra", "-Werror",
             "-fsyntax-only", source] + flags)


def installed(package):
    proc = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return b"install ok installed" in proc.stdout


def test_debian_package(release_build, tmp_path):
    if os.geteuid() != 0:
        pytest.skip("installing a .deb with dpkg -i needs root")
    for tool in ("cpack", "dpkg", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            pytest.skip("%s is missing (scripts/setup.sh installs it)" % tool)
    if installed("morvell"):
        pytest.skip("a morvell package is installed already; this test "
                    "would replace and remove it")
    version = re.search(r"CMAKE_PROJECT_VERSION:STATIC=(\S+)",
                        open(os.path.join(release_build,
                                          "CMakeCache.txt")).read()).group(1)
    out = tmp_path / "package"
    run(["cpack", "-G", "DEB", "-B", out], cwd=release_build)
    deb = out / ("morvell_%s_amd64.deb" % version)
    assert deb.exists(), os.listdir(str(out))
    control = run(["dpkg-deb", "-f", deb, "Depends"])
    # Computed from the binaries, beside the interpreter's modules.
    for dep in ("libopencv-core", "libturbojpeg0", "libpython3",
                "python3-numpy", "python3-opencv"):
        assert dep in control, control

    run(["dpkg", "-i", deb])
    try:
        assert installed("morvell")
        assert run(["/usr/bin/morvell", "--version"]) == \
            "morvell %s\n" % version
        # On the PATH: found by name from another directory.
        env = dict(os.environ, PATH="/usr/bin:/bin")
        assert run(["morvell", "--version"], cwd=str(tmp_path),
                   env=env) == "morvell %s\n" % version
        tiling_run_from_elsewhere("/usr/bin/morvell", tmp_path, release_build)
        assert os.access("/usr/bin/morvell-slurm", os.X_OK)
        assert os.path.isfile("/usr/share/morvell/slurm/morvell-array.sbatch")
        run([PYTHON, "-c", "import morvell"], cwd=str(tmp_path))
        # The package's own module, whatever else /usr/local holds.
        where = run([PYTHON, "-S", "-c",
                     "import sys; sys.path.append('/usr/lib/python3/"
                     "dist-packages'); import morvell; print(morvell.__file__)"],
                    cwd=str(tmp_path)).strip()
        assert where == "/usr/lib/python3/dist-packages/" + module_file_name()
    finally:
        run(["dpkg", "-r", "morvell"])
    assert not installed("morvell")
    assert not os.path.exists("/usr/bin/morvell")
    assert not os.path.exists("/usr/bin/morvell-slurm")
