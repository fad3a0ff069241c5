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
# still at work when it is stopped. Named for the case, so that the run that
# a case stops is found by its command line, and never another case's.
big="big-$case_name.var"
make_big_input() {
    truncate -s 1G "$big"
    printf "$lead_in$old_folder$old_description" | dd of="$big" conv=notrunc status=none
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
    "$wine" "$exe" "$big" out.var GAMES </dev/null >/dev/null 2>&1 &
    launcher=$!
    wait_for 1200 '[ "$(find . -name ".zarvik-*.tmp" -size +1000k | wc -l)" -gt 0 ]' || fail "the new file never grew"
    if [ "$case_name" = interrupted ]; then
        kill -INT "$(pgrep -f "$exe $big out.var" | head -1)"
    else
        kill -KILL "$(pgrep -f "$exe $big out.var" | head -1)"
    fi
    status=0
    wait "$launcher" || status=$?
    [ "$case_name" = killed ] || expect_status 58
    expect_temporary_gone
    expect_file out.var precious
    [ "$(wc -c <"$big")" -eq 1073741824 ] || fail "the input changed"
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
    # The volume takes 255 UTF-16 units; under Wine the host takes 255 bytes
    # of UTF-8, which 130 two-byte letters or 70 emoji pass in fewer units.
    long_name="$(printf 'b%.0s' $(seq 300)).var"
    long_accents="$(printf 'é%.0s' $(seq 130)).var"
    long_emoji="$(printf '😀%.0s' $(seq 70)).var"
    for outfile in read-only.var folder.var 'no-such-folder\out.var' "$long_name" "$long_accents" "$long_emoji"; do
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
crossing)
    # Two runs that cross, one rewriting a.var into b.var while the other
    # rewrites b.var into a.var: neither writes into the file that the
    # other is reading. Each name ends as one whole file, and a run that
    # says 0 left its own complete output there.
    make_input a.orig 67108864 a
    make_input b.orig 67108864 b
    for from in a b; do
        for folder in GAMES TOYS; do
            run "$from.orig" "$from-$folder.var" "$folder"
            expect_status 0
            eval "sum_${from}_$folder=\$(cksum <$from-$folder.var)"
            rm "$from-$folder.var"
        done
    done
    sum_a=$(cksum <a.orig)
    sum_b=$(cksum <b.orig)
    round=0
    while [ "$round" -lt 12 ]; do
        round=$((round + 1))
        cp a.orig a.var
        cp b.orig b.var
        "$wine" "$exe" a.var b.var GAMES </dev/null >/dev/null 2>&1 &
        first=$!
        "$wine" "$exe" b.var a.var TOYS </dev/null >/dev/null 2>&1 &
        second=$!
        a=0 && wait "$first" || a=$?
        b=0 && wait "$second" || b=$?
        [ "$a" -le 1 ] && [ "$b" -le 1 ] || fail "round $round: exit statuses $a and $b"
        got_a=$(cksum <a.var)
        got_b=$(cksum <b.var)
        # b.var is A's output, from a.var as it was or as B rewrote it.
        if [ "$a" -eq 0 ]; then
            [ "$got_b" = "$sum_a_GAMES" ] || [ "$got_b" = "$sum_b_GAMES" ] ||
                fail "round $round: the first run says 0, but b.var holds a mix ($(wc -c <b.var) bytes)"
        else
            [ "$got_b" = "$sum_b" ] || fail "round $round: the first run failed, but b.var changed"
        fi
        if [ "$b" -eq 0 ]; then
            [ "$got_a" = "$sum_b_TOYS" ] || [ "$got_a" = "$sum_a_TOYS" ] ||
                fail "round $round: the second run says 0, but a.var holds a mix ($(wc -c <a.var) bytes)"
        else
            [ "$got_a" = "$sum_a" ] || fail "round $round: the second run failed, but a.var changed"
        fi
        expect_no_temporary
    done
    ;;
interrupted_in_place)
    # Ctrl+C while the new bytes are copied over an old output that another
    # program holds open, and while that old output is first lengthened by
    # zeros (Wine has no other way to reserve the room): the run ends with
    # the old output exactly as it was (status 58) or the complete new file
    # (status 0), never a piece and never an empty file. Once the first
    # new byte is written, the event waits for the last.
    make_big_input
    printf "$lead_in$new_folder" >expected-head.var
    for moment in copying lengthening; do
        printf precious >held.var
        hold held.var
        "$wine" "$exe" "$big" held.var GAMES </dev/null >/dev/null 2>&1 &
        launcher=$!
        if [ "$moment" = copying ]; then
            wait_for 480 'head -c 18 held.var | cmp -s - expected-head.var' ||
                fail "the copy over the old output never began"
        else
            wait_for 480 '[ "$(wc -c <held.var)" -gt 8 ]' || fail "the old output was never lengthened"
        fi
        kill -INT "$(pgrep -f "$exe $big held.var" | head -1)"
        status=0
        wait "$launcher" || status=$?
        release
        case $(wc -c <held.var) in
        8)
            expect_status 58
            expect_file held.var precious
            ;;
        1073741824)
            expect_status 0
            head -c 18 held.var >head.var
            expect_file head.var "$lead_in$new_folder"
            ;;
        *) fail "$moment: a piece was left: $(wc -c <held.var) bytes, status $status" ;;
        esac
        [ "$moment" = lengthening ] || [ "$status" -eq 0 ] || fail "the copy had begun, but the status is $status"
        expect_temporary_gone
    done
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
    # open or closed: such a file can be neither emptied nor cut short, so
    # whatever its length, longer, equal or shorter than the new file, it
    # is refused before a byte of it changes, as `copy /y` refuses it.
    printf 'precious, and longer than the new file will be %0200d' 0 >long.var
    printf "$lead_in$old_folder$old_description$tail" >equal.var
    printf precious >short.var
    for how in map mapped_only; do
        for outfile in long.var equal.var short.var; do
            cp "$outfile" before.var
            hold "$outfile" "$how"
            run in.var "$outfile" GAMES
            release
            expect_status 1
            cmp -s "$outfile" before.var || fail "$how: $outfile changed: $(od -c "$outfile" | head -3)"
            expect_temporary_gone
        done
    done
    ;;
modes)
    # Under Wine a file's rights are its Unix mode, which no access list
    # shows whole: a replaced output keeps its own mode, as `copy /y` keeps
    # it.
    for mode in 644 600 640 700 755 664; do
        printf 'precious, and longer than the new file will be %0200d' 0 >out.var
        chmod "$mode" out.var
        run in.var out.var GAMES
        expect_status 0
        expect_file out.var "$lead_in$new_folder$old_description$tail"
        [ "$(stat -c %a out.var)" = "$mode" ] || fail "mode $mode became $(stat -c %a out.var)"
    done
    expect_no_temporary
    ;;
input_held)
    # An input that another program holds open for writing could change
    # while it is read: the run fails as a failed open does, silently and
    # before anything is written. The input under another name, a hard
    # link, is still known for the input.
    hold in.var
    run in.var out.var GAMES
    release
    expect_status 1
    expect_out ''
    [ ! -e out.var ] || fail "an output was created"
    ln in.var linked.var
    run in.var linked.var GAMES
    expect_status 2
    expect_out "$same_name$usage"
    expect_file in.var "$lead_in$old_folder$old_description$tail"
    expect_no_temporary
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
    "$wine" "$exe" "$big" held.var GAMES </dev/null >/dev/null 2>&1 &
    launcher=$!
    wait_for 1200 '[ "$(wc -c <held.var)" -eq 1073741824 ]' || fail "the copy over the old output never ended"
    kill -INT "$(pgrep -f "$exe $big held.var" | head -1)" 2>/dev/null || true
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
    # life, as ZARVIK_FAULT says (faults.cpp), over an old output that is
    # free, held open by another program (`held`, and `held_long` for one
    # longer than the new file) or missing. Under Wine the old output always
    # takes the new bytes itself (its Unix mode is kept so): the first calls
    # are the new file's (write 1, flush 1), then the check for a mapping
    # (cut 1, write 2), the lengthening by zeros (write 3), the copy (its
    # first byte alone, write 4, then the rest, write 5) and the last steps
    # (cut 2, flush 2); one that is longer is not lengthened (no write 3),
    # and is cut to size only once it is written. Whatever the step, the status is 0 exactly
    # when the name holds the complete new file, and the name ends as the
    # row says: `new`, `old` (the old output exactly, its length included),
    # `either`, `empty` or `gone`; never a piece. A row marked `windows` has
    # the run take the system for Windows (faults.cpp), so that a new file
    # takes the name of the old output.
    printf 'precious, and shorter than the new file' >short.expected
    printf 'precious, and longer than the new file will be %0200d' 0 >long.expected
    printf "$lead_in$new_folder$old_description$tail" >new.expected
    while read -r fault stands ends system; do
        as_windows=
        [ "$system" != windows ] || as_windows=ZARVIK_AS_WINDOWS=1
        rm -f out.var
        cp short.expected old.expected
        [ "$stands" != held_long ] || cp long.expected old.expected
        [ "$stands" = none ] || cp old.expected out.var
        [ "$stands" = none ] || [ "$stands" = free ] || hold out.var
        status=0
        env $as_windows ZARVIK_FAULT="$fault" "$wine" "$faults" in.var out.var GAMES </dev/null >/dev/null 2>&1 ||
            status=$?
        [ "$stands" = none ] || [ "$stands" = free ] || release
        if cmp -s out.var new.expected; then
            got=new
        elif [ ! -e out.var ]; then
            got=gone
        elif [ ! -s out.var ]; then
            got=empty
        elif cmp -s out.var old.expected; then
            got=old
        else
            fail "$fault ($stands): a piece was left: $(od -c out.var | head -3)"
        fi
        if [ "$got" = new ]; then
            [ "$status" -eq 0 ] || fail "$fault ($stands): the name holds the new file, but the status is $status"
        else
            [ "$status" -ne 0 ] || fail "$fault ($stands): status 0, but the name holds the $got file"
        fi
        case $ends:$got in
        either:new | either:old) ;;
        "$got:$got") ;;
        *) fail "$fault ($stands): the name holds the $got file, expected $ends (status $status)" ;;
        esac
        expect_temporary_gone
    done <<'ROWS'
write:2:ctrl_c held either
write:3:ctrl_c held either
write:4:ctrl_c held new
write:4:close_window held new
cut:1:ctrl_c held either
cut:2:ctrl_c held new
flush:2:ctrl_c held new
flush:2:close_window held new
flush:1:ctrl_c free old
flush:1:ctrl_c held old
cut:1:fail held old
write:3:fail held old
cut:2:fail held empty
write:4:fail held old
write:4:fail free old
flush:2:fail held empty
cut:2:fail held_long empty
write:3:fail held_long old
write:4:fail held_long empty
write:5:fail held empty
write:3:ctrl_c held_long new
write:1:ctrl_c free old windows
flush:1:ctrl_c free old windows
write:4:ctrl_c held new windows
clear_mark:1:ignore free gone windows
flush:1:ctrl_c none gone
clear_mark:1:ignore none gone
ROWS
    ;;
carried)
    # An old output that is encrypted, compressed or has a named stream
    # would lose that to a new file in its place, so its bytes are written
    # over it instead, as `copy /y` writes them: the name holds the very
    # same file, now with the new bytes. Wine has none of the three, so the
    # seam says the old output has it, and that the system is Windows
    # (faults.cpp); with nothing said, the output is replaced by a new file.
    # Under Wine itself the old output is written over even with nothing
    # said, as only it keeps its Unix mode (see `modes`).
    while read -r fault system kept; do
        as_windows=
        [ "$system" != windows ] || as_windows=ZARVIK_AS_WINDOWS=1
        printf 'precious, and longer than the new file will be %0200d' 0 >out.var
        before=$(stat -c %i out.var)
        status=0
        env $as_windows ZARVIK_FAULT="$fault" "$wine" "$faults" in.var out.var GAMES </dev/null >/dev/null 2>&1 ||
            status=$?
        expect_status 0
        expect_file out.var "$lead_in$new_folder$old_description$tail"
        if [ "$kept" = kept ]; then
            [ "$(stat -c %i out.var)" = "$before" ] || fail "$fault: the old output was replaced by a new file"
        else
            [ "$(stat -c %i out.var)" != "$before" ] || fail "$fault: the old output was written over"
        fi
        expect_temporary_gone
    done <<'ROWS'
attributes:0:encrypted windows kept
attributes:0:compressed windows kept
streams:0:named windows kept
none:0:none windows replaced
none:0:none wine kept
ROWS
    ;;
planted)
    # A file that another program makes under a new output's name after the
    # look is never replaced unseen: the run looks again and finds an old
    # output, which under Wine takes the new bytes itself, so that its
    # second name shows them; as on Windows, it is replaced as any old
    # output is, and its second name keeps what it held.
    while read -r system second; do
        as_windows=
        [ "$system" != windows ] || as_windows=ZARVIK_AS_WINDOWS=1
        rm -f out.var out.var.planted
        status=0
        env $as_windows ZARVIK_FAULT=rename:1:plant "$wine" "$faults" in.var out.var GAMES </dev/null >/dev/null 2>&1 ||
            status=$?
        expect_status 0
        expect_file out.var "$lead_in$new_folder$old_description$tail"
        [ "$second" = new ] || expect_file out.var.planted planted
        [ "$second" = planted ] || expect_file out.var.planted "$lead_in$new_folder$old_description$tail"
        expect_temporary_gone
    done <<'ROWS'
wine new
windows planted
ROWS
    ;;
every_call_failed)
    # Every call of the output's life (the table of faults.cpp, counted as
    # one sequence) failed in turn at every position of a run, as a device
    # error (`fail`) and as a refusal (`refuse`, which may choose another
    # way), for each way the output is written, a row each: a new output;
    # an old output replaced by a new file (the run taking the system for
    # Windows); the copy over an old output (Wine's own way, which keeps its
    # mode); an old output that another program holds open, whose
    # replacement is refused, so that it is copied over (as on Windows); and
    # one that is held and longer than the new file (Wine's way), which is
    # cut to size. The run's calls are counted first, so that every
    # position is struck. After each: status 0 exactly when the name holds
    # the complete new file; any other status with the old bytes, or nothing
    # where the old output itself was written over, or no file at all for a
    # new output; the input as it was; nothing left beside the output;
    # nothing said on standard error.
    printf "$lead_in$new_folder$old_description$tail" >new.expected
    printf 'precious, and shorter than the new file' >short.expected
    printf 'precious, and longer than the new file will be %0200d' 0 >long.expected
    cp in.var in.expected
    # The names beside the output, which must be the same after each run.
    beside() { ls -A | grep -v -x -e out.var -e ready.txt -e release.txt || true; }
    # The name as the row has it: nothing, or the old output (the very file
    # that the holder holds, where it is held).
    restore() {
        if [ "$old" = none ]; then
            rm -f out.var
        elif [ "$stands" = held ]; then
            [ "$(stat -c %i out.var)" = "$held_file" ] || fail "$what: the held old output was replaced"
            cp "../$old.expected" out.var
        else
            rm -f out.var
            cp "../$old.expected" out.var
        fi
    }
    for row in new_output:wine:none:free replacement:windows:short:free copy_over:wine:short:free \
        held:windows:short:held held_long:wine:long:held; do
        way=${row%%:*}
        system=$(echo "$row" | cut -d: -f2)
        old=$(echo "$row" | cut -d: -f3)
        stands=${row##*:}
        as_windows=
        [ "$system" != windows ] || as_windows=ZARVIK_AS_WINDOWS=1
        mkdir "$way"
        cd "$way"
        cp ../in.var in.var
        before=$(beside)
        calls=0
        for how in none fail refuse; do
            what="$way: the first run"
            [ "$how" != none ] || rm -f ../calls.txt
            [ "$old" = none ] || cp "../$old.expected" out.var
            if [ "$stands" = held ]; then
                hold out.var
                held_file=$(stat -c %i out.var)
            fi
            n=0
            [ "$how" = none ] || n=1
            while [ "$n" -le "$calls" ]; do
                # The count run writes the calls it made, one a line.
                fault=ZARVIK_COUNT=../calls.txt
                if [ "$how" != none ]; then
                    fault="ZARVIK_FAULT=any:$n:$how"
                    what="$way, call $n of $calls, $(sed -n "${n}p" ../calls.txt), failed ($how)"
                fi
                # A run that lost its connection to Wine's server (seen once
                # in some thousands of runs) is Wine's failure, not the
                # tool's: the name is set as it was and the run made again.
                for attempt in 1 2 3; do
                    # A holder that Wine ended, or that let go after its
                    # minute, is started again.
                    if [ "$stands" = held ] && ! kill -0 "$holder" 2>/dev/null; then
                        wait "$holder" || true
                        hold out.var
                    fi
                    status=0
                    env $as_windows $fault "$wine" "$faults" in.var out.var GAMES </dev/null >../out.txt \
                        2>../err.txt || status=$?
                    grep -q '^wine client error' ../err.txt || break
                    echo "$what: Wine's server was lost (attempt $attempt): $(cat ../err.txt)" >&2
                    [ "$attempt" -lt 3 ] || fail "$what: Wine's server was lost three times"
                    rm -f .zarvik-*
                    restore
                done
                grep -v '^wine:' ../err.txt >../tool-err.txt || true
                [ ! -s ../tool-err.txt ] || fail "$what: standard error: $(cat ../tool-err.txt)"
                [ "$status" -le 2 ] || fail "$what: status $status"
                if cmp -s out.var ../new.expected; then
                    [ "$status" -eq 0 ] || fail "$what: the name holds the new file, but the status is $status"
                elif [ "$status" -eq 0 ]; then
                    fail "$what: status 0, but the name does not hold the new file"
                elif [ "$old" = none ]; then
                    [ ! -e out.var ] || fail "$what: a file of $(wc -c <out.var) bytes was left under the name"
                elif ! cmp -s out.var "../$old.expected"; then
                    [ "$way" != replacement ] && [ -e out.var ] && [ ! -s out.var ] ||
                        fail "$what: the name holds $(wc -c <out.var 2>/dev/null || echo no) bytes, not the old ones"
                fi
                cmp -s in.var ../in.expected || fail "$what: the input changed"
                # The system deletes a new file once its last handle has closed.
                wait_for 100 '[ "$(beside)" = "$before" ]' ||
                    fail "$what: something was left beside the output: $(ls -A | tr '\n' ' ')"
                if [ "$how" = none ]; then
                    [ "$status" -eq 0 ] || fail "$way: the run failed with nothing failed"
                    calls=$(wc -l <../calls.txt)
                    [ "$calls" -gt 10 ] || fail "$way: only $calls calls counted"
                    echo "$way: $calls calls"
                    n=$calls
                fi
                restore
                n=$((n + 1))
            done
            [ "$stands" != held ] || release
        done
        cd ..
    done
    ;;
*)
    fail "no such case"
    ;;
esac
