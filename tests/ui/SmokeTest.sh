#!/usr/bin/env bash
# Smoke test of the desktop program: the real quorvane on a virtual X display of its own
# (tests/support/with-display, so no display of the machine is needed) with a private home
# folder. The program closes its main window QV_SMOKE_CLOSE_AFTER_MS after showing it, through the
# window's own close path; the run must end with status 0 and leave the window's placement in
# settings.ini.
#
#   SmokeTest.sh <path of quorvane>
set -euo pipefail

exe=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home
unset XDG_DATA_HOME XDG_CONFIG_HOME
export XDG_RUNTIME_DIR=$home/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
export QV_SMOKE_CLOSE_AFTER_MS=${QV_SMOKE_CLOSE_AFTER_MS:-1000}

status=0
timeout 120 "$(dirname "$0")/../support/with-display" "$exe" || status=$?
if [ "$status" -ne 0 ]; then
    echo "FAIL: quorvane exited with status $status"
    exit 1
fi

ini=$home/.local/share/Quorvane/settings.ini
if [ ! -f "$ini" ]; then
    echo "FAIL: no $ini"
    exit 1
fi
for line in '^\[MainForm\]' '^Width=' '^Height=' '^State='; do
    if ! grep -q "$line" "$ini"; then
        echo "FAIL: settings.ini lacks $line:"
        cat "$ini"
        exit 1
    fi
done
echo "quorvane started, showed its window, closed it and saved its placement"
