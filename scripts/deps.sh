#!/usr/bin/env bash
# Installs the Debian 12 packages camTap needs, those of them that are missing (with sudo when
# not run as root). The other scripts source it.
# Usage: scripts/deps.sh                 everything the tests need (what CI installs)
#        scripts/deps.sh --build         only what building the library, the tool, the demo
#                                        and the Python module needs, and running the demo
#        scripts/deps.sh --list [--build]  print the packages, one line
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/usage.sh"

# Building and running: the compiler, the libraries the platform, the tool and the demo link,
# Mesa's drivers for the demo's window, and the Python module's headers, pybind11 and numpy.
CAMTAP_BUILD_PACKAGES=(
    build-essential cmake pkg-config
    libglfw3-dev libgl1-mesa-dev libglu1-mesa-dev libgl1-mesa-dri libx11-dev
    libyuv-dev libturbojpeg0-dev libjpeg-dev libgtk-3-dev libpng-dev
    python3-dev pybind11-dev python3-numpy
)

# The tests on top: GoogleTest and Google Benchmark, a virtual X server with the tools that
# drive and look at windows, clang-format, pytest, what `pip install .` takes from Debian
# (setuptools, pybind11's Python package, pip and venv), and lintian for the packages.
CAMTAP_TEST_PACKAGES=(
    clang-format libgtest-dev libgmock-dev libbenchmark-dev
    xvfb xdotool imagemagick x11-apps x11-utils xauth
    python3-pytest python3-pybind11 python3-setuptools python3-pip python3-venv
    lintian
)

CAMTAP_PACKAGES=("${CAMTAP_BUILD_PACKAGES[@]}" "${CAMTAP_TEST_PACKAGES[@]}")

# The Windows build and its check: the mingw-w64 cross compiler with the Windows headers and
# import libraries, and Wine to run the programs.
CAMTAP_WINDOWS_PACKAGES=(
    cmake make g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev wine64
)

# The build that checks the platform's lock annotations: Debian's clang (14), whose
# -Wthread-safety reads them (scripts/clang-check.sh).
CAMTAP_CLANG_PACKAGES=(clang)

# Only the suites in the VM need these: it boots Debian's kernel with the vivid driver under
# qemu (scripts/vivid-vm.sh), builds v4l2loopback from its Debian source for that kernel, and
# its own check looks at the loopback nodes with v4l2-ctl; the UVC suite's two kernel modules
# are patched (patch) and built from the kernel's source (scripts/uvc-vm.sh).
CAMTAP_VM_PACKAGES=(qemu-system-x86 busybox-static cpio kmod xz-utils make patch v4l2loopback-source v4l-utils)

# The clean Debian 12 root the packages are installed into (scripts/deb-root-check.sh).
CAMTAP_ROOT_PACKAGES=(debootstrap)

# The fuzzers' compiler: Debian's clang with its runtime libraries (libFuzzer, the sanitizers).
CAMTAP_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Installs those of the named packages that are missing.
camtap_install_packages() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "camTap: installing ${missing[*]}" >&2
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if command -v sudo >/dev/null; then
            sudo=(sudo)
        else
            echo "camTap: please run as root: apt-get install -y ${missing[*]}" >&2
            return 1
        fi
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

camtap_install_deps() {
    camtap_install_packages "${CAMTAP_PACKAGES[@]}"
}

camtap_install_build_deps() {
    camtap_install_packages "${CAMTAP_BUILD_PACKAGES[@]}"
}

camtap_install_windows_deps() {
    camtap_install_packages "${CAMTAP_WINDOWS_PACKAGES[@]}"
}

camtap_install_clang_deps() {
    camtap_install_packages "${CAMTAP_CLANG_PACKAGES[@]}"
}

camtap_install_vm_deps() {
    camtap_install_packages "${CAMTAP_VM_PACKAGES[@]}"
}

camtap_install_root_deps() {
    camtap_install_packages "${CAMTAP_ROOT_PACKAGES[@]}"
}

camtap_install_fuzz_deps() {
    camtap_install_packages "${CAMTAP_FUZZ_PACKAGES[@]}"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    camtap_usage "$0" "$@"
    case "${1:-} ${2:-}" in
    " ") camtap_install_deps ;;
    "--build ") camtap_install_build_deps ;;
    "--list ") echo "${CAMTAP_PACKAGES[*]}" ;;
    "--list --build") echo "${CAMTAP_BUILD_PACKAGES[*]}" ;;
    *)
        camtap_print_usage "$0" >&2
        exit 2
        ;;
    esac
fi
