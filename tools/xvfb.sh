# A virtual X server of one run alone, for the project's commands that show windows on a machine
# without a display, or beside other runs. Sourced:
#
#   . "$top/tools/xvfb.sh"
#   xvfb_start LOG [Xvfb options...]     exports DISPLAY; the server's process is $xvfb_pid
#
# Xvfb -displayfd takes a display number that no other X server on the machine holds (its lock
# file and its sockets, also the abstract ones that a run in a chroot shares with the machine)
# and writes it once it listens there, so the server that answers on DISPLAY is the one started
# here. A server that has not started within 20 s is stopped, and xvfb_start fails with its log.
# The caller stops it (kill "$xvfb_pid") when its run ends.
xvfb_start() {
    local log=$1 number=$1.display tries
    shift
    rm -f "$number"
    Xvfb -displayfd 3 -nolisten tcp "$@" 3>"$number" >"$log" 2>&1 &
    xvfb_pid=$!
    for ((tries = 200; tries > 0; tries--)); do
        # Whole once its line has ended.
        [ "$(wc -l <"$number")" -ge 1 ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || tries=1
        sleep 0.1
    done
    if [ "$(wc -l <"$number")" -lt 1 ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        echo "Xvfb did not start within 20 s; its log $log:" >&2
        cat "$log" >&2
        return 1
    fi
    export DISPLAY=:$(cat "$number")
}
