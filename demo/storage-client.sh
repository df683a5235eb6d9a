#!/bin/sh
# A sample storage client: the program that the information server names in actionVersion. It
# logs that it started and with which arguments, and shows them in a small window when there is
# a display and xmessage. The launcher gives it the null device for its standard streams and
# exits right after starting it, so the client outlives the launcher.
text="Storage client started,
$# arguments:"
for arg in "$@"; do
    text="$text
[$arg]"
done
if [ -n "$MARBLEVAULT_DEMO_LOG" ]; then
    printf '%s client: %s\n' "$(date +%H:%M:%S)" "$(printf '%s' "$text" | tr '\n' ' ')" \
        >>"$MARBLEVAULT_DEMO_LOG"
fi
if [ -n "$DISPLAY" ] && command -v xmessage >/dev/null 2>&1; then
    # A UTF-8 locale and a font set let xmessage show Cyrillic arguments.
    LC_ALL=C.UTF-8 exec xmessage -title "Storage client" -geometry +8+8 -timeout 15 \
        -xrm '*international: true' \
        -xrm '*fontSet: -misc-fixed-medium-r-normal--13-*-*-*-*-*-iso10646-1' "$text"
fi
