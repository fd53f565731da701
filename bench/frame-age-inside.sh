#!/bin/sh
# Inside the VM of bench/frame-age.sh: every receiver with each consumer in turn, then per case
# the frames held and the median, 95th percentile and largest age in milliseconds.
# Arguments: BUILD_DIR SECONDS
build="$1"
seconds="$2"
age="$build/bench/frame_age"
stamper="$build/bench/camtap_frame_stamper.so"
node=/dev/video0 w=640 h=480 fps=25
results=/tmp/frame-age
mkdir -p "$results"
export GST_PLUGIN_SYSTEM_PATH_1_0=/usr/lib/x86_64-linux-gnu/gstreamer-1.0
export GST_REGISTRY_1_0=/tmp/gst-registry.bin GST_REGISTRY_FORK=no
limit=""
command -v timeout >/dev/null && limit="timeout $((seconds + 150))"
caps="video/x-raw,format=YUY2,width=$w,height=$h,framerate=$fps/1"
gst="v4l2src device=$node ! $caps ! videoconvert ! video/x-raw,format=BGR ! appsink name=sink sync=false"

run() { # case delay
    name="$1" delay="$2" log="$results/$1-$2.dq" held="$results/$1-$2.held"
    rm -f "$log"
    "$age" prepare "$node" "$w" "$h" "$fps" || exit 1
    export CAMTAP_STAMP_LOG="$log"
    case "$name" in
    camtap-*) LD_PRELOAD="$stamper" $limit "$age" camtap "${name#camtap-}" 0 "$w" "$h" "$fps" "$seconds" "$delay" >"$held" ;;
    ffmpeg-pipe)
        LD_PRELOAD="$stamper" ffmpeg -hide_banner -loglevel error -nostdin -f v4l2 \
            -input_format yuyv422 -video_size "${w}x$h" -framerate "$fps" -i "$node" \
            -f rawvideo -pix_fmt bgr24 - 2>"$results/ffmpeg.err" |
            "$age" pipe "$w" "$h" "$seconds" "$delay" >"$held"
        [ -s "$held" ] || tail -n 5 "$results/ffmpeg.err" >&2
        ;;
    # A pipeline that never starts must not hold up the rest.
    gst-appsink) LD_PRELOAD="$stamper" $limit "$age" appsink "$gst" "$w" "$h" "$seconds" "$delay" >"$held" ;;
    gst-appsink-drop) LD_PRELOAD="$stamper" $limit "$age" appsink "$gst drop=true max-buffers=1" "$w" "$h" "$seconds" "$delay" >"$held" ;;
    esac
    status=$?
    unset CAMTAP_STAMP_LOG
    echo "$name $delay: $(wc -l <"$held") held, $(cat "$log" 2>/dev/null | wc -l) dequeued" >&2
    [ "$status" -eq 0 ] || echo "$name $delay: status $status" >&2
    sleep 1
}

for delay in 0 100; do
    for name in camtap-callback camtap-buffered camtap-newest ffmpeg-pipe gst-appsink gst-appsink-drop; do
        run "$name" "$delay"
    done
done

printf '%-18s %6s %6s %10s %10s %10s %10s\n' case "work" held "median ms" "95th ms" "max ms" dequeued
for delay in 0 100; do
    for name in camtap-callback camtap-buffered camtap-newest ffmpeg-pipe gst-appsink gst-appsink-drop; do
        held="$results/$name-$delay.held"
        [ -s "$held" ] || continue
        awk -v name="$name" -v delay="$delay" '
        FNR == NR { if ($1 == "dq") stamp[$2] = $3; dequeued++; next }
        $1 == "held" && ++n > 15 && ($2 in stamp) { age[++k] = ($3 - stamp[$2]) / 1e6 }
        END {
            for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (age[j] < age[i]) { t = age[i]; age[i] = age[j]; age[j] = t }
            if (k == 0) { printf "%-18s %6d %6d %10s\n", name, delay, 0, "no frames"; exit }
            printf "%-18s %6d %6d %10.1f %10.1f %10.1f %10d\n", name, delay, k,
                age[int((k + 1) / 2)], age[int(0.95 * (k - 1)) + 1], age[k], dequeued
        }' "$results/$name-$delay.dq" "$held"
    done
done
