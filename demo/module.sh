#!/bin/sh
# A sample error-fixing module. The launcher downloads it as fix.exe, checks its signature and
# starts it with no arguments and the null device for its standard streams, so it reports through
# the demo's log. Its exit code is its verdict: 1 means it found nothing to correct, any other
# code that it corrected registry values. MARBLEVAULT_DEMO_MODULE_EXIT (inherited from the
# launcher's environment) picks the code; the default is 1.
code=${MARBLEVAULT_DEMO_MODULE_EXIT:-1}
if [ -n "$MARBLEVAULT_DEMO_LOG" ]; then
    echo "$(date +%H:%M:%S) module: started as $0 with $# arguments, exits with $code" \
        >>"$MARBLEVAULT_DEMO_LOG"
fi
exit "$code"
