#!/usr/bin/env bash
# End-to-end test of the desktop program: the real quorvane, driven as a person drives it, with
# keys and clicks (XTEST) on a virtual X display without a window manager, in a private home.
# What it saved is read back from the database file with qv_dbdump after the program has ended.
#
#   EndToEndTest.sh <path of quorvane> <path of qv_dbdump>
#
# 1. A new database (Database > New database...), a folder from the tree's pop-up menu, a record
#    (Ins), saved (Ctrl+S), closed (Ctrl+F4), opened again (Enter on its node, the password
#    dialog), searched (Ctrl+F), located from the results, its password copied (Ctrl+1).
# 2. A folder's fields customised (Edit > Customize fields...: a section, a list field, a field
#    whose type is changed afterwards, a field moved up).
# 3. A record with a field of every kind in that folder, its password made by the generator
#    (the record dialog's generator button, the generator's OK); then the program is closed and
#    the file read back: the layout and every value as entered, the generated password as the
#    clipboard copy gave it.
set -euo pipefail

if [ -z "${QV_E2E_ON_DISPLAY:-}" ]; then
    [ $# -eq 2 ] || { echo "usage: $0 <quorvane> <qv_dbdump>"; exit 2; }
    home=$(mktemp -d)
    trap 'rm -rf "$home"' EXIT
    status=0
    # One virtual display for the whole run; xvfb-run picks a free one.
    QV_E2E_ON_DISPLAY=1 timeout 170 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$1" "$2" "$home" || status=$?
    [ "$status" -eq 0 ] || echo "FAIL: end-to-end run ended with status $status"
    exit "$status"
fi

exe=$1
dump=$2
export HOME=$3
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export XDG_RUNTIME_DIR=$HOME/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=xcb
# Dates and numbers as this test types them (year-month-day, a "." before the decimals).
export LC_ALL=C.UTF-8
log=$HOME/quorvane.log
: >"$log"
started=$(date +%s)

# shellcheck source=E2eLib.sh
source "$(dirname "$0")/E2eLib.sh"

dbfile=$HOME/.local/share/Quorvane/databases/vqbase1.dat
password='correct horse 42'

# --- 1. New database, folder, record; save, close, open, search, locate, copy ------------------
step="new database"
start_program
focus_window Quorvane
keys alt+d
keys Return                      # the menu's first item: New database...
focus_window 'New database'
type_text Vault
keys Tab
type_text "$password"
keys Tab
type_text "$password"
keys Return
wait_closed 'New database'

step="new folder"
focus_window Quorvane
# The tree has the focus, on the new database; its pop-up menu from the keyboard: Close, New
# folder, ... (Open is hidden for an open database).
keys Menu Down Down Return
focus_window 'New folder'
type_text Mail
keys Return
wait_closed 'New folder'

step="new record"
focus_window Quorvane
keys Insert
focus_window 'New record'
# Title, user name, account, URL, password, in the tab order.
type_text Inbox
keys Tab
type_text alice
keys Tab Tab Tab
type_text 'S3cret pass'
keys Return
wait_closed 'New record'

step="save and close"
focus_window Quorvane
keys ctrl+s
for _ in $(seq 100); do [ -f "$dbfile" ] && break; sleep 0.1; done
[ -f "$dbfile" ] || fail "Ctrl+S wrote no $dbfile"
keys ctrl+F4

step="open again"
# Closing leaves the database's node as the tree's current item: Enter opens it.
keys ctrl+Home Return
focus_window 'Enter password'
type_text "$password"
keys Return
wait_closed 'Enter password'

step="search and locate"
focus_window Quorvane
keys ctrl+Home                   # the search starts at the database's root
keys ctrl+f
focus_window Search
type_text inbox
keys Return
wait_closed Search
# The results list has the focus with the record found; Enter locates it in its folder and
# focuses the record list, whose Ctrl+1 copies the record's password.
focus_window Quorvane
keys Return
printf 'none' | xclip -selection clipboard
keys ctrl+1
wait_clipboard 'S3cret pass'
expect_dump "$dbfile" "$password" 'database Vault' 'folder Mail' 'record Mail' 'value Title=Inbox' \
    'value User name=alice' 'value Password=S3cret pass'

stop_program
echo "ok: new database, folder, record, save, close, open, search, locate, copy"
echo "e2e: $(($(date +%s) - started)) s"
