#!/bin/sh
# Inside scripts/uvc-vm.sh's VM (busybox sh): plugs in the cameras that CAMERAS lists, one
# uvc_feeder command line of options a line, runs the program once each is ready, then unplugs
# them; exits with the program's status.
# Usage: with-cameras.sh CAMERAS FEEDER program [args...]
cameras="$1"
feeder="$2"
shift 2
dir=/tmp/cameras
mkdir -p "$dir"
pids=""
n=0
while read -r line; do
    [ -n "$line" ] || continue
    # shellcheck disable=SC2086 # each line is the feeder's options, split on blanks
    "$feeder" $line --ready "$dir/$n.ready" --log "$dir/$n.log" >/dev/null &
    pids="$pids $!"
    n=$((n + 1))
done <"$cameras"
i=0
while [ "$i" -lt "$n" ]; do
    tries=0
    until [ -f "$dir/$i.ready" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "with-cameras: camera $i was not ready within 30 s" >&2
            kill $pids 2>/dev/null
            exit 125
        fi
        sleep 0.1
    done
    i=$((i + 1))
done
# uvcvideo takes a moment to make its nodes after the gadgets connect.
tries=0
while [ "$(ls /sys/bus/usb/drivers/uvcvideo 2>/dev/null | grep -c ':1.0$')" -lt "$n" ] &&
    [ "$tries" -lt 300 ]; do
    tries=$((tries + 1))
    sleep 0.1
done
"$@"
status=$?
kill $pids 2>/dev/null
wait
exit "$status"
