#!/usr/bin/env bash
# End-to-end test of the desktop program: the real quorvane, driven as a person drives it, with
# keys and clicks (XTEST) on a virtual X display without a window manager, in a private home.
# What it saved is read back from the database file with qv_dbdump after the program has ended.
#
#   EndToEndTest.sh <path of quorvane> <path of qv_dbdump>
#
# 1. A new database (Database > New database...), a folder from the tree's pop-up menu, a record
#    (Ins), saved (Ctrl+S), closed (Ctrl+F4), opened again (Enter on its node, the password
#    dialog), searched (Ctrl+F) twice, the second time from the end of the first results, the
#    hit shown selected, located from the results with Return, its password copied (Ctrl+1), the
#    record list scrolled sideways and back with Ctrl+Home; a backup (Database > Backup...) and
#    the restore dialog left with Esc.
# 2. A folder's fields customised (Edit > Customize fields...: a section, a list field, a field
#    whose type is changed afterwards, a field moved up).
# 3. A record with a field of every kind in that folder, its password made by the generator
#    (the record dialog's generator button, the generator's OK), a date picked in its calendar
#    from the keyboard; then the program is closed and the file read back: the layout and every
#    value as entered, the generated password as the clipboard copy gave it.
# 4. A second run with four more databases and unsaved changes in two of them: a folder with a
#    sub-folder deleted, then two of the new databases, each followed by a refresh (F5); the
#    unsaved changes saved through the questions at Exit and read back, the deleted databases'
#    files gone. The questions are answered from the keyboard: Enter presses the button that has
#    the focus, so Tab to No and Enter keeps a folder.
# 5. Nothing was written outside the data folder but the backup the user chose.
set -euo pipefail

# shellcheck source=E2eLib.sh
source "$(dirname "$0")/E2eLib.sh"
run_on_display "end-to-end" "<quorvane> <qv_dbdump>" 2 "$@"

exe=$1
dump=$2
use_private_home "$3"
started=$(date +%s)

dbfile=$HOME/.local/share/Quorvane/databases/vqbase1.dat
password='correct horse 42'

# new_folder NAME: a folder in the tree's current folder or database, which it then becomes.
new_folder() {
    focus_window Quorvane
    # The tree has the focus; its pop-up menu from the keyboard: Close, New folder, ... (Open is
    # hidden for an open database).
    keys Menu Down Down Return
    focus_window 'New folder'
    type_text "$1"
    keys Return
    wait_closed 'New folder'
}

# wait_saved FILE: waits until FILE exists (Ctrl+S has written it).
wait_saved() {
    for _ in $(seq 100); do [ -f "$1" ] && return 0; sleep 0.1; done
    fail "Ctrl+S wrote no $1"
}

# answer KEY...: answers the message box on the screen with the keys and waits until that box
# has gone (the next box may have the same title). Yes is the first button: Return presses it
# when it is the default, Shift+Tab and Space (or Return) when No is.
answer() {
    focus_window Confirmation
    local box=$win
    keys "$@"
    for _ in $(seq 100); do
        search_windows Confirmation | grep -qx "$box" || return 0
        sleep 0.1
    done
    fail "the message box stayed open after $*"
}

# popups: the number of the program's pop-up windows on the screen (a calendar): Qt gives its
# top-level windows an ICCCM name (WM_NAME), which xdotool's --name reads, all but its pop-ups.
popups() {
    timeout 5 xdotool search --maxdepth 1 --onlyvisible --all --pid "$app_pid" --name '^$' 2>/dev/null | wc -l
}

# popups_are COUNT: whether COUNT pop-ups are on the screen; wait_popups COUNT waits for it.
popups_are() {
    [ "$(popups)" -eq "$1" ]
}
wait_popups() {
    wait_for 30 popups_are "$1" || fail "$(popups) pop-ups on the screen, not $1"
}

# refresh: Database > Refresh (F5), which rebuilds the tree; the program must live through it.
refresh() {
    focus_window Quorvane
    keys F5
    sleep 1
    expect_running
}

# --- 1. New database, folder, record; save, close, open, search, locate, copy ------------------
step="new database"
start_program
new_database Vault

step="new folder"
new_folder Mail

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
wait_saved "$dbfile"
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
search e
# Several hits (the template folders, Inbox's values); the list is left at its last one. A new
# search from there starts at its top with its first hit shown selected: Ctrl+Space takes the
# selection off it and Space puts it back, which leaves the list as the search did.
keys End
search inbox
screen_settled results
keys ctrl+space
wait_screen_changed results
keys space
wait_screen_shows results "the results with their first hit selected"
# Return locates the hit in its folder and focuses the record list, whose Ctrl+1 copies the
# record's password.
keys Return
printf 'none' | xclip -selection clipboard
keys ctrl+1
wait_clipboard 'S3cret pass'
# The record list as Ctrl+Home leaves it: Right to its last column scrolls it sideways, and
# Ctrl+Home brings the title back into view.
keys ctrl+Home
screen_settled records
keys Right Right Right Right Right Right Right Right Right Right
wait_screen_changed records
keys ctrl+Home
wait_screen_shows records "the record list with its title in view"
read_file "$dbfile" "$password"
expect_lines "$listing" 'database Vault' 'folder Mail' 'record Mail' 'value Title=Inbox' 'value User name=alice' \
    'value Password=S3cret pass'

echo "ok: new database, folder, record, save, close, open, search, locate, copy"

step="backup and restore"
focus_window Quorvane
# The Database menu: Up from its first item wraps round to Exit; then Refresh, Restore..., Backup....
keys alt+d
sleep 0.3
keys Up Up Up Up Return
# The name proposed is the database's, in the home folder.
focus_window 'Choose location for "Vault" backup'
keys Return
focus_window Information
keys Return
wait_closed Information
cmp -s "$dbfile" "$HOME/Vault.vqb" || fail "Backup... did not copy the database to $HOME/Vault.vqb"
focus_window Quorvane
keys alt+d
sleep 0.3
keys Up Up Up Return
focus_window 'Restore database'
keys Escape
wait_closed 'Restore database'
echo "ok: backup and restore dialogs"

# --- 2. Customise the fields of folder Mail ------------------------------------------------------
step="customize fields"
focus_window Quorvane
# The located record has the focus. Edit: New record, Edit record, Customize fields...
keys alt+e
sleep 0.3
keys Down Down Return
# Mail inherits the database's layout: Yes gives it its own.
focus_window Confirmation
keys Return
# The list's pop-up menu from the keyboard: New field, New section, Move up, Move down, Delete,
# Properties. A new row takes the focused row's place, in its section.
list_command() {
    focus_window 'Customize fields'
    keys Menu
    sleep 0.3
    keys "$@" Return
}
list_command Down Down
focus_window 'New section'
type_text Extra
keys Return
wait_closed 'New section'

add_field() {  # NAME KEYS...: a new field with KEYS pressed from its type box (String, Regular).
    local name=$1
    shift
    list_command Down
    focus_window 'New field'
    type_text "$name"
    keys Tab "$@"
}
# A list field: String, its option "Predefined values" and the values in their own dialog.
add_field Level Tab Down Down Down Down Tab space
focus_window 'Predefined values'
type_text Gold
keys Return
type_text Silver
keys Return
type_text Bronze
# Tab would go into the values (the box takes it): Shift+Tab twice reaches OK.
keys shift+Tab shift+Tab Return
wait_closed 'Predefined values'
focus_window 'New field'
keys Return
wait_closed 'New field'
# A text field made an integer afterwards, in its properties.
add_field Count
keys Return
wait_closed 'New field'
list_command Up                  # Properties, the menu's last item
focus_window 'Field properties'
keys Tab Down Down Return        # String -> Date -> Integer
focus_window Warning             # values may be lost: No is the default, so Shift+Tab to Yes
keys shift+Tab Return
wait_closed 'Field properties'
add_field Rate Down Down Down    # Float
keys Return
wait_closed 'New field'
add_field Active Down Down Down Down   # Check box
keys Return
wait_closed 'New field'
add_field Due Down               # Date
keys Return
wait_closed 'New field'
# A new field takes the focused row's place, so Extra lists Due, Active, Rate, Count, Level:
# Level, the last row, moves up above Count.
focus_window 'Customize fields'
keys ctrl+End
list_command Down Down Down      # Move up
focus_window 'Customize fields'
keys Return
wait_closed 'Customize fields'

# --- 3. A record with a field of every kind, its password from the generator --------------------
step="record of every kind"
focus_window Quorvane
keys Insert
focus_window 'New record'
type_text Bank
keys Tab
type_text carol
keys Tab
type_text 'acct-7'
keys Tab
type_text 'https://bank.example/login'
keys Tab
# Ctrl+Space presses the button at the right end of the password box: the generator.
keys ctrl+space
focus_window 'Password generator'
keys Return
wait_closed 'Password generator'
focus_window 'New record'
# Advanced: created, modified, modified by (read-only), expiry date, description.
keys ctrl+Tab Tab Tab Tab
type_text 2027-03-14
keys Tab
type_text 'first line'
keys Return
type_text 'second line'
# Extra: Due, Active, Rate, Level, Count.
keys ctrl+Tab
type_text 2027-12-31
# Due's calendar from the keyboard: Alt+Down drops it down at the date typed, Right goes a day on
# and Return takes that day; Ctrl+Space drops it down again, Down goes a week on and Esc leaves
# the date as it was.
keys alt+Down
wait_popups 1
keys Right Return
wait_popups 0
keys ctrl+space
wait_popups 1
keys Down Escape
wait_popups 0
keys Tab space Tab ctrl+a
type_text 2.5
keys Tab Down Down Tab ctrl+a    # Level: Gold, then Silver
type_text 42
keys Return
wait_closed 'New record'
focus_window Quorvane
keys ctrl+s
# The new record is the focused one: Ctrl+1 copies its password.
printf 'none' | xclip -selection clipboard
keys ctrl+1
for _ in $(seq 50); do
    generated=$(clipboard)
    [ "$generated" != none ] && break
    sleep 0.1
done
if [ -z "$generated" ] || [ "$generated" = none ]; then fail "Ctrl+1 copied no generated password"; fi
[ "$generated" != 'S3cret pass' ] || fail "Ctrl+1 copied the other record's password"
stop_program
echo "ok: fields customised, record of every kind with a generated password"

step="read back"
read_file "$dbfile" "$password"
# Bank's values, from its title (the first value) to the next record.
expect_lines "$(sed -n '/^value Title=Bank$/,/^record /p' <<<"$listing")" 'value User name=carol' \
    'value Account=acct-7' 'value URL=https://bank.example/login' "value Password=$generated" \
    'value Expire on=2027-03-14' 'value Description=first line\nsecond line' 'value Due=2028-01-01' \
    'value Active=+' 'value Rate=2.5' 'value Level=Silver' 'value Count=42'
# Mail's own section Extra, in the order the dialog left it, with the types chosen.
extra=$(sed -n '/^folder Mail$/,/^record /s/^field 2\.[0-9]* //p' <<<"$listing")
expected='Due type=2 sub=0 list=
Active type=6 sub=0 list=
Rate type=4 sub=0 list=
Level type=1 sub=4 list=Gold\r\nSilver\r\nBronze
Count type=3 sub=0 list='
[ "$extra" = "$expected" ] || fail "section Extra of Mail is
$extra
instead of
$expected"
echo "ok: layout and values read back from the file"

# --- 4. Deleting a folder and databases beside unsaved changes ---------------------------------
# A second run: Vault, closed, and four new databases, each saved once: Alpha, Bravo with a folder
# and a sub-folder, Delta, Echo. Echo then gets a folder that is not saved. Bravo's folder is
# deleted, then Alpha and Delta, the tree's second and fourth nodes; a refresh (F5) follows each.
# The unsaved changes must live through all that, to be saved at Exit.
dbdir=$(dirname "$dbfile")
step="databases to delete from"
start_program
number=2
for name in Alpha Bravo Delta Echo; do
    new_database $name
    if [ $name = Bravo ]; then
        new_folder Outer
        new_folder Inner
    fi
    focus_window Quorvane
    keys ctrl+s
    wait_saved "$dbdir/vqbase$number.dat"
    number=$((number + 1))
done
new_folder Pending

# select_node KEYS...: the keys, sent to the tree (which has the focus), select a node; the view
# follows the tree's current node after a 200 ms timer, and Delete acts on the view's folder. Had
# it not followed yet, the wrong item would go, which the files read back at the end show.
select_node() {
    focus_window Quorvane
    keys "$@"
    sleep 0.6
}

step="keep a folder: Tab to No, Return"
select_node P e n d i n g
keys Delete
answer Tab Tab Return            # round Yes back to No: Pending stays, to be saved at Exit
refresh

step="delete a folder with a sub-folder"
# Typing a name in the tree selects its node.
select_node O u t e r
keys Delete
answer shift+Tab space           # it is not empty: Yes
refresh

step="delete a database beside the first"
# The tree keeps the order of the files, refresh or not: Vault, Alpha, Bravo, Delta, Echo.
select_node A l p h a
keys Delete
answer shift+Tab space           # Are you sure...?
answer shift+Tab space           # Do you REALLY...?
refresh

step="delete a middle database"
select_node D e l t a
keys Delete
answer shift+Tab Return          # Return presses the focused Yes, not the default No
answer shift+Tab Return
refresh

step="exit, saving the unsaved changes"
exit_program
answer Return                    # Bravo has been modified: save it
answer Return                    # Echo too
wait_program_end
echo "ok: a folder with a sub-folder and two databases deleted, each followed by a refresh"

step="read back after deleting"
for number in 2 4; do
    [ ! -e "$dbdir/vqbase$number.dat" ] || fail "the file of a deleted database, vqbase$number.dat, is still there"
done
[ -e "$dbfile" ] || fail "Vault's file has gone with the deleted databases"
read_file "$dbdir/vqbase3.dat" "$password"
expect_lines "$listing" 'database Bravo' 'folder Contacts'
if grep -qE '^folder .*(Outer|Inner)' <<<"$listing"; then fail "Bravo still holds the deleted folders:
$listing"; fi
read_file "$dbdir/vqbase5.dat" "$password"
expect_lines "$listing" 'database Echo' 'folder Pending'
echo "ok: the deleted databases' files gone, the unsaved changes saved at Exit"

# --- 5. Nothing outside the data folder ----------------------------------------------------------
step="files outside the data folder"
# Outside the data folder lie only the test's own (the program's output, the runtime folder) and
# the backup the user chose: no settings of Qt's file dialogs in ~/.config among them.
outside=$(cd "$HOME" && find . -mindepth 1 \( -path ./.local/share/Quorvane -o -path ./run \) -prune -o -print |
    grep -vxF -e ./.local -e ./.local/share -e ./quorvane.log -e ./Vault.vqb || true)
[ -z "$outside" ] || fail "the program wrote outside its data folder:
$outside"
echo "ok: nothing written outside the data folder but the backup"
echo "e2e: $(($(date +%s) - started)) s"
