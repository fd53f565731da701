#!/usr/bin/env bash
# Checks scripts/vivid-vm.sh's own work in one boot: a directory tree copied whole (contents,
# modes, an empty directory, a symbolic link kept as a link), paths taken from a list file, and
# v4l2loopback built for the VM's kernel and loaded with its parameters beside vivid, its nodes
# where video_nr puts them with the capabilities exclusive_caps gives. Exits non-zero when any of
# it is missing.
# Usage: scripts/vivid-vm-check.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$root/scripts/usage.sh"
camtap_usage "${BASH_SOURCE[0]}" "$@"
. "$root/scripts/deps.sh"
camtap_install_vm_deps

work="$(mktemp -d "${TMPDIR:-/tmp}/camtap-vm-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# A tree with a nested file, an executable, an empty directory and a link inside it.
mkdir -p "$work/tree/a/b" "$work/tree/empty"
echo "nested" >"$work/tree/a/b/file.txt"
printf '#!/bin/sh\necho run\n' >"$work/tree/a/tool.sh"
chmod 755 "$work/tree/a/tool.sh"
ln -s a/b/file.txt "$work/tree/link"
(cd "$work/tree" && find . -type f | LC_ALL=C sort | xargs sha256sum >"$work/tree.sums")

# A list with a comment, a blank line, a relative path and a directory.
mkdir -p "$work/listed/dir"
echo "first" >"$work/listed/one.txt"
echo "second" >"$work/listed/dir/two.txt"
printf '# copied from the list\n\none.txt\n%s\n' "$work/listed/dir" >"$work/list"

# Inside: each check a command or a function of this script, every failure counted.
cat >"$work/inside.sh" <<INSIDE
#!/bin/sh
failed=0
check() { # what, command...
    what="\$1"
    shift
    if "\$@" >/tmp/check.out 2>&1; then
        echo "ok: \$what"
    else
        echo "FAILED: \$what"
        cat /tmp/check.out
        failed=\$((failed + 1))
    fi
}
info() { v4l2-ctl -d "\$1" --info; }
device_caps() { info "\$1" | sed -n '/Device Caps/,\$p'; }
tree_contents() { cd $work/tree && sha256sum -c $work/tree.sums; }
tree_mode() { [ "\$($work/tree/a/tool.sh)" = run ]; }
tree_link() { [ -L $work/tree/link ] && [ "\$(readlink $work/tree/link)" = a/b/file.txt ]; }
vivid_beside() { grep -q "^vivid " /proc/modules && [ -e /dev/video0 ]; }
loopback_driver() { info /dev/video20 | grep -q "Driver name *: v4l2 loopback"; }
loopback_label() { info /dev/video21 | grep -q "Card type *: camtap-loop-b"; }
exclusive_output() {
    device_caps /dev/video20 | grep -q "Video Output" &&
        ! device_caps /dev/video20 | grep -q "Video Capture"
}
both_caps() {
    device_caps /dev/video21 | grep -q "Video Output" &&
        device_caps /dev/video21 | grep -q "Video Capture"
}
two_nodes() { [ "\$(grep -l camtap-loop /sys/class/video4linux/*/name | wc -l)" -eq 2 ]; }
check "the tree's files and contents" tree_contents
check "the tree's executable keeps its mode" tree_mode
check "the tree's empty directory" test -d $work/tree/empty
check "the tree's link stays a link" tree_link
check "a relative path from the list" grep -qx first $work/listed/one.txt
check "a directory from the list" grep -qx second $work/listed/dir/two.txt
check "the list itself stays out" test ! -e $work/list
check "vivid beside the loopback" vivid_beside
check "v4l2loopback at video_nr's nodes" loopback_driver
check "card_label names the second node" loopback_label
check "exclusive_caps=1: only output before a writer" exclusive_output
check "exclusive_caps=0: capture and output at once" both_caps
check "devices=2: two loopback nodes" two_nodes
echo "\$failed check(s) failed"
exit \$failed
INSIDE
chmod 755 "$work/inside.sh"

cd "$work/listed"
exec "$root/scripts/vivid-vm.sh" --dir "$work/tree" --file "$work/tree.sums" \
    --files-from "$work/list" --file "$(command -v v4l2-ctl)" \
    --module 'v4l2loopback devices=2 video_nr=20,21 exclusive_caps=1,0 card_label=camtap-loop-a,camtap-loop-b' \
    "$work/inside.sh"
