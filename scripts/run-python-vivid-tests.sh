#!/usr/bin/env bash
# Builds the Python module and runs its vivid tests (tests/python/test_vivid.py) with pytest in
# a VM on the kernel's vivid driver (scripts/vivid-vm.sh). The VM's image gets Debian's
# interpreter with its standard library, numpy and pytest as one archive that the program
# unpacks inside (about 120 MB; a run takes about half a minute). Fails when a test fails,
# when the VM does not boot, and when vivid is missing inside it.
# Usage: scripts/run-python-vivid-tests.sh [build-dir [pytest arguments...]]   (default: build)
# CAMTAP_JOBS sets the build's parallelism (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
build="$(realpath -m "${1:-$root/build}")"
shift || true
. "$root/scripts/deps.sh"
camtap_install_deps
camtap_install_vm_deps

jobs="${CAMTAP_JOBS:-$(nproc)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCAMTAP_WERROR=ON -DCAMTAP_BUILD_TESTS=ON \
    ${CAMTAP_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j"$jobs" --target camtap_python_extension camtap_python_testing

python=/usr/bin/python3
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-python-vm.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The standard library and every package a collection of the tests imports (pytest's own
# dependencies among them), where the interpreter has them.
mapfile -t trees < <(cd "$root/tests/python" && CAMTAP_REAL_CAMERAS=0 \
    PYTHONPATH="$build/python:$build/tests/python" "$python" - <<'PY'
import contextlib, io, os, sys, sysconfig
import pytest
with contextlib.redirect_stdout(io.StringIO()):
    pytest.main(["-p", "no:cacheprovider", "--collect-only", "-q", "test_vivid.py"])
stdlib = sysconfig.get_path("stdlib")
print(stdlib)
trees = set()
for module in list(sys.modules.values()):
    path = getattr(module, "__file__", None) or ""
    if "-packages" + os.sep in path and "camtap" not in path:
        top = path.split("-packages" + os.sep)[0] + "-packages"
        name = path[len(top) + 1:].split(os.sep)[0]
        trees.add(os.path.join(top, name))
print("\n".join(sorted(trees)))
PY
)
package="$build/python/camtap"
tar -cf "$work/python.tar" --exclude=__pycache__ "${trees[@]}" "$package" "$root/tests/python" \
    "$build"/tests/python/_camtap_testing*.so 2>/dev/null
# The extensions bring the libraries they link (vivid-vm.sh copies what ldd lists).
libraries=()
while IFS= read -r so; do
    libraries+=(-f "$so")
done < <(find "${trees[@]}" "$package" "$build/tests/python" -name '*.so' -type f)

quoted_args=""
for a in "$@"; do quoted_args+=" '${a//\'/\'\\\'\'}'"; done
cat >"$work/run.sh" <<SH
#!/bin/sh
tar -xf "$work/python.tar" -C / || exit 125
cd "$root/tests/python"
PYTHONPATH="$build/python:$build/tests/python" PYTHONDONTWRITEBYTECODE=1 \\
    $python -m pytest -p no:cacheprovider -q -rs test_vivid.py$quoted_args
SH
chmod +x "$work/run.sh"

set +e
CAMTAP_VM_MEMORY="${CAMTAP_VM_MEMORY:-2048}" "$root/scripts/vivid-vm.sh" -f "$work/python.tar" \
    -f "$python" -f "$(realpath "$python")" "${libraries[@]}" -- "$work/run.sh"
status=$?
set -e
exit "$status"
