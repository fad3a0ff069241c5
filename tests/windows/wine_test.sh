#!/bin/sh
# One case of the Windows build's tests:
#   wine_test.sh CASE WINE ZARVIK_EXE [HOLD_EXE [FAULTS_EXE]]
# Runs zarvik.exe under Wine in a private folder and checks its standard
# output (whose line ends Wine may turn into CR LF), its exit status and the
# files it leaves.
set -eu
case_name=$1
wine=$2
exe=$3
helper=${4:-}
faults=${5:-}

fail() {
    echo "FAIL ($case_name): $*" >&2
    exit 1
}

# Wine would otherwise make and rewrite a prefix in the user's own ~/.wine.
[ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX names no prefix of the tests' own"

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"

# Runs the tool; leaves its status in $status and its output in out.txt.
run() {
    status=0
    "$wine" "$exe" "$@" </dev/null >raw.txt 2>err.txt || status=$?
    tr -d '\r' <raw.txt >out.txt
    rm -f raw.txt
    # Wine's own complaints go to standard error; the tool writes none.
    grep -v '^wine:' err.txt >tool-err.txt || true
    [ ! -s tool-err.txt ] || fail "standard error: $(cat tool-err.txt)"
    rm -f err.txt tool-err.txt
}

expect_status() {
    [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"
}

expect_out() {
    printf "$1" >expected.txt
    cmp -s out.txt expected.txt || fail "standard output differs: $(od -c out.txt | head -5)"
    rm -f expected.txt
}

usage='\n Zarvik Tool\n\n Takes a calculator variable on the PC\n and changes the folder it will download\n into on the calculator.\n\n USAGE:\n zarvik infile outfile foldername [description]\n infile = Input filename\n outfile = Output filename\n foldername = Desired calculator folder name\n description = Description string, up to 40 characters.\n '
same_name='Error: Input and output filenames must be different.\n'

# A variable file whose every part is full of CR, LF, ^Z and NUL bytes, the
# bytes a text-mode stream would change or stop at.
lead_in='\r\n\032\000LEAD\r\n'
old_folder='o\r\n\032\000\000\000\000'
old_description='\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000\r\n\032\000'
tail='\032\000\n\r\r\n\032\032 tail \000\r\n\032'
printf "$lead_in$old_folder$old_description$tail" >in.var
[ "$(wc -c <in.var)" -eq 76 ] || fail "the test input is not 76 bytes"
new_folder='GAMES\000\000\000'

expect_file() {
    printf "$2" >expected.var
    cmp "$1" expected.var || fail "$1 differs from the expected bytes"
}

expect_no_temporary() {
    [ "$(find . -name '.zarvik-*' | wc -l)" -eq 0 ] || fail "a temporary file was left: $(ls -a)"
}

# wait_for TRIES CONDITION: false once the shell condition has not held
# after TRIES looks, 0.05 s apart.
wait_for() {
    tries=$1
    until eval "$2"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.05
    done
}

# The system deletes a temporary once its last handle has closed.
expect_temporary_gone() {
    wait_for 100 '[ "$(find . -name ".zarvik-*" | wc -l)" -eq 0 ]' || fail "the new file was left: $(ls -a)"
}

# An input of 1 GiB, sparse behind its header: long enough that a run is
# still at work when it is stopped.
make_big_input() {
    truncate -s 1G big.var
    printf "$lead_in$old_folder$old_description" | dd of=big.var conv=notrunc status=none
}

# Starts the holder on $1 (held as $2 says: open, map, mapped_only or lock;
# open where it says nothing) and waits until it holds the file; `release`
# lets it go.
# A holder that Wine ended before it held the file (seen once in a loaded
# CI run) is started again, twice at most; one that never answers fails.
hold() {
    for attempt in 1 2 3; do
        rm -f ready.txt release.txt
        "$wine" "$helper" "$1" ready.txt release.txt "${2:-open}" </dev/null >/dev/null 2>&1 &
        holder=$!
        wait_for 600 '[ -e ready.txt ] || ! kill -0 "$holder" 2>/dev/null' ||
            fail "the holder never opened the file"
        [ ! -e ready.txt ] || return 0
        held_status=0
        wait "$holder" || held_status=$?
        echo "the holder ended with status $held_status before it held the file (attempt $attempt)" >&2
    done
    fail "the holder could not open the file"
}

release() {
    : >release.txt
    wait "$holder" || fail "the holder failed"
}

# A variable file of $2 bytes whose data is the byte $3 over and over.
make_input() {
    printf "$lead_in$old_folder$old_description" >"$1"
    head -c "$(($2 - 58))" /dev/zero | tr '\0' "$3" >>"$1"
}

case $case_name in
usage)
    run
    expect_status 2
    expect_out "$usage"
    ;;
same_name)
    run in.var in.var GAMES
    expect_status 2
    expect_out "$same_name$usage"
    expect_file in.var "$lead_in$old_folder$old_description$tail"
    ;;
same_name_letter_case)
    run in.var IN.VAR GAMES "New text"
    expect_status 2
    expect_out "$same_name$usage"
    expect_file in.var "$lead_in$old_folder$old_description$tail"
    ;;
rewrite_kept)
    run in.var out.var GAMES
    expect_status 0
    expect_out ''
    expect_file out.var "$lead_in$new_folder$old_description$tail"
    ;;
rewrite_replaced)
    printf 'an existing, longer output file that must be truncated' >out.var
    run in.var out.var GAMES 'New text'
    expect_status 0
    expect_out ''
    expect_file out.var "$lead_in${new_folder}New text\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000\000$tail"
    ;;
short_input)
    head -c 57 in.var >short.var
    run short.var out.var GAMES
    expect_status 1
    expect_out 'Error: Input file is too short to be a variable file.\n'
    [ ! -e out.var ] || fail "an output was created"
    ;;
missing_input)
    printf 'precious' >out.var
    run missing.var out.var GAMES
    expect_status 1
    expect_out ''
    expect_file out.var 'precious'
    ;;
folder_input)
    mkdir folder.var
    run folder.var out.var GAMES
    expect_status 1
    [ ! -e out.var ] || fail "an output was created"
    ;;
names_in_any_script)
    # Names outside any one code page: the files are reached through the
    # wide command line, and the bytes are the same as for a plain name.
    mkdir 'папка 文件夹'
    for name in '数据.var' 'Αρχείο.var' 'emoji😀.var' 'données.var' 'папка 文件夹/ünï.var'; do
        cp in.var "$name"
        run "$name" "$name.out" GAMES
        expect_status 0
        expect_out ''
        expect_file "$name.out" "$lead_in$new_folder$old_description$tail"
        expect_file "$name" "$lead_in$old_folder$old_description$tail"
    done
    ;;
same_name_in_any_script)
    cp in.var '数据.var'
    run '.\数据.var' '数据.var' GAMES
    expect_status 2
    expect_out "$same_name$usage"
    expect_file '数据.var' "$lead_in$old_folder$old_description$tail"
    ;;
missing_input_in_any_script)
    run '缺失😀.var' 'выход.var' GAMES
    expect_status 1
    expect_out ''
    [ ! -e 'выход.var' ] || fail "an output was created"
    ;;
interrupted | killed)
    # Wine turns SIGINT into the console's Ctrl+C event, and SIGKILL ends
    # the process as a forced end does on Windows. Either way the old
    # output keeps its bytes and the new file, marked for deletion from the
    # start, is gone. Ctrl+C ends the run as Windows ends an interrupted
    # program (0xC000013A, of which a Unix parent sees the low byte).
    make_big_input
    printf precious >out.var
    "$wine" "$exe" big.var out.var GAMES </dev/null >/dev/null 2>&1 &
    launcher=$!
    wait_for 1200 '[ "$(find . -name ".zarvik-*.tmp" -size +1000k | wc -l)" -gt 0 ]' || fail "the new file never grew"
    if [ "$case_name" = interrupted ]; then
        kill -INT "$(pgrep -f "$exe big.var out.var" | head -1)"
    else
        kill -KILL "$(pgrep -f "$exe big.var out.var" | head -1)"
    fi
    status=0
    wait "$launcher" || status=$?
    [ "$case_name" = killed ] || expect_status 58
    expect_temporary_gone
    expect_file out.var precious
    [ "$(wc -c <big.var)" -eq 1073741824 ] || fail "the input changed"
    ;;
held_open)
    # Another program holds the old output open with the ordinary sharing,
    # which does not share deletion: the output cannot be replaced, so it
    # takes the new bytes in place, as a copy over it would.
    printf 'precious' >held.var
    hold held.var
    run in.var held.var GAMES
    release
    expect_status 0
    expect_file held.var "$lead_in$new_folder$old_description$tail"
    expect_no_temporary
    ;;
unwritable_output)
    # A read-only file, a folder, a name in a missing folder and a name
    # longer than the volume takes: status 1, nothing printed, nothing
    # changed and nothing left.
    printf precious >read-only.var
    chmod a-w read-only.var
    mkdir folder.var
    long_name="$(printf 'b%.0s' $(seq 300)).var"
    for outfile in read-only.var folder.var 'no-such-folder\out.var' "$long_name"; do
        run in.var "$outfile" GAMES
        expect_status 1
        expect_out ''
    done
    expect_file read-only.var precious
    [ -d folder.var ] && [ ! -e no-such-folder ] || fail "a folder changed"
    [ "$(find . -name '.zarvik-*' | wc -l)" -eq 0 ] || fail "a temporary file was left"
    ;;
unwritable_folder)
    # A folder that refuses the caller a new file (root passes): the old
    # output, longer than the new one, is written in place and cut to size.
    mkdir locked
    printf 'precious, and longer than the new file will be %0200d' 0 >locked/out.var
    chmod a-w locked
    run in.var 'locked\out.var' GAMES
    expect_status 0
    expect_out ''
    expect_file locked/out.var "$lead_in$new_folder$old_description$tail"
    [ "$(find locked -name '.zarvik-*' | wc -l)" -eq 0 ] || fail "a temporary file was left"
    ;;
replaced)
    printf 'precious, and longer than the new file will be %0200d' 0 >out.var
    run in.var out.var GAMES
    expect_status 0
    expect_out ''
    expect_file out.var "$lead_in$new_folder$old_description$tail"
    [ "$(find . -name '.zarvik-*' | wc -l)" -eq 0 ] || fail "a temporary file was left"
    ;;
two_runs)
    # Two runs onto one output at once, a third program holding the file
    # in every third round, so that both must copy over it: the name holds
    # one run's whole file, never a mix.
    make_input a.var 10000000 a
    make_input b.var 15000000 b
    run a.var expected-a.var GAMES
    expect_status 0
    run b.var expected-b.var TOYS
    expect_status 0
    round=0
    while [ "$round" -lt 20 ]; do
        round=$((round + 1))
        printf precious >out.var
        [ $((round % 3)) -ne 0 ] || hold out.var
        "$wine" "$exe" a.var out.var GAMES </dev/null >/dev/null 2>&1 &
        first=$!
        "$wine" "$exe" b.var out.var TOYS </dev/null >/dev/null 2>&1 &
        second=$!
        a=0 && wait "$first" || a=$?
        b=0 && wait "$second" || b=$?
        [ $((round % 3)) -ne 0 ] || release
        [ "$a" -le 1 ] && [ "$b" -le 1 ] || fail "round $round: exit statuses $a and $b"
        if cmp -s out.var expected-a.var; then
            [ "$a" -eq 0 ] || fail "round $round: the name holds the output of a run that failed"
        elif cmp -s out.var expected-b.var; then
            [ "$b" -eq 0 ] || fail "round $round: the name holds the output of a run that failed"
        else
            [ "$a" -ne 0 ] && [ "$b" -ne 0 ] && expect_file out.var precious ||
                fail "round $round: the name holds a mix (statuses $a and $b, $(wc -c <out.var) bytes)"
        fi
        expect_no_temporary
    done
    ;;
interrupted_in_place)
    # Ctrl+C while the new bytes are copied over an old output that another
    # program holds open: the output is left empty, or whole, never a piece.
    make_big_input
    printf precious >held.var
    hold held.var
    printf "$lead_in$new_folder" >expected-head.var
    "$wine" "$exe" big.var held.var GAMES </dev/null >/dev/null 2>&1 &
    launcher=$!
    # The old output is given its new length first: the copy has begun
    # once its first bytes are the new ones.
    wait_for 480 'head -c 18 held.var | cmp -s - expected-head.var' || fail "the copy over the old output never began"
    kill -INT "$(pgrep -f "$exe big.var held.var" | head -1)"
    status=0
    wait "$launcher" || status=$?
    release
    case $(wc -c <held.var) in
    0) expect_status 58 ;;
    8) expect_file held.var precious ;;
    1073741824)
        expect_status 0
        head -c 18 held.var >head.var
        expect_file head.var "$lead_in$new_folder"
        ;;
    *) fail "a piece was left: $(wc -c <held.var) bytes, status $status" ;;
    esac
    expect_temporary_gone
    ;;
attributes)
    # Hidden and System stay on a replaced output, and come to no other.
    printf precious >marked.var
    "$wine" attrib +h marked.var >/dev/null
    "$wine" attrib +s marked.var >/dev/null
    printf precious >plain.var
    for outfile in marked.var plain.var; do
        run in.var "$outfile" GAMES
        expect_status 0
        expect_file "$outfile" "$lead_in$new_folder$old_description$tail"
    done
    flags() { "$wine" attrib "$1" | tr -d '\r' | sed 's/ *[A-Z]:.*//'; }
    case $(flags marked.var) in *H*S* | *S*H*) ;; *) fail "marked.var lost its attributes: $(flags marked.var)" ;; esac
    case $(flags plain.var) in *H* | *S*) fail "plain.var gained attributes: $(flags plain.var)" ;; esac
    expect_no_temporary
    ;;
quiet_by_name)
    # Standard output is the output or the input: nothing is said into it,
    # even for an input too short to be read.
    head -c 57 in.var >short.var
    printf precious >out.var
    for target in out.var short.var; do
        cp out.var out.before
        cp short.var short.before
        status=0
        "$wine" "$exe" short.var out.var GAMES </dev/null >>"$target" 2>/dev/null || status=$?
        expect_status 1
        cmp -s out.var out.before && cmp -s short.var short.before || fail "something was said into $target"
    done
    ;;
full_disk)
    # A file system with no room for a new file, then with room for one
    # copy but not for two: the run fails and the old output is untouched.
    # A new file that cannot be made is a failed open, as silent as any.
    [ "$(id -u)" -eq 0 ] || exit 77
    mkdir small
    mount -t tmpfs -o size=1m,nr_inodes=3 tmpfs small 2>/dev/null || exit 77
    trap 'umount "$work/small"; rm -rf "$work"' EXIT
    trap 'exit 1' HUP INT TERM
    printf precious >small/out.var
    : >small/filler
    run in.var 'small\out.var' GAMES
    expect_status 1
    expect_out ''
    expect_file small/out.var precious
    umount small
    mount -t tmpfs -o size=1m tmpfs small
    printf precious >small/out.var
    make_input big.var 700000 x
    hold small/out.var
    run big.var 'small\out.var' GAMES
    release
    expect_status 1
    expect_file small/out.var precious
    [ "$(find small -name '.zarvik-*' | wc -l)" -eq 0 ] || fail "a temporary file was left"
    ;;
mapped)
    # Another program has the old output mapped into memory, with its handle
    # open or closed: Windows will not shorten such a file, so the old
    # output, longer than the new one, is kept as it was and the run fails.
    # One shorter than the new one can be lengthened, and takes the new bytes.
    for how in map mapped_only; do
        printf 'precious, and longer than the new file will be %0200d' 0 >long.var
        cp long.var long.before
        hold long.var "$how"
        run in.var long.var GAMES
        release
        expect_status 1
        cmp -s long.var long.before || fail "$how: the old output changed: $(od -c long.var | head -3)"
        expect_temporary_gone
        printf 'precious' >short.var
        hold short.var "$how"
        run in.var short.var GAMES
        release
        expect_status 0
        expect_file short.var "$lead_in$new_folder$old_description$tail"
        expect_temporary_gone
    done
    ;;
locked)
    # Another program holds a lock on a byte of the old output, which must
    # be copied over as the program holds it open too: the run gives up
    # within seconds, with the old output as it was, instead of waiting
    # without end.
    printf 'precious' >locked.var
    hold locked.var lock
    "$wine" "$exe" in.var locked.var GAMES </dev/null >/dev/null 2>&1 &
    launcher=$!
    if ! wait_for 400 '! kill -0 "$launcher" 2>/dev/null'; then
        kill -KILL "$(pgrep -f "$exe in.var locked.var" | head -1)" 2>/dev/null || true
        release
        fail "the run still waited after 20 s"
    fi
    status=0
    wait "$launcher" || status=$?
    release
    expect_status 1
    expect_file locked.var precious
    expect_temporary_gone
    ;;
interrupted_at_the_end)
    # Ctrl+C once every new byte has been copied over an old output that
    # another program holds open, while the copy is cut to size and flushed:
    # the output is complete, and the status says so.
    make_big_input
    printf precious >held.var
    hold held.var
    "$wine" "$exe" big.var held.var GAMES </dev/null >/dev/null 2>&1 &
    launcher=$!
    wait_for 1200 '[ "$(wc -c <held.var)" -eq 1073741824 ]' || fail "the copy over the old output never ended"
    kill -INT "$(pgrep -f "$exe big.var held.var" | head -1)" 2>/dev/null || true
    status=0
    wait "$launcher" || status=$?
    release
    head -c 18 held.var >head.var
    printf "$lead_in$new_folder" >expected-head.var
    if [ "$(wc -c <held.var)" -eq 1073741824 ] && cmp -s head.var expected-head.var; then
        expect_status 0
    else
        [ "$status" -ne 0 ] || fail "status 0 with $(wc -c <held.var) bytes"
    fi
    expect_temporary_gone
    ;;
deep_folder)
    # An old output whose full name is longer than Wine will give back for
    # an open file (about 370 characters), and a new one beside it: both are
    # written, and nothing is left beside them.
    d=$(printf 'd%.0s' $(seq 1 120))
    mkdir -p "$d/$d/$d"
    printf 'precious, and longer than the new file will be %0200d' 0 >"$d/$d/$d/out.var"
    for outfile in out.var new.var; do
        run in.var "$d\\$d\\$d\\$outfile" GAMES
        expect_status 0
        expect_out ''
        expect_file "$d/$d/$d/$outfile" "$lead_in$new_folder$old_description$tail"
    done
    [ "$(find . -name '.zarvik-*' | wc -l)" -eq 0 ] || fail "a temporary file was left"
    ;;
faults)
    # A console event or a call that misbehaves at one step of the output's
    # life, as ZARVIK_FAULT says (faults.cpp), the old output held open by
    # another program where the row says so, so that the new bytes are
    # copied over it. Whatever the step, the status is 0 exactly when the
    # name holds the complete new file; otherwise the name holds the old
    # output or (written over) an empty file, and nothing is left beside it.
    old='precious, and longer than the new file will be'
    new="$lead_in$new_folder$old_description$tail"
    printf "$new" >new.expected
    while read -r fault held; do
        printf '%s' "$old" >out.var
        [ "$held" = no ] || hold out.var
        status=0
        ZARVIK_FAULT=$fault "$wine" "$faults" in.var out.var GAMES </dev/null >/dev/null 2>&1 || status=$?
        [ "$held" = no ] || release
        if cmp -s out.var new.expected; then
            [ "$status" -eq 0 ] || fail "$fault: the name holds the new file, but the status is $status"
        else
            [ "$status" -ne 0 ] || fail "$fault: status 0, but the name holds $(od -c out.var | head -3)"
            # A mark that the file system kept deletes the file once it has
            # the name, where the system does not show the mark (Wine): only
            # the status can still tell.
            [ -e out.var ] || [ "$fault" = clear_mark:1:ignore ] ||
                fail "$fault: status $status, and the name holds nothing"
            [ ! -s out.var ] || [ "$(cat out.var)" = "$old" ] ||
                fail "$fault: a piece was left: $(od -c out.var | head -3)"
        fi
        expect_temporary_gone
    done <<'ROWS'
write:2:ctrl_c held
cut:1:ctrl_c held
cut:2:ctrl_c held
flush:2:ctrl_c held
flush:2:close_window held
write:2:close_window held
flush:1:ctrl_c no
flush:1:ctrl_c held
clear_mark:1:ignore no
ROWS
    ;;
carried)
    # An old output that is encrypted, compressed or has a named stream
    # would lose that to a new file in its place, so its bytes are written
    # over it instead, as `copy /y` writes them: the name holds the very
    # same file, now with the new bytes. Wine has none of the three, so the
    # seam says the old output has it (faults.cpp); with nothing said, the
    # output is replaced by a new file.
    while read -r fault kept; do
        printf 'precious, and longer than the new file will be %0200d' 0 >out.var
        before=$(stat -c %i out.var)
        status=0
        ZARVIK_FAULT=$fault "$wine" "$faults" in.var out.var GAMES </dev/null >/dev/null 2>&1 || status=$?
        expect_status 0
        expect_file out.var "$lead_in$new_folder$old_description$tail"
        if [ "$kept" = kept ]; then
            [ "$(stat -c %i out.var)" = "$before" ] || fail "$fault: the old output was replaced by a new file"
        else
            [ "$(stat -c %i out.var)" != "$before" ] || fail "$fault: the old output was written over"
        fi
        expect_temporary_gone
    done <<'ROWS'
attributes:0:encrypted kept
attributes:0:compressed kept
streams:0:named kept
none:0:none replaced
ROWS
    ;;
*)
    fail "no such case"
    ;;
esac
