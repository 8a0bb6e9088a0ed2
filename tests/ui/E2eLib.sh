# shellcheck shell=bash
# shellcheck disable=SC2154  # exe, dump, log and password are set by the test that sources this file
# The end-to-end test's tools: start the program, find its windows by title, send keys and
# clicks as a person would (XTEST through xdotool), read the clipboard, and fail loudly. Sourced by
# EndToEndTest.sh, which runs on a virtual X display without a window manager: nothing moves the
# keyboard focus to a new window by itself, so every step that opens one focuses it.
#
# Every wait is bounded. A failure prints what was expected, the titles of the windows on the
# screen and the program's output, ends the program and leaves the script with status 1.

# Set by the test: exe (the program), log (its output file), step (what is being done).
app_pid=
step=starting

# Outside the display: runs the test script again on a virtual display of its own, with a new
# private folder (removed afterwards) after its arguments, and exits with its status. Inside
# (QV_E2E_ON_DISPLAY set) it returns at once. Arguments: what the test is, its usage, how many
# arguments it takes, then the script's own arguments.
run_on_display() {
    [ -z "${QV_E2E_ON_DISPLAY:-}" ] || return 0
    local what=$1 usage=$2 count=$3
    shift 3
    [ $# -eq "$count" ] || { echo "usage: $0 $usage"; exit 2; }
    e2e_folder=$(mktemp -d)
    e2e_screen_folder=$(mktemp -d)
    trap 'rm -rf "$e2e_folder" "$e2e_screen_folder"' EXIT
    local status=0
    # One virtual display of its own for the whole run. The limit only ends a hung run: a busy
    # two-core machine takes several times as long as a quiet one. The server keeps the screen's
    # picture in a file (-fbdir), for the tests that look at it.
    QV_E2E_ON_DISPLAY=1 QV_E2E_SCREEN=$e2e_screen_folder/Xvfb_screen0 timeout 540 \
        "$(dirname "${BASH_SOURCE[0]}")/../support/with-display" -s "-fbdir $e2e_screen_folder" \
        "$0" "$@" "$e2e_folder" || status=$?
    [ "$status" -eq 0 ] || echo "FAIL: $what run ended with status $status"
    exit "$status"
}

e2e_windows() {
    local id
    for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
        printf '  %s "%s"\n' "$id" "$(xdotool getwindowname "$id" 2>/dev/null)"
    done
}

fail() {
    echo "FAIL ($step): $*"
    echo "Visible windows:"
    e2e_windows
    # For the developer: a picture of each window when asked for (QV_E2E_SHOT, a file name
    # prefix) and xwd is at hand.
    if [ -n "${QV_E2E_SHOT:-}" ] && command -v xwd >/dev/null; then
        for id in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
            xwd -id "$id" -silent >"$QV_E2E_SHOT$id.xwd" 2>/dev/null || true
        done
    fi
    if [ -n "$app_pid" ]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
        app_pid=
    fi
    echo "Program output:"
    sed 's/^/  /' "$log" 2>/dev/null || true
    # A test's own account of the failure (its other processes' output), when it has one.
    if declare -F fail_details >/dev/null; then fail_details; fi
    exit 1
}

# start_program: runs the program in the background; its output goes to $log.
start_program() {
    "$exe" >>"$log" 2>&1 &
    app_pid=$!
}

# stop_program: closes the main window from the keyboard (Database > Exit) and waits for the
# program to end with status 0.
stop_program() {
    exit_program
    wait_program_end
}

# exit_program: Database > Exit, without waiting: the program may ask questions first.
exit_program() {
    focus_window Quorvane
    keys alt+d
    # The menu has no title to wait for; Up from its first item wraps round to Exit, its last.
    sleep 0.3
    keys Up Return
}

# wait_program_end: waits for the program to end with status 0.
wait_program_end() {
    local status=0
    # The program has 90 seconds to save its settings and end (a busy machine is slow).
    local until=$((SECONDS + 90))
    while [ "$SECONDS" -lt "$until" ]; do
        kill -0 "$app_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$app_pid" 2>/dev/null; then fail "the program did not end after Exit"; fi
    wait "$app_pid" || status=$?
    app_pid=
    [ "$status" -eq 0 ] || { app_pid=; fail "the program ended with status $status"; }
}

# expect_running: the program is still running (a crash shows in its output, which fail prints).
expect_running() {
    kill -0 "$app_pid" 2>/dev/null || fail "the program has ended"
}

# The pattern of the X title of a window titled TITLE: Qt adds " — Quorvane" to a dialog's title.
title_pattern() {
    echo "^$1( .+ Quorvane)?\$"
}

# search_windows TITLE: the ids of the visible windows titled TITLE. While a program runs, only
# its own: a test may run two programs side by side, each with windows of the same titles.
search_windows() {
    local options=(--onlyvisible)
    if [ -n "$app_pid" ]; then options+=(--all --pid "$app_pid"); fi
    timeout 5 xdotool search "${options[@]}" --name "$(title_pattern "$1")" 2>/dev/null
}

# find_window TITLE: sets $win to the id of the visible window titled TITLE, waiting up to 45
# seconds for it. Not run in a command substitution, so that its failure ends the test, not a
# subshell. A search fails now and then when a window goes away while it runs: it is repeated.
find_window() {
    local until=$((SECONDS + 45))
    while [ "$SECONDS" -lt "$until" ]; do
        win=$(search_windows "$1" | head -n 1) || true
        [ -n "$win" ] && return 0
        sleep 0.1
    done
    fail "no window titled \"$1\""
}

# focus_window TITLE: finds the window and gives it the keyboard focus; sets $win.
focus_window() {
    find_window "$1"
    timeout 10 xdotool windowfocus --sync "$win" || fail "cannot focus \"$1\""
    # Qt activates the window on the focus-in event; give it the time to handle it.
    sleep 0.2
}

# window_gone TITLE: whether no visible window has the title; wait_closed TITLE waits for it.
window_gone() {
    [ -z "$(search_windows "$1")" ]
}
wait_closed() {
    wait_for 30 window_gone "$1" || fail "window \"$1\" is still open"
}

# keys KEY...: sends the keys, one after the other, to the focused window.
keys() {
    xdotool key --clearmodifiers --delay 40 "$@"
}

# type_text TEXT: types the text into the focused control.
type_text() {
    xdotool type --clearmodifiers --delay 15 -- "$1"
}

# wait_for SECONDS COMMAND...: runs the command every 0.1 s until it succeeds, for at most
# SECONDS; fails when it never did.
wait_for() {
    local until=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$until" ]; do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# The screen as a person sees it: the virtual display's picture (XWD), which the server keeps
# current, copied into files of the screen folder by name. QV_E2E_SHOT, when set, gets a copy of
# each picture kept (a file name prefix), for the developer.
screen_file() {
    echo "$(dirname "$QV_E2E_SCREEN")/$1.xwd"
}

# screen_settled NAME: waits until the screen stops changing (two pictures 0.3 s apart are the
# same) and keeps that picture as NAME.
screen_settled() {
    local file previous until=$((SECONDS + 30))
    file=$(screen_file "$1")
    previous=$file.previous
    cp "$QV_E2E_SCREEN" "$previous"
    while [ "$SECONDS" -lt "$until" ]; do
        sleep 0.3
        cp "$QV_E2E_SCREEN" "$file"
        if cmp -s "$file" "$previous"; then
            rm -f "$previous"
            if [ -n "${QV_E2E_SHOT:-}" ]; then cp "$file" "$QV_E2E_SHOT$1.xwd"; fi
            return 0
        fi
        mv "$file" "$previous"
    done
    fail "the screen did not settle"
}

# screen_shows NAME / screen_differs NAME: whether the screen shows the picture NAME, or not.
screen_shows() {
    cmp -s "$QV_E2E_SCREEN" "$(screen_file "$1")"
}
screen_differs() {
    ! screen_shows "$1"
}

# wait_screen_changed NAME: waits until the screen no longer shows the picture NAME.
wait_screen_changed() {
    wait_for 30 screen_differs "$1" || fail "the screen still shows $1"
}

# wait_screen_shows NAME WHAT: waits until the screen shows the picture NAME again; WHAT says
# what the picture shows, for the failure.
wait_screen_shows() {
    wait_for 30 screen_shows "$1" && return 0
    if [ -n "${QV_E2E_SHOT:-}" ]; then cp "$QV_E2E_SCREEN" "$QV_E2E_SHOT$1-instead.xwd"; fi
    fail "the screen does not show $2 as in the picture $1"
}

# clipboard: prints the clipboard's text (nothing when it is empty).
clipboard() {
    timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}

# wait_clipboard TEXT: waits until the clipboard holds exactly TEXT.
wait_clipboard() {
    local got= until=$((SECONDS + 15))
    while [ "$SECONDS" -lt "$until" ]; do
        got=$(clipboard)
        [ "$got" = "$1" ] && return 0
        sleep 0.1
    done
    fail "the clipboard holds \"$got\", not \"$1\""
}

# wait_file_newer FILE STAMPFILE: waits until FILE has been written after STAMPFILE.
wait_file_newer() {
    wait_for 30 test "$1" -nt "$2" || fail "$1 was not written"
}

# read_file FILE PASSWORD: sets $listing to the test tool's listing of the database file.
read_file() {
    listing=$(printf '%s\n' "$2" | timeout 30 "$dump" "$1" 2>&1) || fail "cannot read $1: $listing"
}

# expect_lines TEXT LINE...: TEXT holds every LINE as a whole line.
expect_lines() {
    local text=$1 line
    shift
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$text" || fail "the saved file lacks the line \"$line\" in
$text"
    done
}

# search TEXT: Ctrl+F, TEXT in place of the last one, OK; the results list has the focus after.
search() {
    focus_window Quorvane
    keys ctrl+f
    focus_window Search
    keys ctrl+a
    type_text "$1"
    keys Return
    wait_closed Search
    focus_window Quorvane
}

# new_database NAME: Database > New database..., under $password. The new database is the tree's
# current node, open and unsaved, with the template folders.
new_database() {
    focus_window Quorvane
    keys alt+d
    keys Return                  # the menu's first item: New database...
    focus_window 'New database'
    type_text "$1"
    keys Tab
    type_text "$password"
    keys Tab
    type_text "$password"
    keys Return
    wait_closed 'New database'
}

# use_private_home FOLDER: the program's home is FOLDER, with nothing of the caller's XDG
# folders, a runtime folder of its own, the X platform, dates and numbers as the tests type them
# (year-month-day, a "." before the decimals), and an empty output file in $log.
use_private_home() {
    export HOME=$1
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
    export XDG_RUNTIME_DIR=$HOME/run
    mkdir -m 700 "$XDG_RUNTIME_DIR"
    export QT_QPA_PLATFORM=xcb
    export LC_ALL=C.UTF-8
    log=$HOME/quorvane.log
    : >"$log"
}
