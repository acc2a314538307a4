#!/usr/bin/env bash
# The kit's programs and their command lines: --help answers with a usage and
# exit 0, a bad command line gets a message and exit 2, a device folder that
# cannot hold a device is named with its fault (exit 2, with or without a
# terminal), a dialog program without a terminal says so and ends (exit 1);
# none of these boots a device
# (no device folder appears, nor one named after an option). celaunch's
# summary names every option it describes. Usage: program_args_test.sh BIN_DIR
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0 failed=0

# A file where a device folder could be asked for.
echo x >afile

# judge NAME WANT_STATUS WANT_TEXT STATUS OUT: wants the exit status,
# WANT_TEXT in the output and no device folder left behind (neither ./device
# nor one named after an option).
judge() {
    local name=$1 want=$2 text=$3 status=$4 out=$5
    if [ "$status" -eq "$want" ] && [[ "$out" == *"$text"* ]] && [ ! -e device ] && [ ! -e ./--virtual ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name: exit $status (want $want), device folder $([ -e device ] || [ -e ./--virtual ] && echo created || echo absent)"
        echo "  wanted text: $text"
        echo "$out" | head -5 | sed 's/^/  | /'
    fi
    rm -rf device ./--virtual
}

# check NAME WANT_STATUS WANT_TEXT COMMAND...: runs COMMAND (stdin not a
# terminal, bounded in time) and judges it.
check() {
    local name=$1 want=$2 text=$3
    shift 3
    local out status
    out=$(timeout 60 "$@" </dev/null 2>&1)
    status=$?
    judge "$name" "$want" "$text" "$status" "$out"
}

# check_tty: the same on a terminal (a dialog program checks its folder once
# it knows it has a terminal).
check_tty() {
    local name=$1 want=$2 text=$3
    shift 3
    local out status cmd
    cmd=$(printf '%q ' "$@")
    out=$(timeout 60 script -qec "$cmd" /dev/null </dev/null 2>&1)
    status=$?
    judge "$name" "$want" "$text" "$status" "$out"
}

for p in firmwarepicker simwarden presetdial apiexerciser flashwright celaunch; do
    check "$p --help" 0 "usage: " "$bin/$p" --help
    check "$p --bogus" 2 "unknown option --bogus" "$bin/$p" --bogus
    check "$p --root (no folder)" 2 "--root needs a folder" "$bin/$p" --root
    check "$p --root --virtual" 2 "--root needs a folder: --root DIR (--virtual is an option)" "$bin/$p" --root --virtual
    # Folders that cannot hold a device: said before anything boots, and
    # for a dialog program before it asks for a terminal too.
    runs=check
    case $p in flashwright | celaunch) ;; *) runs="check check_tty" ;; esac
    for run in $runs; do
        $run "$p --root afile ($run)" 2 "$p: device folder 'afile': it is a file, not a folder" "$bin/$p" --root afile --virtual
        $run "$p --root afile/dev ($run)" 2 "$p: device folder 'afile/dev': it cannot be created: afile is a file, not a folder" \
            "$bin/$p" --root afile/dev --virtual
        $run "$p --root /proc/x/dev ($run)" 2 \
            "$p: device folder '/proc/x/dev': it cannot be created in /proc (No such file or directory)" \
            "$bin/$p" --root /proc/x/dev --virtual
        $run "$p --root '' ($run)" 2 "$p: device folder '': an empty name names no folder" "$bin/$p" --root '' --virtual
    done
    # Finding out leaves no folder behind: a new folder's parents neither.
    [ "$runs" = check ] || check "$p --root new/dev without a terminal" 1 "$p: no terminal for the dialog" \
        "$bin/$p" --root new/dev --virtual
    if [ -e new ]; then
        failed=$((failed + 1))
        echo "FAILED: $p --root new/dev without a terminal: the folder new was left behind"
        rm -rf new
    fi
done
for p in firmwarepicker simwarden presetdial apiexerciser; do
    check "$p without a terminal" 1 "$p: no terminal for the dialog" "$bin/$p"
    check "$p -h" 0 "usage: $p" "$bin/$p" -h
done

c=$bin/celaunch
check "celaunch --plug (no module)" 2 "--plug needs a module" "$c" --plug
check "celaunch --run (no program)" 2 "--run needs a program" "$c" --run
check "celaunch --update 9x99" 2 "unknown module type '9x99' for --update (one of 9x00, 9x15, 9x25, 9x30, u3k, u5k)" "$c" --update 9x99
check "celaunch --download 9x99" 2 "unknown module type '9x99' for --download" "$c" --download 9x99
check "celaunch --carrier-switch 9x99" 2 "unknown module type '9x99' for --carrier-switch" "$c" --carrier-switch 9x99
check "celaunch --plug 9x99" 2 "unknown module type '9x99' for --plug" "$c" --plug 9x99
check "celaunch --plug 9x15:sleep" 2 "unknown mode 'sleep' for --plug" "$c" --plug 9x15:sleep
check "celaunch --module 9x15:sleep" 2 "unknown mode 'sleep' for --module" "$c" --module 9x15:sleep --run Flashwright.exe
check "celaunch --run Foo.exe" 2 "unknown program 'Foo.exe' for --run (one of Flashwright.exe" "$c" --run Foo.exe
check "celaunch --at alone" 2 "--at works with --plug TYPE:app" "$c" --at ATI
check "celaunch --at with a download plug" 2 "--at works with --plug TYPE:app" "$c" --plug 9x15:download --at ATI
check "celaunch --verbose alone" 2 "--verbose works with --download only" "$c" --verbose
check "celaunch --auto alone" 2 "--auto works with" "$c" --auto
check "celaunch --auto with Flashwright" 2 "--auto works with" "$c" --auto --run Flashwright.exe
check "celaunch --module alone" 2 "--module works with --run only" "$c" --module 9x15
check "celaunch --image alone" 2 "--image works with --run only" "$c" --image \\fw.cwe 100
check "celaunch --image size" 2 "--image size 'big' is not a number of bytes" "$c" --image \\fw.cwe big --run Flashwright.exe
check "celaunch --image too small" 2 \
    "--image size 100 is too small: an image holds at least its 400-byte header (SIZE 400 or more)" \
    "$c" --image \\fw.cwe 100 --module 9x15:app --run Flashwright.exe -d 9x15 -f \\fw.cwe -r -a
# The largest size the updater cannot take, and one past what 32 bits hold.
for size in 4294967295 4294967296; do
    check "celaunch --image size $size" 2 \
        "--image size $size is too large: the updater sizes an image file in 32 bits, where 4294967295 means failure (SIZE 4294967294 or less)" \
        "$c" --image \\fw.cwe $size --module 9x15:app --run Flashwright.exe -d 9x15 -f \\fw.cwe -r -a
done
# The module of --module speaks the updater's protocols alone.
for p in ApiExerciser.exe Simwarden.exe; do
    check "celaunch --module with $p" 2 \
        "--module works with --run Flashwright.exe only: its module speaks the updater's protocols alone, and $p plugs a module of its own" \
        "$c" --virtual --module 9x15:sahara --run $p --auto
done
check "celaunch --image without its path" 2 "--image needs a device path and a size: --image NAME SIZE (--run is an option)" \
    "$c" --image --run Flashwright.exe
check "celaunch --plug --virtual" 2 "--plug needs a module: --plug TYPE[:app|download] (--virtual is an option)" \
    "$c" --plug --virtual

# celaunch --help: the summary at its top names every option described below it.
help=$("$c" --help)
summary=$(echo "$help" | sed -n '1,/^  --/p' | sed '$d')
described=$(echo "$help" | grep -oE '^  --[a-z-]+' | sed 's/^  //')
missing=""
for o in $described; do
    [[ "$summary" == *"[$o"* ]] || missing+=" $o"
done
if [ -z "$described" ] || [ -n "$missing" ]; then
    failed=$((failed + 1))
    echo "FAILED: celaunch --help: the summary leaves out:${missing:- (no options found)}"
else
    passed=$((passed + 1))
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
