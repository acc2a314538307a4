#!/usr/bin/env bash
# A device folder is one device, and a run ends it as the device ends:
#   - an interrupt (SIGINT, SIGTERM, SIGHUP) of celaunch or a program that
#     waits (a live dialog on a terminal, virtual clock) ends the run: exit
#     130, the run's end printed with a last line that says it was
#     interrupted, the registry file saved with the run's writes, no stall
#     line of the virtual clock; a second interrupt while that end runs ends
#     the process at once, so does an end that takes longer than its grace
#     time, and a SIGKILL leaves the registry file the folder held whole;
#   - a run takes its folder for its whole life: a second run on it is
#     refused at once (exit 2), one in another folder runs, and the folder
#     is free again once the first is gone, SIGKILL included;
#   - every program's own boot gives the device its standard folders
#     (Flashwright on a new folder finds \Windows for its log).
# The dialogs get a terminal from script(1). Usage: device_folder_test.sh BIN_DIR
set -u
# Job control: the background runs take interrupts (a script's background
# jobs would start with SIGINT ignored, and a run keeps an ignored one so).
set -m
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
jobs_started=()
cleanup() {
    local pid
    for pid in "${jobs_started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
export TERM=xterm
passed=0 failed=0
stall="every platform thread is blocked"

pass() { passed=$((passed + 1)); }
fail() {
    failed=$((failed + 1))
    echo "FAILED: $1"
    [ -z "${2:-}" ] || tr '\r' '\n' <"$2" | grep -av '^\s*$' | tail -n 6 | sed 's/^/  | /'
}

# until_true SECONDS COMMAND...: polls COMMAND until it succeeds; false when
# it never did within SECONDS.
until_true() {
    local tries=$(($1 * 50))
    shift
    while ! "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || return 1
        sleep 0.02
    done
}

# live OUT COMMAND...: starts COMMAND on a terminal of its own in the
# background, output to OUT; sets $script_pid and $pid (the program's).
live() {
    local out=$1
    shift
    script -qefc "exec $(printf '%q ' "$@")" /dev/null >"$out" 2>&1 </dev/null &
    script_pid=$!
    jobs_started+=("$script_pid")
    pid=
    until_true 20 eval 'pid=$(pgrep -P "$script_pid")' && [ -n "$pid" ] && jobs_started+=("$pid")
}

# finished SECONDS: waits for the live run; sets $status (script passes on the program's).
finished() {
    status=
    if ! until_true "$1" eval '! kill -0 "$script_pid" 2>/dev/null'; then
        status=timeout
        kill -KILL "$pid" "$script_pid" 2>/dev/null
    fi
    wait "$script_pid" 2>/dev/null
    local code=$?
    [ "$status" = timeout ] || status=$code
}

has() { tr '\r' '\n' <"$1" | grep -aqF -- "$2"; }
last_line() { tr '\r' '\n' <"$1" | grep -av '^\s*$' | tail -n 1; }
booted() { [ -d "$1/Windows" ]; }

# ---- interrupts: the run ends as it ends normally
# NAME SIGNAL FOLDER READY_TEXT REGISTRY_TEXT COMMAND...: READY_TEXT in the
# output once the program waits ("" : its folder booted).
interrupt_case() {
    local name=$1 sig=$2 dir=$3 ready=$4 written=$5
    shift 5
    local out=$work/$name.out
    live "$out" "$@"
    if [ -z "$pid" ] || ! until_true 60 booted "$dir" || { [ -n "$ready" ] && ! until_true 60 has "$out" "$ready"; }; then
        fail "$name: did not come up" "$out"
        return
    fi
    # The folder is taken while the run waits.
    local second
    second=$(timeout 20 "$bin/celaunch" --root "$dir" --virtual </dev/null 2>&1)
    local second_status=$?
    kill -"$sig" "$pid"
    finished 60
    local why=""
    [ "$status" = 130 ] || why+=" exit $status (want 130);"
    [[ "$(last_line "$out")" == "interrupted by SIG$sig: the run was ended and the device shut down"* ]] ||
        why+=" last line not the interrupt's;"
    grep -qsF -- "$written" "$dir/registry.txt" || why+=" registry file without $written;"
    ! has "$out" "$stall" || why+=" a stall line;"
    [ -d "$dir/Windows" ] && [ -d "$dir/Temp" ] || why+=" no standard folders;"
    [ "$second_status" = 2 ] && [[ "$second" == *"celaunch: device folder $dir is in use by another run"* ]] &&
        [[ "$second" != *"device booted"* ]] || why+=" a second run on the taken folder: exit $second_status, '$(echo "$second" | head -n 1)';"
    if [ -z "$why" ]; then pass; else fail "$name:$why" "$out"; fi
}

interrupt_case "celaunch Presetdial, SIGINT" INT dev1 'running \Windows\Presetdial.exe' '"FwRootLocation"=' \
    "$bin/celaunch" --root dev1 --virtual --run Presetdial.exe
interrupt_case "apiexerciser, SIGTERM" TERM dev2 '' 'ToolBoxDebug\ApiExerciser' \
    "$bin/apiexerciser" --root dev2 --virtual
interrupt_case "presetdial, SIGHUP" HUP dev3 '' '; Registry of the emulated device' \
    "$bin/presetdial" --root dev3 --virtual
interrupt_case "simwarden, SIGINT" INT dev4 '' '; Registry of the emulated device' \
    "$bin/simwarden" --root dev4 --virtual
interrupt_case "firmwarepicker, SIGTERM" TERM dev5 '' '; Registry of the emulated device' \
    "$bin/firmwarepicker" --root dev5 --virtual

# ---- An interrupt's end in progress (the test holds it once the registry
# is saved, before the device shuts down): a second interrupt ends the
# process at once; without one the end is given up after its grace time
# (KIT_INTERRUPT_GRACE_MS). A SIGKILL in the middle of a run leaves the
# registry file the folder held as it was. Each time the folder is let go.
cp -r dev1 old
for kind in second-interrupt grace sigkill; do
    # A SIGKILL's folder holds a registry file already; the others' have
    # only what the interrupt's end saved.
    rm -rf dev6
    [ $kind != sigkill ] || cp -r old dev6
    out=$work/$kind.out
    grace=60000
    [ $kind = grace ] && grace=300
    KIT_TEST_HOLD_INTERRUPTED_END=1 KIT_INTERRUPT_GRACE_MS=$grace \
        live "$out" "$bin/celaunch" --root dev6 --virtual --run Presetdial.exe
    if [ -z "$pid" ] || ! until_true 60 has "$out" 'running \Windows\Presetdial.exe'; then
        fail "$kind: did not come up" "$out"
        continue
    fi
    why=""
    case $kind in
    sigkill)
        kill -KILL "$pid"
        finished 20
        cmp -s old/registry.txt dev6/registry.txt || why+=" the registry file changed;"
        ;;
    second-interrupt)
        kill -INT "$pid"
        until_true 20 has "$out" "celaunch: SIGINT: ending the run" || why+=" no end in progress;"
        kill -INT "$pid"
        finished 20
        [ "$status" = 130 ] || why+=" exit $status (want 130);"
        ! has "$out" "interrupted by SIGINT" || why+=" the end ran on;"
        ;;
    grace)
        kill -INT "$pid"
        finished 20
        [ "$status" = 130 ] || why+=" exit $status (want 130);"
        [[ "$(last_line "$out")" == "interrupted by SIGINT: the run was ended; the device did not shut down in time (its registry was saved)"* ]] ||
            why+=" last line not the grace's;"
        ;;
    esac
    [ $kind = sigkill ] || grep -qsF '"FwRootLocation"=' dev6/registry.txt || why+=" registry file without the run's writes;"
    # The lock went with the process.
    flock -n dev6/.device.lock true || why+=" the folder is still locked;"
    if [ -z "$why" ]; then pass; else fail "$kind:$why" "$out"; fi
done

# ---- a folder held by another run (flock(1) holds its lock): every program
# is refused at once, before anything boots; another folder runs meanwhile;
# once let go, the folder runs.
mkdir -p held
exec 9>held/.device.lock
flock -n 9 || echo "could not hold the lock"
refused() {
    local name=$1 out status
    shift
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" = 2 ] && [[ "$out" == *"$name: device folder held is in use by another run"* ]] &&
        [[ "$out" != *"device booted"* ]] && [ ! -e held/Windows ]; then
        pass
    else
        fail "$name on a held folder: exit $status (want 2): $(echo "$out" | head -n 2)"
    fi
}
refused celaunch timeout 20 "$bin/celaunch" --root held --virtual --plug 9x15
refused flashwright timeout 20 "$bin/flashwright" --root held --virtual -- -d 9x15 -f '\x.cwe' -a
out=$work/held-presetdial.out
timeout 20 script -qefc "$(printf '%q ' "$bin/presetdial" --root held --virtual)" /dev/null >"$out" 2>&1 </dev/null
status=$?
if [ "$status" = 2 ] && has "$out" "presetdial: device folder held is in use by another run" && [ ! -e held/Windows ]; then
    pass
else
    fail "presetdial on a held folder: exit $status (want 2)" "$out"
fi
other=$(timeout 60 "$bin/celaunch" --root other --virtual --plug 9x15 </dev/null 2>&1)
status=$?
[ "$status" = 0 ] && [[ "$other" == *"device shut down"* ]] && pass || fail "another folder meanwhile: exit $status"
exec 9>&-
after=$(timeout 60 "$bin/celaunch" --root held --virtual --plug 9x15 </dev/null 2>&1)
status=$?
[ "$status" = 0 ] && [[ "$after" == *"device shut down"* ]] && pass || fail "the folder let go: exit $status"

# ---- Flashwright's own boot on a new folder: \Windows is there for its log.
out=$(timeout 60 "$bin/flashwright" --root fresh --virtual -- -d 9x15 -f '\x.cwe' -a </dev/null 2>&1)
if [ -s fresh/Windows/pxn.txt ] && [[ "$out" != *"Cannot open the log file"* ]]; then
    pass
else
    fail "flashwright on a new folder: no log ($(ls fresh 2>&1 | tr '\n' ' ')): $(echo "$out" | head -3)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
