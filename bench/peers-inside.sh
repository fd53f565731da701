#!/bin/sh
# Inside the VM of bench/peers-bench.sh: camTap, ffmpeg, GStreamer and the bare reader in turn
# on each device and mode, ROUNDS rounds (the order rotated each round), then the table.
# Arguments: BUILD_DIR SECONDS ROUNDS
build="$1"
seconds="$2"
rounds="$3"
bench="$build/bench/peers_bench"
writer="$build/tests/loopback/loopback_writer"
counter="$build/bench/camtap_dqbuf_counter.so"
results=/tmp/peers-results
: >"$results"
export GST_PLUGIN_SYSTEM_PATH_1_0=/usr/lib/x86_64-linux-gnu/gstreamer-1.0
export GST_REGISTRY_1_0=/tmp/gst-registry.bin GST_REGISTRY_FORK=no
gst-launch-1.0 --version >/dev/null 2>&1 # the registry, before anything is timed

# A peer as a whole program, stopped with SIGINT after the window; its frames and CPU from
# the preloaded counter.
peer() { # command...
    rm -f /tmp/dqbuf-report
    CAMTAP_DQBUF_REPORT=/tmp/dqbuf-report LD_PRELOAD="$counter" "$@" >/tmp/peer.out 2>&1 &
    pid=$!
    sleep $((seconds + 4))
    kill -INT "$pid" 2>/dev/null
    wait "$pid"
    cat /tmp/dqbuf-report 2>/dev/null || { echo "frames 0"; tail -n 5 /tmp/peer.out >&2; }
}

run() { # label device node width height format
    label="$1" device="$2" node="$3" w="$4" h="$5" format="$6"
    if [ "$format" != MJPG ]; then
        fps="$("$bench" format "$node" "$w" "$h" YUYV)" || exit 1
        echo "$label at $fps fps"
    fi
    if [ "$format" = MJPG ]; then
        ff="-input_format mjpeg -video_size ${w}x$h"
        gst="v4l2src device=$node ! image/jpeg,width=$w,height=$h ! jpegdec ! videoconvert ! video/x-raw,format=BGR ! fakesink"
    else
        ff="-input_format yuyv422 -video_size ${w}x$h -framerate $fps"
        gst="v4l2src device=$node ! video/x-raw,format=YUY2,width=$w,height=$h,framerate=$fps ! videoconvert ! video/x-raw,format=BGR ! fakesink"
    fi
    round=1
    while [ "$round" -le "$rounds" ]; do
        for who in $(echo "camtap ffmpeg gstreamer bare camtap ffmpeg gstreamer bare" |
            cut -d' ' -f"$(((round - 1) % 4 + 1))-$(((round - 1) % 4 + 4))"); do
            [ "$format" = MJPG ] || "$bench" format "$node" "$w" "$h" YUYV >/dev/null || exit 1
            case "$who" in
            camtap) line="$("$bench" camtap "$device" "$seconds")" ;;
            bare) line="$("$bench" bare "$node" "$seconds")" ;;
            ffmpeg) line="$(peer ffmpeg -hide_banner -loglevel error -nostdin -f v4l2 $ff -i "$node" -pix_fmt bgr24 -f null -)" ;;
            gstreamer) line="$(peer gst-launch-1.0 -q $gst)" ;;
            esac
            echo "$label $round $who $line" | tee -a "$results"
        done
        # camTap with the fast MJPEG decode, beside the others of the round.
        if [ "$format" = MJPG ]; then
            line="$("$bench" camtap "$device" "$seconds" fast)"
            echo "$label $round camtap-fast $line" | tee -a "$results"
        fi
        # The MJPEG decode apart from the conversion, for each of them (CAMTAP_PEERS_DETAIL=1).
        if [ "$format" = MJPG ] && [ -n "${CAMTAP_PEERS_DETAIL:-}" ]; then
            for who in bare-fast bare-planes ffmpeg-yuv gstreamer-yuv gstreamer-islow; do
                case "$who" in
                bare-*) line="$("$bench" bare "$node" "$seconds" "${who#bare-}")" ;;
                ffmpeg-yuv) line="$(peer ffmpeg -hide_banner -loglevel error -nostdin -f v4l2 $ff -i "$node" -pix_fmt yuvj422p -f null -)" ;;
                gstreamer-yuv) line="$(peer gst-launch-1.0 -q v4l2src device=$node ! image/jpeg,width=$w,height=$h ! jpegdec ! fakesink)" ;;
                gstreamer-islow) line="$(peer gst-launch-1.0 -q v4l2src device=$node ! image/jpeg,width=$w,height=$h ! jpegdec idct-method=islow ! videoconvert ! video/x-raw,format=BGR ! fakesink)" ;;
                esac
                echo "$label $round $who $line" | tee -a "$results"
            done
        fi
        round=$((round + 1))
    done
}

# CAMTAP_PEERS_KINDS: YUYV, MJPG or both (the default).
kinds="${CAMTAP_PEERS_KINDS:-YUYV MJPG}"
case "$kinds" in *YUYV*)
    run "YUYV-640x360" 0 /dev/video0 640 360 YUYV
    run "YUYV-1280x720" 0 /dev/video0 1280 720 YUYV
    ;;
esac
case "$kinds" in *MJPG*) mjpeg_sizes="1280x720 1920x1080" ;; *) mjpeg_sizes="" ;; esac
for size in $mjpeg_sizes; do
    "$writer" -d /dev/video21 -r 15 -s "$size" -p 8 2>/dev/null &
    writer_pid=$!
    sleep 3
    run "MJPG-$size" 1 /dev/video21 "${size%x*}" "${size#*x}" MJPG
    kill -TERM "$writer_pid"
    wait "$writer_pid"
done

# Per round: CPU per frame of each (the bare reader's floor: its own plus the library's two
# passes over the RGB24 frame); the ratios per round, then their medians.
awk -v rounds="$rounds" '
function median(list, n,   i, j, t, a) {
    split(list, a, " "); n = 0
    for (i in a) n++
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
{
    label = $1; round = $2; who = $3
    frames = $5; cpu = $7
    if (frames > 0) {
        us[label, round, who] = cpu / frames * 1e6
        fr[label, round, who] = frames / $9
        if (who == "bare") us[label, round, "floor"] = $11 / frames * 1e6
    }
    if (!(label in seen)) { seen[label] = 1; order[++labels] = label }
}
END {
    printf "%-15s %9s %9s %9s %9s %9s | %7s %7s %7s %7s\n", "device/mode", "camTap", "ffmpeg", "GStreamer", "bare", "floor", "x ff", "x gst", "x bare", "x floor"
    printf "%-15s %9s %9s %9s %9s %9s | %7s %7s %7s %7s\n", "", "us/frame", "us/frame", "us/frame", "us/frame", "us/frame", "median", "median", "median", "median"
    for (l = 1; l <= labels; l++) {
        label = order[l]
        split("", lists)
        for (r = 1; r <= rounds; r++) {
            c = us[label, r, "camtap"]
            split("ffmpeg gstreamer bare floor", names, " ")
            lists["camtap"] = lists["camtap"] " " c
            for (k = 1; k <= 4; k++) {
                v = us[label, r, names[k]]
                lists[names[k]] = lists[names[k]] " " v
                if (c > 0 && v > 0) ratios[names[k]] = ratios[names[k]] " " c / v
            }
            fps = fps " " label ":" r ":" fr[label, r, "camtap"] "/" fr[label, r, "ffmpeg"] "/" fr[label, r, "gstreamer"] "/" fr[label, r, "bare"]
        }
        printf "%-15s %9.0f %9.0f %9.0f %9.0f %9.0f | %6.2fx %6.2fx %6.2fx %6.2fx\n", label,
            median(lists["camtap"]), median(lists["ffmpeg"]), median(lists["gstreamer"]), median(lists["bare"]), median(lists["floor"]),
            median(ratios["ffmpeg"]), median(ratios["gstreamer"]), median(ratios["bare"]), median(ratios["floor"])
        delete ratios
    }
    print "frames per second delivered (camTap/ffmpeg/GStreamer/bare) per round:" fps
    # camTap with the fast decode against the peers, round by round.
    fastHeader = 0
    for (l = 1; l <= labels; l++) {
        label = order[l]
        split("", fl)
        for (r = 1; r <= rounds; r++) {
            c = us[label, r, "camtap-fast"]
            if (c <= 0) continue
            fl["us"] = fl["us"] " " c
            if (us[label, r, "ffmpeg"] > 0) fl["ff"] = fl["ff"] " " c / us[label, r, "ffmpeg"]
            if (us[label, r, "gstreamer"] > 0) fl["gst"] = fl["gst"] " " c / us[label, r, "gstreamer"]
            if (us[label, r, "camtap"] > 0) fl["acc"] = fl["acc"] " " c / us[label, r, "camtap"]
        }
        if (!("us" in fl)) continue
        if (!fastHeader++)
            printf "camTap fast decode, medians: %-15s %9s %7s %7s %7s\n", "device/mode", "us/frame", "x ff", "x gst", "x camTap"
        printf "camTap fast decode, medians: %-15s %9.0f %6.2fx %6.2fx %6.2fx\n", label, median(fl["us"]), median(fl["ff"]), median(fl["gst"]), median(fl["acc"])
    }
    detail = "bare-fast bare-planes ffmpeg-yuv gstreamer-yuv gstreamer-islow"
    n = split(detail, names, " ")
    header = 0
    for (l = 1; l <= labels; l++) {
        label = order[l]
        line = sprintf("%-15s", label); any = 0
        for (k = 1; k <= n; k++) {
            split("", list)
            for (r = 1; r <= rounds; r++) if (us[label, r, names[k]] > 0) { list[names[k]] = list[names[k]] " " us[label, r, names[k]]; any = 1 }
            line = line sprintf(" %15.0f", (names[k] in list) ? median(list[names[k]]) : 0)
        }
        if (!any) continue
        if (!header++) {
            printf "MJPEG decode apart, median us/frame:\n%-15s", "device/mode"
            for (k = 1; k <= n; k++) printf " %15s", names[k]
            printf "\n"
        }
        print line
    }
}' "$results"
