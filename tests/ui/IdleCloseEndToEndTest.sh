#!/usr/bin/env bash
# End-to-end test of the idle close beside a copied password: the real quorvane on a virtual X
# display, in a private home whose settings close idle databases after 10 seconds and whose backup
# folder cannot be made (a file holds its name).
#
#   IdleCloseEndToEndTest.sh <path of quorvane> <path of qv_dbdump>
#
# A record's password is copied (Ctrl+1) while the database holds an unsaved record. After 10
# seconds the idle close saves it, and its backup error box waits for the user, who is away. The
# copied password must still leave the clipboard 60 seconds after the copy, behind that box. The
# box answered, the save goes on: the unsaved record is in the file. The run takes about 75 s,
# most of it the clipboard's real time-out.
set -euo pipefail

# shellcheck source=E2eLib.sh
source "$(dirname "$0")/E2eLib.sh"
run_on_display "idle-close end-to-end" "<quorvane> <qv_dbdump>" 2 "$@"

exe=$1
dump=$2
use_private_home "$3"
started=$(date +%s)

datadir=$HOME/.local/share/Quorvane
dbfile=$datadir/databases/vqbase1.dat
password='correct horse 42'
mkdir -p "$datadir/databases"
printf '[Options]\nInactiveTimeOut=10\n' >"$datadir/settings.ini"
# The default backup folder, taken by a file: every backup fails.
: >"$datadir/databases/auto-backups"

# new_record TITLE PASSWORD: Ins in the main window; the title, then the password four boxes on.
new_record() {
    focus_window Quorvane
    keys Insert
    focus_window 'New record'
    type_text "$1"
    keys Tab Tab Tab Tab
    type_text "$2"
    keys Return
    wait_closed 'New record'
}

step="a saved database with a record"
start_program
new_database Vault
focus_window Quorvane
# The tree has the focus; its pop-up menu: Close, New folder.
keys Menu Down Down Return
focus_window 'New folder'
type_text Mail
keys Return
wait_closed 'New folder'
new_record Inbox 'S3cret pass'
focus_window Quorvane
keys ctrl+s
for _ in $(seq 100); do [ -f "$dbfile" ] && break; sleep 0.1; done
[ -f "$dbfile" ] || fail "Ctrl+S wrote no $dbfile"

step="an unsaved record, its password copied"
new_record Bank 'B4nk pass'
focus_window Quorvane
printf 'none' | xclip -selection clipboard
keys ctrl+1
wait_clipboard 'B4nk pass'
copied=$(date +%s)

step="the idle close's backup error"
# The user is away from now on: no key until the clipboard has been cleared.
for _ in $(seq 300); do
    [ -n "$(search_windows Error)" ] && break
    sleep 0.1
done
[ -n "$(search_windows Error)" ] || fail "no backup error box within 30 s of idleness"

step="the clipboard cleared behind the box"
while [ -n "$(clipboard)" ]; do
    [ $(($(date +%s) - copied)) -lt 85 ] || fail "the copied password is still on the clipboard $(($(date +%s) - copied)) s after the copy"
    sleep 1
done
[ -n "$(search_windows Error)" ] || fail "the backup error box closed by itself"
expect_running
echo "ok: the copied password left the clipboard $(($(date +%s) - copied)) s after the copy, behind the box"

step="the box answered, the save goes on"
focus_window Error
keys Return
wait_closed Error
for _ in $(seq 100); do
    read_file "$dbfile" "$password"
    grep -qxF 'value Title=Bank' <<<"$listing" && break
    sleep 0.1
done
expect_lines "$listing" 'value Title=Bank' 'value Password=B4nk pass'
stop_program
echo "ok: the idle close saved the database once the box was answered"
echo "idle-close e2e: $(($(date +%s) - started)) s"
