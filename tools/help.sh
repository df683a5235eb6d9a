# The --help of the project's shell commands. A command sources this first, before it installs,
# builds or checks anything:
#
#   . "$(dirname "$0")/../help.sh" "$@"
#
# With --help or -h among its arguments, the command prints the comment at its top (its usage
# and what it does, without the "#" marks) and exits 0.
for argument in "$@"; do
    if [ "$argument" = --help ] || [ "$argument" = -h ]; then
        sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "${BASH_SOURCE[1]}"
        exit 0
    fi
done
unset argument
