# apt-get for the project's commands, sourced by them:
#
#   . "$(dirname "$0")/../apt.sh"
#   apt_get update
#
# apt_get runs apt-get with the arguments given. While another apt-get or dpkg holds one of apt's
# locks (a second installation, or unattended upgrades in a machine's first minutes), apt-get
# fails at once without changing anything; apt_get then says that it waits, and tries again
# every 5 s, for up to $MARBLEVAULT_APT_WAIT seconds (default 900). Any other failure, or the
# lock still held at the end, fails as apt-get failed, with apt-get's messages.
apt_get() {
    local bound=${MARBLEVAULT_APT_WAIT:-900} errors status
    local deadline=$((SECONDS + bound)) said=
    errors=$(mktemp)
    while :; do
        status=0
        apt-get "$@" 2>"$errors" || status=$?
        if [ $status -eq 0 ] || ! grep -q "Could not get lock" "$errors" \
            || [ $SECONDS -ge $deadline ]; then
            cat "$errors" >&2
            rm -f "$errors"
            return $status
        fi
        if [ -z "$said" ]; then
            echo "Waiting up to $bound s for apt's lock: $(grep -m 1 "Could not get lock" \
                "$errors" | sed 's/^E: //')" >&2
            said=1
        fi
        sleep 5
    done
}
