#!/usr/bin/env bash
# Boots Debian's own kernel under qemu (TCG, no KVM needed) with the kernel's vivid test driver
# loaded, runs one program inside, shows its whole output and exits with the program's status.
#
# Usage: scripts/vivid-vm.sh [options] [--] program [args...]
#   -e, --env NAME[=VALUE]  pass NAME into the VM (with its value here when none is given);
#                           GTEST_* and CAMTAP_* variables set here are passed anyway
#   -f, --file PATH         copy PATH into the VM as well, at the same path (directories that
#                           are symbolic links resolved); an executable or shared library
#                           brings the libraries ldd lists for it; a directory is copied as
#                           with --dir
#   -d, --dir PATH          copy the directory PATH with everything under it into the VM, at
#                           the same path, as it is: symbolic links stay links (so a link out
#                           of the tree needs its target copied too), and no libraries are
#                           added for the programs in it (name those with --file)
#   -F, --files-from LIST   copy every path LIST names, one a line, as --file does (blank lines
#                           and lines starting with # are skipped; relative paths are taken
#                           from the current directory)
#   -m, --module 'NAME [PARAM=VALUE...]'
#                           load the kernel module NAME after vivid, with those parameters;
#                           repeat for more, loaded in the order given. NAME is a .ko file
#                           built for the VM's kernel, or the name of a Debian module source
#                           in /usr/src/NAME.tar.bz2 (v4l2loopback: v4l2loopback-source),
#                           which is built against linux-headers-<version> of the kernel the
#                           VM boots and cached with it. Its dependencies must be among vivid's
#                           (videodev, the V4L2 core, is). Example:
#                           --module 'v4l2loopback devices=2 video_nr=10,11 exclusive_caps=1,0'
#   -t, --timeout SECONDS   stop the VM after SECONDS (default 900, or CAMTAP_VM_TIMEOUT)
#   --vivid 'PARAMS'        vivid's module parameters (or CAMTAP_VIVID_PARAMS); the default,
#                           n_devs=3 node_types=0x1,0x1,0xe1d3d num_inputs=1,4,1
#                           input_types=0x0,0xe4,0x0 multiplanar=1,1,2, gives a webcam
#                           (video0), a capture card with webcam, TV, S-Video and HDMI inputs
#                           (video1) and a multi-planar device with output, metadata, touch,
#                           VBI, radio and SDR nodes beside its capture node (video2)
#   --print-kernel          fetch the kernel into the cache as for a boot, print the folder
#                           that holds it (vmlinuz, version, modules/, extra/) and exit
#   -h, --help              this text
#
# The program runs as root in /tmp (a tmpfs unless files were copied under /tmp) with HOME=/tmp,
# its output on the serial console, and CAMTAP_VIVID_REQUIRED=1 (the V4L2 suite then fails
# rather than skips without vivid) and CAMTAP_VIVID_PARAMS (the parameters vivid was loaded
# with) in its environment; configfs is mounted on /sys/kernel/config when a loaded module
# brings it. Everything copied in lives in the VM's memory: size
# CAMTAP_VM_MEMORY for about twice what is copied.
# Environment of this script:
#   CAMTAP_VM_CACHE   where the kernel package is downloaded and unpacked, and modules built
#                     from source for it are kept
#                     (default ${XDG_CACHE_HOME:-~/.cache}/camtap-vm); reused while apt's
#                     candidate of linux-image-amd64 stays the same (and, for a built module,
#                     while its source tarball does)
#   CAMTAP_VM_MEMORY  guest memory in MiB (default 1024)
#   CAMTAP_VM_CPUS    guest processors (default 2)
#   CAMTAP_VM_CPU     qemu -cpu model (default: qemu's own)
#   CAMTAP_VM_KERNEL_ARGS  more kernel parameters (e.g. 'loglevel=7 slub_debug=FZPU' to debug a
#                     module)
#
# Exit status: the program's own; 124 when the time-out stopped the VM; 125 when the VM gave no
# status (boot failure, a module that did not load, a kernel panic).
#
# Example: scripts/vivid-vm.sh -e GTEST_FILTER='Vivid*' build/tests/v4l2_tests
# Needs: qemu-system-x86 busybox-static cpio kmod xz-utils (scripts/deps.sh: camtap_install_vm_deps);
# for a module built from source also make and the kernel's compiler (gcc-12 on Debian 12), the
# kernel headers are fetched with apt-get download.
set -euo pipefail

default_vivid_params="n_devs=3 node_types=0x1,0x1,0xe1d3d num_inputs=1,4,1 input_types=0x0,0xe4,0x0 multiplanar=1,1,2"
vivid_params="${CAMTAP_VIVID_PARAMS:-$default_vivid_params}"
timeout_s="${CAMTAP_VM_TIMEOUT:-900}"
memory="${CAMTAP_VM_MEMORY:-1024}"
cpus="${CAMTAP_VM_CPUS:-2}"
cache="${CAMTAP_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/camtap-vm}"

say() { echo "vivid-vm: $*" >&2; }
die() {
    say "$*"
    exit 125
}
usage() { sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }

env_names=()
env_values=()
extra_files=()
extra_dirs=()
extra_modules=()
print_kernel=0
add_list() {
    local line
    [ -r "$1" ] || die "cannot read the list $1"
    while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in '' | '#'*) continue ;; esac
        extra_files+=("$line")
    done <"$1"
}
add_env() {
    local name="${1%%=*}"
    [[ "$name" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || die "not a variable name: $name"
    if [[ "$1" == *=* ]]; then
        env_names+=("$name")
        env_values+=("${1#*=}")
    elif [ -n "${!name+set}" ]; then
        env_names+=("$name")
        env_values+=("${!name}")
    fi
}

while [ $# -gt 0 ]; do
    case "$1" in
    -e | --env) add_env "${2:?--env needs NAME[=VALUE]}"; shift 2 ;;
    -f | --file) extra_files+=("${2:?--file needs a path}"); shift 2 ;;
    -d | --dir) extra_dirs+=("${2:?--dir needs a directory}"); shift 2 ;;
    -F | --files-from) add_list "${2:?--files-from needs a file}"; shift 2 ;;
    -m | --module) extra_modules+=("${2:?--module needs a module name}"); shift 2 ;;
    -t | --timeout) timeout_s="${2:?--timeout needs seconds}"; shift 2 ;;
    --vivid) vivid_params="${2?--vivid needs parameters}"; shift 2 ;;
    --print-kernel) print_kernel=1; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
    -*) usage >&2; die "unknown option: $1" ;;
    *) break ;;
    esac
done
[ $# -ge 1 ] || [ "$print_kernel" = 1 ] || { usage >&2; die "no program given"; }

# The caller's test selection and camTap settings go along unless named explicitly.
while IFS= read -r name; do
    case "$name" in CAMTAP_VM_* | CAMTAP_VIVID_PARAMS) continue ;; esac
    add_env "$name"
done < <(compgen -e | grep -E '^(GTEST_|CAMTAP_)' || true)

for tool in qemu-system-x86_64 busybox cpio depmod modprobe timeout apt-get dpkg-deb ldd; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/deps.sh's camtap_install_vm_deps (apt-get install qemu-system-x86 busybox-static cpio kmod)"
done
busybox_bin="$(command -v busybox)"
ldd "$busybox_bin" >/dev/null 2>&1 &&
    die "$busybox_bin is dynamically linked: install busybox-static"

program="${1:-}"
shift || true
if [ "$print_kernel" = 1 ]; then
    :
elif [[ "$program" != */* ]]; then
    program="$(type -P "$program")" || die "program not found: $1"
fi
if [ "$print_kernel" = 0 ]; then
    [ -x "$program" ] || die "not an executable: $program"
    # Files go to the same path inside, with symbolic links among its directories resolved.
    program="$(realpath -m "$(dirname "$program")")/$(basename "$program")"
fi

# --- the kernel: the image package linux-image-amd64 stands for, as apt has it now -------------
# The cache keeps only what the VM needs of it: the kernel image and vivid with its dependencies
# (decompressed), in the order they load.
kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*\).*/\1/p' | head -n1 || true
}
unpack_kernel() { # deb dir
    local deb="$1" dir="$2" kver deps verb path name
    dpkg-deb -x "$deb" "$dir/root" || return 1
    kver="$(ls "$dir/root/lib/modules" | head -n1)"
    [ -n "$kver" ] && [ -r "$dir/root/boot/vmlinuz-$kver" ] || { say "no kernel image in $deb"; return 1; }
    # The package leaves modules.dep to its postinst; modprobe needs it to order the modules.
    depmod -b "$dir/root" "$kver" || return 1
    deps="$(modprobe -d "$dir/root" -S "$kver" --show-depends vivid 2>&1)" ||
        { say "no vivid module in $kver: $deps"; return 1; }
    mkdir -p "$dir/modules"
    : >"$dir/modules/order"
    while read -r verb path _; do
        [ "$verb" = insmod ] || continue
        name="$(basename "$path")"
        case "$name" in
        *.ko.xz) xz -dc "$path" >"$dir/modules/${name%.xz}" ;;
        *.ko.zst) zstd -qdc "$path" >"$dir/modules/${name%.zst}" ;;
        *.ko.gz) gzip -dc "$path" >"$dir/modules/${name%.gz}" ;;
        *) cp "$path" "$dir/modules/$name" ;;
        esac || return 1
        echo "${name%.ko*}" >>"$dir/modules/order"
    done <<<"$deps"
    mv "$dir/root/boot/vmlinuz-$kver" "$dir/vmlinuz"
    echo "$kver" >"$dir/version"
    rm -rf "$dir/root"
}
fetch_kernel() {
    local pkg version dir tmp
    pkg="$(kernel_package)"
    if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq >/dev/null 2>&1 || true
        pkg="$(kernel_package)"
    fi
    if [ -n "$pkg" ]; then
        version="$(apt-cache show --no-all-versions "$pkg" 2>/dev/null | sed -n 's/^Version: //p' | head -n1 || true)"
    fi
    if [ -z "$pkg" ] || [ -z "${version:-}" ]; then
        # Offline: the newest kernel unpacked earlier still boots.
        dir="$(ls -d "$cache"/linux-image-*/modules/order 2>/dev/null | sort -V | tail -n1 || true)"
        [ -n "$dir" ] || die "apt knows no linux-image-amd64 and $cache holds no kernel (run apt-get update)"
        kernel_dir="${dir%/modules/order}"
        say "apt knows no linux-image-amd64; using $kernel_dir"
        return
    fi
    kernel_dir="$cache/${pkg}_${version//:/%}"
    [ -f "$kernel_dir/.complete" ] && [ -s "$kernel_dir/modules/order" ] && return
    say "fetching $pkg $version into $cache"
    mkdir -p "$cache"
    tmp="$(mktemp -d "$cache/.fetch.XXXXXX")"
    if ! (cd "$tmp" && apt-get download -qq -o APT::Sandbox::User=root "$pkg=$version" >/dev/null); then
        rm -rf "$tmp"
        die "apt-get download $pkg=$version failed"
    fi
    if ! unpack_kernel "$tmp"/*.deb "$tmp"; then
        rm -rf "$tmp"
        die "cannot unpack the kernel and vivid from $pkg $version"
    fi
    rm -f "$tmp"/*.deb
    touch "$tmp/.complete"
    rm -rf "$kernel_dir"
    mv "$tmp" "$kernel_dir"
    # Older kernels are no longer what apt has.
    for old in "$cache"/linux-image-*; do
        [ "$old" = "$kernel_dir" ] || rm -rf "$old"
    done
}
fetch_kernel
vmlinuz="$kernel_dir/vmlinuz"
[ -r "$vmlinuz" ] && [ -s "$kernel_dir/modules/order" ] || die "incomplete kernel cache: $kernel_dir (remove it)"
kernel_version="$(cat "$kernel_dir/version")"
if [ "$print_kernel" = 1 ]; then
    echo "$kernel_dir"
    exit 0
fi

# --- extra modules: .ko files, or Debian module sources built for this kernel and cached ---------
# The flavour's headers (linux-headers-<kernel version>) with the common headers and the kbuild
# tools they need, unpacked into $1 at the kernel package's own version.
fetch_headers() {
    local dir="$1" version deps common kbuild deb
    version="${kernel_dir##*_}"
    version="${version//%/:}"
    deps="$(apt-cache depends "linux-headers-$kernel_version" 2>/dev/null || true)"
    common="$(sed -n 's/^ *Depends: \(linux-headers-[^ ]*-common\).*/\1/p' <<<"$deps" | head -n1)"
    kbuild="$(sed -n 's/^ *Depends: \(linux-kbuild-[^ ]*\).*/\1/p' <<<"$deps" | head -n1)"
    if [ -z "$common" ] || [ -z "$kbuild" ]; then
        say "apt knows no linux-headers-$kernel_version (run apt-get update)"
        return 1
    fi
    (cd "$dir" && apt-get download -qq -o APT::Sandbox::User=root \
        "linux-headers-$kernel_version=$version" "$common=$version" "$kbuild" >/dev/null) ||
        { say "apt-get download of linux-headers-$kernel_version=$version failed"; return 1; }
    for deb in "$dir"/*.deb; do
        dpkg-deb -x "$deb" "$dir/root" || return 1
    done
    # The flavour's Makefile includes the common one by its installed path.
    sed -i "s|^include /usr/src/|include $dir/root/usr/src/|" \
        "$dir/root/usr/src/linux-headers-$kernel_version/Makefile"
}
# Builds /usr/src/$1.tar.bz2 into $kernel_dir/extra/$1.ko unless the cache has it from the same
# tarball.
build_module() {
    local name="$1" tarball="/usr/src/$1.tar.bz2" sum extra tmp src ko
    [ -r "$tarball" ] ||
        die "module $name: no such .ko file, and no source $tarball (for v4l2loopback: apt-get install v4l2loopback-source)"
    sum="$(sha256sum "$tarball" | cut -d' ' -f1)"
    extra="$kernel_dir/extra"
    if [ -f "$extra/$name.ko" ] && [ "$(cat "$extra/$name.source" 2>/dev/null)" = "$sum" ]; then
        return 0
    fi
    say "building $name from $tarball for $kernel_version"
    tmp="$(mktemp -d "$cache/.build.XXXXXX")"
    if ! fetch_headers "$tmp"; then
        rm -rf "$tmp"
        die "cannot build $name without the headers of $kernel_version"
    fi
    # Debian's module sources unpack into modules/<name>/.
    src="$tmp/modules/$name"
    if ! tar -xjf "$tarball" -C "$tmp" || [ ! -d "$src" ]; then
        rm -rf "$tmp"
        die "$tarball holds no modules/$name/"
    fi
    if ! make -C "$tmp/root/usr/src/linux-headers-$kernel_version" M="$src" modules \
        >"$tmp/build.log" 2>&1; then
        tail -n 20 "$tmp/build.log" >&2
        rm -rf "$tmp"
        die "cannot build $name for $kernel_version (it needs make and the kernel's compiler, gcc-12 on Debian 12)"
    fi
    ko="$src/$name.ko"
    if [ ! -f "$ko" ]; then
        rm -rf "$tmp"
        die "building $tarball made no $name.ko"
    fi
    mkdir -p "$extra"
    cp "$ko" "$extra/.$name.ko.$$"
    mv "$extra/.$name.ko.$$" "$extra/$name.ko"
    echo "$sum" >"$extra/$name.source"
    rm -rf "$tmp"
}
# Resolves each --module to its file and checks that it fits the kernel and what loads before it.
module_files=()
module_params=()
loaded=" $(tr '\n-' ' _' <"$kernel_dir/modules/order") "
for request in "${extra_modules[@]}"; do
    read -r name params <<<"$request"
    if [[ "$name" == *.ko ]]; then
        ko="$name"
        [ -r "$ko" ] || die "no such module file: $ko"
    else
        [[ "$name" =~ ^[A-Za-z0-9_-]+$ ]] || die "not a module name: $name"
        build_module "$name"
        ko="$kernel_dir/extra/$name.ko"
    fi
    magic="$(modinfo -F vermagic "$ko" 2>/dev/null)" || die "not a kernel module: $ko"
    [ "${magic%% *}" = "$kernel_version" ] ||
        die "$ko is built for ${magic%% *}; the VM boots $kernel_version"
    for dep in $(modinfo -F depends "$ko" | tr ',-' ' _'); do
        [[ "$loaded" == *" $dep "* ]] || die "$ko needs $dep, which the VM does not load before it"
    done
    base="$(basename "$ko" .ko)"
    loaded+="${base//-/_} "
    module_files+=("$ko")
    module_params+=("${params:-}")
done

# --- the initramfs -------------------------------------------------------------------------------
work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-vm.XXXXXX")"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
stage="$work/root"
mkdir -p "$stage"/{dev,proc,sys,tmp,run,etc,vm,usr/bin,usr/sbin}
# Mirror the host's merged /usr so that library paths ldd prints resolve the same way inside.
for d in bin sbin lib lib32 lib64 libx32; do
    if [ -L "/$d" ]; then
        ln -s "$(readlink "/$d")" "$stage/$d"
    fi
done
mkdir -p "$stage/bin" "$stage/sbin"

# Copies a file to the same path inside; a symbolic link becomes the file it names.
put() {
    local src="$1" dst
    dst="$stage$(realpath -m "$(dirname "$src")")/$(basename "$src")"
    [ -e "$dst" ] && return 0
    mkdir -p "$(dirname "$dst")"
    cp -L "$src" "$dst"
}
# An executable or shared library with everything the dynamic loader will want of it.
put_with_libraries() {
    put "$1"
    local out
    out="$(ldd "$1" 2>&1)" || return 0 # static, or not an ELF file
    while read -r lib; do
        [ -n "$lib" ] && put "$lib"
    done < <(sed -n -e 's/.*=> \(\/[^ ]*\) (0x.*/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*/\1/p' <<<"$out")
    if grep -q 'not found' <<<"$out"; then
        die "$1 needs libraries ldd cannot find: $(grep 'not found' <<<"$out" | tr -s ' \t\n' ' ')"
    fi
}

# A directory tree to the same path inside, its symbolic links kept as links.
put_dir() {
    local src dst
    src="$(realpath "$1")"
    dst="$stage$src"
    mkdir -p "$dst"
    cp -a "$src/." "$dst/"
}

cp "$busybox_bin" "$stage/bin/busybox"
for d in "${extra_dirs[@]}"; do
    [ -d "$d" ] || die "no such directory: $d"
    put_dir "$d"
done
put_with_libraries "$program"
for f in "${extra_files[@]}"; do
    [ -e "$f" ] || die "no such file: $f"
    if [ -d "$f" ]; then
        put_dir "$f"
    else
        put_with_libraries "$(realpath -s "$f")"
    fi
done

cp "$kernel_dir"/modules/*.ko "$stage/vm/"
cp "$kernel_dir/modules/order" "$stage/vm/modules"
mkdir -p "$stage/vm/extra"
: >"$stage/vm/extra-modules"
for i in "${!module_files[@]}"; do
    base="$(basename "${module_files[$i]}" .ko)"
    cp "${module_files[$i]}" "$stage/vm/extra/$base.ko"
    echo "$base ${module_params[$i]}" >>"$stage/vm/extra-modules"
done

# Single quotes survive any value; busybox sh reads this back.
quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
{
    for i in "${!env_names[@]}"; do
        echo "export ${env_names[$i]}=$(quote "${env_values[$i]}")"
    done
} >"$stage/vm/env"
{
    printf '%s' "$(quote "$program")"
    for a in "$@"; do printf ' %s' "$(quote "$a")"; done
    echo
} >"$stage/vm/command"
echo "$vivid_params" >"$stage/vm/vivid-params"

# A token of this run, so that no line of the program's output passes for the status line.
token="$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
cat >"$stage/init" <<EOF
#!/bin/busybox sh
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox mount -t proc proc /proc
/bin/busybox --install -s
mount -t sysfs sysfs /sys
# The root is in memory already; a tmpfs over /tmp would hide programs copied from under /tmp.
# Either way /tmp is everyone's, as on the host: tests that run as another user write there.
[ -n "\$(ls -A /tmp)" ] || mount -t tmpfs tmpfs /tmp
chmod 1777 /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
status=125
finish() {
    echo "vivid-vm[$token]: exit status \$status"
    # stty sets the terminal with TCSADRAIN: it returns once the UART has sent everything.
    stty -echo </dev/console
    poweroff -f
}
while read -r m; do
    if [ "\$m" = vivid ]; then
        insmod /vm/\$m.ko \$(cat /vm/vivid-params) || { echo "vivid-vm: cannot load \$m"; finish; }
    else
        insmod /vm/\$m.ko || { echo "vivid-vm: cannot load \$m"; finish; }
    fi
done </vm/modules
while read -r m params; do
    insmod /vm/extra/\$m.ko \$params || { echo "vivid-vm: cannot load \$m \$params"; finish; }
done </vm/extra-modules
# A module that brings configfs (the USB gadget framework's) finds it where it looks.
[ -d /sys/kernel/config ] && mount -t configfs configfs /sys/kernel/config
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp TERM=dumb
# vivid is loaded here: a test that finds no vivid node fails instead of skipping.
export CAMTAP_VIVID_REQUIRED=1 CAMTAP_VIVID_PARAMS="\$(cat /vm/vivid-params)"
. /vm/env
cd /tmp
. /vm/command </dev/null
status=\$?
finish
EOF
chmod +x "$stage/init"

initrd="$work/initrd.cpio"
(cd "$stage" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet >"$initrd") ||
    die "cannot build the initramfs"

# --- boot ------------------------------------------------------------------------------------
log="$work/console.log"
cpu_args=()
[ -n "${CAMTAP_VM_CPU:-}" ] && cpu_args=(-cpu "$CAMTAP_VM_CPU")
set +e
timeout -k 10 "$timeout_s" qemu-system-x86_64 -accel tcg "${cpu_args[@]}" -smp "$cpus" -m "$memory" \
    -nodefaults -display none -serial stdio -no-reboot \
    -kernel "$vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 panic=-1 edd=off quiet ${CAMTAP_VM_KERNEL_ARGS:-}" </dev/null 2>&1 |
    sed -u -e 's/\r$//' -e '/^\[ *[0-9.]*\] reboot: Power down$/d' | tee "$log"
rc=("${PIPESTATUS[@]}")
set -e
if [ "${rc[0]}" -eq 124 ] || [ "${rc[0]}" -eq 137 ]; then
    say "time-out: the VM ran longer than ${timeout_s} s and was stopped"
    exit 124
fi
status="$(sed -n "s/.*vivid-vm\[$token\]: exit status \([0-9]*\).*/\1/p" "$log" | tail -n1)"
if [ -z "$status" ]; then
    die "the VM stopped without the program's exit status (qemu status ${rc[0]}): boot failure or kernel panic, see the console above"
fi
exit "$status"
