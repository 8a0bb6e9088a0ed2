#!/usr/bin/env bash
# Test of with-display, the tests' virtual X display: many displays started at the same moment are
# each a server of their own that its command reaches with its cookie and no one else's; the
# command's status comes back; a program that connects just as the last one leaves is served; and
# however the run ends (the command's end, TERM or HUP to the helper, its time-out, SIGKILL) no
# server, command, lock file or private folder is left behind.
#
#   WithDisplayTest.sh <path of with-display>
#
# On the display (as "WithDisplayTest.sh --client FOLDER NAME [WAIT]") it writes what it sees to
# FOLDER/NAME.info: the display, the X server's process id, its cookie file, its own process id.
# With WAIT it then waits until WAIT such files exist, so that all those displays are up at once,
# and ends; without, it stays until it is ended.
set -euo pipefail

# server_pid: the Xvfb that the helper (our parent) started.
server_pid() {
    local stat rest ppid
    for stat in /proc/[0-9]*/stat; do
        { read -r rest <"$stat"; } 2>/dev/null || continue
        [[ $rest == *" (Xvfb) "* ]] || continue
        rest=${rest##*) }
        read -r _ ppid _ <<<"$rest"
        if [ "$ppid" = "$PPID" ]; then
            stat=${stat#/proc/}
            echo "${stat%/stat}"
            return 0
        fi
    done
    return 1
}

# On the display (as "WithDisplayTest.sh --handover"): one program ends and the next starts while
# the server is busy, as the end-to-end tests' runs follow each other on a loaded machine. The
# server is held stopped while the first client goes and the second connects, so that it sees both
# at once.
if [ "${1-}" = --handover ]; then
    server=$(server_pid) || { echo "no Xvfb of the helper's own"; exit 3; }
    trap 'kill -CONT "$server" 2>/dev/null' EXIT
    for i in 1 2 3; do
        xdotool sleep 60 &
        first=$!
        sleep 0.3
        kill -STOP "$server"
        kill "$first"
        wait "$first" 2>/dev/null || true
        xdotool getdisplaygeometry >/dev/null 2>&1 &
        second=$!
        sleep 0.3
        kill -CONT "$server"
        wait "$second" || { echo "attempt $i: the display refused the next program"; exit 4; }
    done
    exit 0
fi

if [ "${1-}" = --client ]; then
    folder=$2 name=$3 wait=${4-}
    geometry=$(xdotool getdisplaygeometry) || {
        echo "$name: cannot open $DISPLAY" >"$folder/$name.failed"
        exit 3
    }
    # Another client without the cookie is refused: the display is not open to everyone.
    if XAUTHORITY=/dev/null xdotool getdisplaygeometry >/dev/null 2>&1; then
        echo "$name: $DISPLAY accepts a client without the cookie" >"$folder/$name.failed"
        exit 4
    fi
    [ "$geometry" = "1280 800" ] || {
        echo "$name: the screen is $geometry" >"$folder/$name.failed"
        exit 6
    }
    pid=$(server_pid) || pid=none
    echo "$DISPLAY $pid $XAUTHORITY $$" >"$folder/$name.tmp"
    mv "$folder/$name.tmp" "$folder/$name.info"
    if [ -z "$wait" ]; then exec sleep 300; fi
    shopt -s nullglob
    until=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$until" ]; do
        files=("$folder"/*.info "$folder"/*.failed)
        [ "${#files[@]}" -lt "$wait" ] || exit 0
        sleep 0.1
    done
    echo "$name: the other displays did not come up" >"$folder/$name.failed"
    exit 5
fi

[ $# -eq 1 ] || { echo "usage: $0 <path of with-display>"; exit 2; }
helper=$(realpath "$1")
self=$(realpath "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

alive() {
    local stat
    { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# wait_gone PID: waits up to 30 s for the process to end.
wait_gone() {
    local until=$((SECONDS + 30))
    while [ "$SECONDS" -lt "$until" ]; do
        alive "$1" || return 0
        sleep 0.1
    done
    ! alive "$1"
}

# expect_clean INFO WHAT: nothing of the run that wrote INFO is left.
expect_clean() {
    local display pid auth client
    read -r display pid auth client <"$1"
    if [ "$pid" = none ]; then
        fail "$2: no Xvfb of the helper's own on $display"
        return
    fi
    wait_gone "$pid" || fail "$2: the X server $pid of $display still runs"
    wait_gone "$client" || fail "$2: the command $client still runs"
    local lock=/tmp/.X${display#:}-lock
    if [ -f "$lock" ] && [ "$(tr -d ' \n' <"$lock" 2>/dev/null)" = "$pid" ]; then
        fail "$2: $lock of the server $pid is left"
    fi
    # The folder goes once the helper ends; after a SIGKILL the guard removes it.
    local until=$((SECONDS + 30))
    while [ -e "${auth%/*}" ] && [ "$SECONDS" -lt "$until" ]; do sleep 0.1; done
    [ ! -e "${auth%/*}" ] || fail "$2: the private folder ${auth%/*} is left"
}

# wait_info FILE: waits up to 120 s for a client to write it.
wait_info() {
    local until=$((SECONDS + 120))
    while [ "$SECONDS" -lt "$until" ]; do
        [ -f "$1" ] && return 0
        sleep 0.1
    done
    [ -f "$1" ]
}

# 1. Twelve displays at once, three times over: each run succeeds on a display of its own.
for round in 1 2 3; do
    folder=$work/round$round
    mkdir "$folder"
    pids=()
    for i in $(seq 12); do
        "$helper" "$self" --client "$folder" "$i" 12 >"$folder/$i.out" 2>&1 &
        pids+=($!)
    done
    for i in $(seq 12); do
        status=0
        wait "${pids[$((i - 1))]}" || status=$?
        [ "$status" -eq 0 ] || fail "round $round, run $i ended with status $status: $(cat "$folder/$i.out" "$folder/$i.failed" 2>/dev/null)"
    done
    displays=$(cat "$folder"/*.info 2>/dev/null | cut -d' ' -f1 | sort -t: -k2n) || true
    distinct=$(uniq <<<"$displays" | grep -c . || true)
    displays=${displays//$'\n'/ }
    [ "$distinct" -eq 12 ] || fail "round $round: $distinct distinct displays of 12: $displays"
    echo "round $round: $displays"
    for info in "$folder"/*.info; do
        [ -f "$info" ] && expect_clean "$info" "round $round, run $(basename "$info" .info)"
    done
done

# 2. The command's status comes back, its standard input is the helper's, and it runs in this
#    process's folder and environment.
for case in "exit 0:0" "exit 7:7" "kill -TERM \$\$:143"; do
    status=0
    "$helper" sh -c "${case%:*}" || status=$?
    [ "$status" -eq "${case##*:}" ] || fail "\"${case%:*}\" gave status $status, not ${case##*:}"
done
got=$(printf 'through\n' | "$helper" cat) || fail "cat on the display failed"
[ "$got" = through ] || fail "the command read \"$got\" from its standard input"
# shellcheck disable=SC2016  # expanded by the command
got=$(cd "$work" && QV_PROBE=kept "$helper" sh -c 'echo "$PWD $QV_PROBE"')
[ "$got" = "$work kept" ] || fail "the command ran in \"$got\", not \"$work kept\""
status=0
"$helper" -s "-dpi 96" sh -c 'xdotool getdisplaygeometry >/dev/null' || status=$?
[ "$status" -eq 0 ] || fail "with server arguments, status $status"
status=0
"$helper" -s "-no-such-option" true 2>/dev/null || status=$?
[ "$status" -eq 125 ] || fail "a server that cannot start gave status $status, not 125"

# 3. A program that connects as the last other one leaves is served.
out=$("$helper" "$self" --handover 2>&1) || fail "hand-over: $out"

# 4. The helper ended from outside: a signal, a time-out (timeout(1) takes SIGALRM for the end of
#    its time, which spares the test a real wait), SIGKILL.
for how in TERM HUP KILL timeout; do
    folder=$work/$how
    mkdir "$folder"
    if [ "$how" = timeout ]; then
        timeout 600 "$helper" "$self" --client "$folder" run >/dev/null 2>&1 &
    else
        "$helper" "$self" --client "$folder" run >/dev/null 2>&1 &
    fi
    runner=$!
    if ! wait_info "$folder/run.info"; then
        fail "$how: the command did not start"
        kill -KILL "$runner" 2>/dev/null || true
        wait "$runner" 2>/dev/null || true
        continue
    fi
    if [ "$how" = timeout ]; then kill -ALRM "$runner"; else kill -"$how" "$runner"; fi
    status=0
    wait "$runner" 2>/dev/null || status=$?
    case $how in
        TERM) expected=143 ;;
        HUP) expected=129 ;;
        KILL) expected=137 ;;
        timeout) expected=124 ;;
    esac
    [ "$status" -eq "$expected" ] || fail "$how: the helper ended with status $status, not $expected"
    expect_clean "$folder/run.info" "$how"
    echo "ended by $how: status $status"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "with-display: 36 displays in rounds of 12 at once, statuses, signals and clean-up as expected"
