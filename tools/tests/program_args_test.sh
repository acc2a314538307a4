#!/usr/bin/env bash
# The kit's programs and their command lines: --help answers with a usage and
# exit 0, a bad command line gets a message and exit 2, a dialog program
# without a terminal says so and ends (exit 1); none of these boots a device
# (no device folder appears). Usage: program_args_test.sh BIN_DIR
set -u
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0 failed=0

# check NAME WANT_STATUS WANT_TEXT COMMAND...: runs COMMAND (stdin not a
# terminal, bounded in time), wants its exit status, WANT_TEXT in its output
# and no device folder left behind.
check() {
    local name=$1 want=$2 text=$3
    shift 3
    local out status
    out=$(timeout 60 "$@" </dev/null 2>&1)
    status=$?
    if [ "$status" -eq "$want" ] && [[ "$out" == *"$text"* ]] && [ ! -e device ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name: exit $status (want $want), device folder $([ -e device ] && echo created || echo absent)"
        echo "  wanted text: $text"
        echo "$out" | head -5 | sed 's/^/  | /'
    fi
    rm -rf device
}

for p in firmwarepicker simwarden presetdial apiexerciser flashwright celaunch; do
    check "$p --help" 0 "usage: " "$bin/$p" --help
    check "$p --bogus" 2 "unknown option --bogus" "$bin/$p" --bogus
    check "$p --root (no folder)" 2 "--root needs a folder" "$bin/$p" --root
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

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
