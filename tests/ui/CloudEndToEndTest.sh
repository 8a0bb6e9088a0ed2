#!/usr/bin/env bash
# End-to-end test of the cloud sync of the desktop program: two real quorvane programs, A and B,
# each in a private home of its own, side by side on one virtual X display without a window
# manager, driven with keys (XTEST), against the fake Google Drive and Dropbox of qv_fake_cloud
# (HTTPS with the test CA; the [Cloud] section of each settings.ini points the program at them).
# The web browser is an `xdg-open` first on PATH that hands the authorisation address to
# qv_fake_cloud's browser, which agrees and follows the redirect to the program's loopback
# listener.
#
#   CloudEndToEndTest.sh <path of quorvane> <path of qv_dbdump> <path of qv_fake_cloud>
#
# 1. A: a new database Vault with two records, saved; its properties link it to Google Drive;
#    the authorisation completes in the browser; the sync that follows puts the file on the drive.
# 2. A: a second database, Box, linked to Dropbox the same way: its file reaches Dropbox.
# 3. B: the download wizard lists Google Drive's databases and downloads Vault, then Dropbox's
#    and downloads Box; Vault opens with its password.
# 4. A record of Vault changed in A, another in B; sync A, sync B, sync A; both programs closed;
#    the two copies of each database, read back with qv_dbdump, hold the same content, Vault's
#    with both changes.
set -euo pipefail

# shellcheck source=E2eLib.sh
source "$(dirname "$0")/E2eLib.sh"
run_on_display "cloud end-to-end" "<quorvane> <qv_dbdump> <qv_fake_cloud>" 3 "$@"

exe=$1
dump=$2
fake=$3
root=$4
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export QT_QPA_PLATFORM=xcb
export LC_ALL=C.UTF-8
started=$(date +%s)

log=$root/fake-cloud.log
: >"$log"
pid_a=
pid_b=
fake_pid=
stop_all() {
    local pid
    for pid in $pid_a $pid_b $fake_pid; do kill "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
# A failure shows what the browser and the fake services said too.
fail_details() {
    echo "Browser:"
    sed 's/^/  /' "$root/opened.log" "$root/browser.log" 2>/dev/null || true
    echo "Fake services:"
    sed 's/^/  /' "$root/fake-cloud.log" 2>/dev/null || true
}

# --- The fake services, the browser, the two homes ---------------------------------------------
step="fake cloud"
mkdir "$root/cloud"
coproc FAKE { exec "$fake" serve "$root/cloud" 2>>"$root/fake-cloud.log"; }
# shellcheck disable=SC2153  # FAKE_PID is set by coproc
fake_pid=$FAKE_PID
read -r -t 60 ready <&"${FAKE[0]}" || ready=
[ "$ready" = ready ] || fail "qv_fake_cloud did not start"

# cloud_command WORD...: sends a command to the fake services; sets $answer to its answer's lines.
cloud_command() {
    local line
    answer=
    printf '%s\n' "$*" >&"${FAKE[1]}"
    while read -r -t 10 line <&"${FAKE[0]}"; do
        answer+="$line"$'\n'
        case "$1:$line" in list:end | get:ok | get:missing | listed:listed\ *) return 0 ;; esac
    done
    fail "qv_fake_cloud did not answer \"$*\""
}

mkdir "$root/bin"
cat >"$root/bin/xdg-open" <<EOF
#!/bin/sh
# The desktop's opener, for the test: the address goes to the fake browser, in the background
# as a real browser's would, so that the program is not held up. The browser takes its time,
# as a person agreeing would: the steps wait for what the program shows, not for a fast browser.
echo "\$1" >>"$root/opened.log"
(sleep "\${QV_E2E_BROWSER_DELAY:-1}"; exec "$fake" browse "\$1") </dev/null >>"$root/browser.log" 2>&1 &
EOF
chmod +x "$root/bin/xdg-open"
export PATH=$root/bin:$PATH

# make_home DIR: a private home whose settings hold the fakes' [Cloud] section.
make_home() {
    mkdir -p "$1/.local/share/Quorvane"
    mkdir -m 700 "$1/run"
    cp "$root/cloud/cloud.ini" "$1/.local/share/Quorvane/settings.ini"
}
make_home "$root/a"
make_home "$root/b"
databases_a=$root/a/.local/share/Quorvane/databases
databases_b=$root/b/.local/share/Quorvane/databases
password='correct horse 42'

# as_a / as_b: the following steps drive program A / B (started when it does not run yet).
as_home() {
    export HOME=$1
    export XDG_RUNTIME_DIR=$HOME/run
    log=$HOME/quorvane.log
}
as_a() {
    as_home "$root/a"
    if [ -z "$pid_a" ]; then start_program; pid_a=$app_pid; fi
    app_pid=$pid_a
}
as_b() {
    as_home "$root/b"
    if [ -z "$pid_b" ]; then start_program; pid_b=$app_pid; fi
    app_pid=$pid_b
}

# --- What the steps do ---------------------------------------------------------------------------

# new_record TITLE USER: a record in the current folder.
new_record() {
    focus_window Quorvane
    keys Insert
    focus_window 'New record'
    type_text "$1"
    keys Tab
    type_text "$2"
    keys Return
    wait_closed 'New record'
}

# save FILE: Ctrl+S, and the database's FILE written.
save() {
    local stamp=$HOME/save-stamp
    : >"$stamp"
    sleep 0.05
    focus_window Quorvane
    keys ctrl+s
    wait_file_newer "$1" "$stamp"
}

# authorize: the program asks to be authorised in the browser: OK; the browser agrees.
authorize() {
    focus_window Information
    keys Return
    wait_closed Information
}

# sync_done: the sync's report, a message box (an error's has the title Error): OK.
sync_done() {
    focus_window Information
    keys Return
    wait_closed Information
}

# link_to_cloud NAME KEYS...: the open database NAME, whose node the tree's focus is on, linked
# in its properties to the provider that KEYS choose in the list (none: the first, Google
# Drive); the authorisation and the sync that follow.
link_to_cloud() {
    local name=$1
    shift
    focus_window Quorvane
    keys alt+Return
    focus_window "$name - properties"
    # The Cloud page; its first control, the check box, has the focus.
    keys ctrl+Tab space
    if [ $# -gt 0 ]; then keys Tab "$@"; fi
    keys Return
    wait_closed "$name - properties"
    authorize
    sync_done
}

# sync_now: Database > Synchronize with cloud, for the current database; its report.
sync_now() {
    focus_window Quorvane
    keys alt+d
    # Up from the menu's first item wraps round to Exit; then Refresh, Restore..., Backup...,
    # Download from cloud storage..., Synchronize with cloud.
    sleep 0.3
    keys Up Up Up Up Up Up Return
    sync_done
}

# listed SERVICE: sets $listed to the number of folder listings the fake SERVICE has answered.
listed() {
    cloud_command listed "$1"
    listed=${answer#listed }
    listed=${listed%$'\n'}
}

# wait_listed SERVICE COUNT: waits until the fake SERVICE has answered more than COUNT folder
# listings. The wizard's connection ends with one: the program has its list of databases, and the
# page that shows it comes up before the program reads keys again.
wait_listed() {
    for _ in $(seq 300); do
        listed "$1"
        [ "$listed" -gt "$2" ] && return 0
        sleep 0.1
    done
    fail "$1 listed no databases"
}

# download UPS SERVICE KEYS...: Database > Download from cloud storage... (UPS: the number of Up
# keys from the menu's first item); the provider SERVICE ("google", "dropbox") that KEYS choose in
# the list (none: the first, Google Drive); the authorisation; the one database listed, ticked,
# downloaded.
download() {
    local ups=$1 service=$2 before
    shift 2
    focus_window Quorvane
    keys alt+d
    sleep 0.3
    # shellcheck disable=SC2046  # one word per Up
    keys $(printf 'Up %.0s' $(seq "$ups")) Return
    focus_window 'Download from cloud storage'
    # The provider list is before the buttons in the tab order; Next has the focus.
    if [ $# -gt 0 ]; then keys shift+Tab "$@"; fi
    listed "$service"
    before=$listed
    keys Return                      # Next: the connection
    authorize
    # A Return before the list of databases is up would be lost: the browser may be slow.
    wait_listed "$service" "$before"
    focus_window 'Download from cloud storage'
    keys Return                      # Next: the download
    focus_window Information         # "Download complete."
    keys Return
    wait_closed 'Download from cloud storage'
}

# select_database NAME: the database NAME becomes the current one: a click in the folder tree
# gives the tree the focus, typing the name selects its node. The tree fills the window's left
# part from below the toolbar down to the search results, which take the lower third once a
# search has found something: a third of the way down is the tree's either way. A node clicked
# there is only selected; the name typed then selects the database's node. The window is raised
# first: the other program's main window lies at the same place.
select_database() {
    local height
    focus_window Quorvane
    xdotool windowraise "$win"
    height=$(xdotool getwindowgeometry --shell "$win" | sed -n 's/^HEIGHT=//p')
    [ -n "$height" ] || fail "the main window has no height"
    xdotool mousemove --window "$win" 100 $((height / 3)) click 1
    sleep 0.3
    type_text "$1"
    sleep 0.3
}

# edit_user_name DATABASE TITLE NAME: the record TITLE of the open DATABASE, found by the search
# and located, gets the user name NAME.
edit_user_name() {
    select_database "$1"
    search "$2"
    # The results list has the focus with the record found; Enter locates it in its folder and
    # focuses the record list, where Enter opens the record.
    keys Return
    sleep 0.3
    keys Return
    focus_window 'Record properties'
    keys Tab ctrl+a
    type_text "$3"
    keys Return
    wait_closed 'Record properties'
}

# remote_file SERVICE PATTERN: sets $remote to the path of the one file of the fake SERVICE
# ("google", "dropbox") whose path matches PATTERN (a sed expression), not empty.
remote_file() {
    cloud_command list
    remote=$(sed -n "s|^$1 \($2\) size=[1-9][0-9]*\$|\1|p" <<<"$answer")
    if [ -z "$remote" ] || [ "$(wc -l <<<"$remote")" -ne 1 ]; then fail "no single file $2 in $1 but:
$answer"; fi
}

# read_remote SERVICE PATH: sets $listing to qv_dbdump's listing of the database file on the fake.
read_remote() {
    cloud_command get "$1" "$2" "$root/remote.dat"
    [ "$answer" = $'ok\n' ] || fail "cannot read $2 from $1"
    read_file "$root/remote.dat" "$password"
}

# same_content FILE1 FILE2: the two database files hold the same; sets $listing to the content.
same_content() {
    local first
    read_file "$1" "$password"
    first=$listing
    read_file "$2" "$password"
    [ "$listing" = "$first" ] || fail "$1 and $2 differ:
$(diff <(echo "$first") <(echo "$listing") || true)"
}

# --- 1. A: Vault, linked to Google Drive --------------------------------------------------------
step="A: new database"
as_a
new_database Vault
new_record Inbox alice
new_record Shop carol
save "$databases_a/vqbase1.dat"

step="A: Vault linked to Google Drive"
# The tree has kept the focus, on the new database.
link_to_cloud Vault
remote_file google 'Quorvane/[0-9A-F-]*\.db'
read_remote google "$remote"
expect_lines "$listing" 'database Vault' 'value Title=Inbox' 'value User name=alice' 'value Title=Shop' \
    'value User name=carol'
echo "ok: A's Vault linked to Google Drive, authorised in the browser and synced"

# --- 2. A: Box, linked to Dropbox ----------------------------------------------------------------
step="A: Box linked to Dropbox"
new_database Box
new_record Router dave
save "$databases_a/vqbase2.dat"
link_to_cloud Box Down
remote_file dropbox '/[0-9A-F-]*\.db'
read_remote dropbox "$remote"
expect_lines "$listing" 'database Box' 'value Title=Router' 'value User name=dave'
echo "ok: A's Box linked to Dropbox, authorised in the browser and synced"

# --- 3. B: Vault downloaded from Google Drive, Box from Dropbox ---------------------------------
step="B: download Vault"
as_b
# Backup... is disabled until there is a database: four Ups reach the download.
download 4 google
[ -f "$databases_b/vqbase1.dat" ] || fail "the download wrote no $databases_b/vqbase1.dat"
step="B: download Box"
download 5 dropbox Down
[ -f "$databases_b/vqbase2.dat" ] || fail "the download wrote no $databases_b/vqbase2.dat"

step="B: open Vault"
# Vault, the first download, is still the tree's current database (Box is listed before it).
focus_window Quorvane
keys ctrl+o
focus_window 'Enter password'
type_text "$password"
keys Return
wait_closed 'Enter password'
# Opened here for the first time, Vault starts a sync of its own (an automatic one, without a
# report). The sync command waits for it and reports its end; or runs one, when it has ended.
step="B: first sync"
sync_now
echo "ok: B downloaded Vault from Google Drive and Box from Dropbox, and opened Vault"

# --- 4. A record changed on each side; sync A, sync B, sync A -----------------------------------
step="B: change Shop"
edit_user_name Vault Shop carol-b
save "$databases_b/vqbase1.dat"
step="A: change Inbox"
as_a
edit_user_name Vault Inbox alice-a
save "$databases_a/vqbase1.dat"
step="sync A"
sync_now
step="sync B"
as_b
sync_now
step="sync A again"
as_a
sync_now
step="close A"
stop_program
pid_a=
step="close B"
as_b
stop_program
pid_b=
echo "ok: a record of Vault changed on each side; synced A, B, A; both programs closed"

step="read back"
same_content "$databases_a/vqbase1.dat" "$databases_b/vqbase1.dat"
expect_lines "$listing" 'database Vault' 'value Title=Inbox' 'value User name=alice-a' 'value Title=Shop' \
    'value User name=carol-b'
[ "$(grep -c '^record ' <<<"$listing")" -eq 2 ] || fail "Vault does not hold its two records but
$listing"
same_content "$databases_a/vqbase2.dat" "$databases_b/vqbase2.dat"
expect_lines "$listing" 'database Box' 'value Title=Router' 'value User name=dave'
# The browser was opened once for each link and each download: B's syncs used what its
# downloads' authorisations gave.
[ "$(wc -l <"$root/opened.log")" -eq 4 ] || fail "the browser was opened for
$(cat "$root/opened.log")"
echo "ok: the two copies of each database hold the same content, Vault's with both changes"
echo "cloud e2e: $(($(date +%s) - started)) s"
