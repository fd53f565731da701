#!/usr/bin/env bash
# Installs the Python module as a pip user does, into a fresh virtual environment of Debian's
# interpreter that sees Debian's own packages (--system-site-packages: setuptools, wheel, numpy):
# `pip install --no-build-isolation --no-index .` from the tree, nothing from any index. Then,
# from another folder, imports camtap from the environment and compares the device list and a
# frame of two virtual cameras, and the files pip installed, with what they must be; and checks
# that `pip uninstall` leaves none of them behind.
# Usage: scripts/pip-check.sh   (CAMTAP_PYTHON: the interpreter, default /usr/bin/python3;
#                                CAMTAP_JOBS: the build's parallelism)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
. "$root/scripts/deps.sh"
camtap_install_deps

python="${CAMTAP_PYTHON:-/usr/bin/python3}"
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-pip.XXXXXX")"
trap '[ -n "${CAMTAP_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
check_name=pip-check
. "$root/scripts/checks.sh"

started=$SECONDS
venv="$work/venv"
"$python" -m venv --system-site-packages "$venv"
version="$(sed -n 's/^project(camTap VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
(cd "$root" && "$venv/bin/python" -m pip install --no-build-isolation --no-index . \
    >"$work/pip.log" 2>&1) || { tail -40 "$work/pip.log"; fail "pip install --no-build-isolation ."; }
pass "pip install --no-build-isolation --no-index . ($((SECONDS - started)) s)"

site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
extension="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')"
same "the module's files in the environment" "camtap-$version.dist-info/METADATA
camtap/__init__.py
camtap/_camtap$extension
camtap/libcamtap_python.so" \
    "$(cd "$site" && find camtap camtap-*.dist-info \( -name '*.py' -o -name '*.so' -o -name METADATA \) | LC_ALL=C sort)"
same "the package's metadata: name, version, dependency" "Name: camtap
Version: $version
Requires-Dist: numpy" "$(grep -E '^(Name|Version|Requires-Dist): ' "$site/camtap-$version.dist-info/METADATA")"

probe='import os, camtap
for d in camtap.devices():
    modes = ", ".join(map(str, d.modes))
    print(f"{d.index}: {d.name}, {modes}")
with camtap.Camera(0) as camera:
    frame = camera.read()
    print(f"frame {frame.number}: {frame.shape}, top-left {frame[0, 0].tolist()}, "
          f"top-right {frame[0, -1].tolist()}")
print(os.path.dirname(camtap.__file__))'
# From a folder of its own, so that nothing of the tree is on the path.
same "camtap from the environment: devices and a frame" "0: camTap Virtual Camera 0, 320 x 240 BGR3 at 30 fps
1: camTap Virtual Camera 1, 640 x 480 BGR3 at 30 fps
frame 1: (240, 320, 3), top-left [255, 0, 0], top-right [0, 0, 255]
$site/camtap" "$(cd "$work" && CAMTAP_VIRTUAL_CAMERAS=2 env -u PYTHONPATH "$venv/bin/python" -s -c "$probe")"

"$venv/bin/python" -m pip uninstall -y camtap >"$work/uninstall.log" 2>&1 || fail "pip uninstall camtap"
same "pip uninstall: nothing of camtap left" "" "$(cd "$site" && find . -maxdepth 1 -name 'camtap*')"

checks_done
