#!/usr/bin/env bash
# tools/demo.sh checks its arguments before it builds anything: a wrong module
# type or option gets celaunch's own words at once and exit 2 with nothing
# built; every module type celaunch knows is taken and reaches celaunch as
# "--update TYPE", --virtual in any place; --help answers. The demo runs from
# a copy of tools/ with a cmake on PATH that notes its calls and prints a
# short build's progress, and a celaunch that prints its arguments, so
# nothing is built and the tree is left alone.
# Usage: demo_args_test.sh SOURCE_DIR CELAUNCH
set -u
src=$1 celaunch=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/tools" "$work/tree/build/default/bin" "$work/path"
cp "$src/tools/demo.sh" "$src/tools/build_progress.sh" "$work/tree/tools/"
cat >"$work/path/cmake" <<'EOF'
#!/bin/sh
echo "cmake $*" >>"$DEMO_TEST_CALLS"
if [ "$1" = --build ]; then
    printf '%s\n' '[0/2] Re-checking globbed directories...' '[1/3] Building CXX object a.o' \
        '[2/3] Building CXX object b.o' '[3/3] Linking CXX executable bin/celaunch'
fi
EOF
printf '#!/bin/sh\necho "celaunch $*"\n' >"$work/tree/build/default/bin/celaunch"
chmod +x "$work/path/cmake" "$work/tree/build/default/bin/celaunch"
export DEMO_TEST_CALLS=$work/calls
passed=0 failed=0

# check NAME WANT_STATUS WANT_BUILD WANT_TEXT ARGS...: runs the demo with ARGS
# (bounded in time), wants its exit status, WANT_TEXT as a whole line of its
# output, and cmake called (WANT_BUILD yes) or not (no).
check() {
    local name=$1 want=$2 build=$3 text=$4
    shift 4
    rm -f "$DEMO_TEST_CALLS"
    local out status called=no
    out=$(cd "$work" && PATH="$work/path:$PATH" timeout 20 bash tree/tools/demo.sh "$@" </dev/null 2>&1)
    status=$?
    [ -e "$DEMO_TEST_CALLS" ] && called=yes
    if [ "$status" -eq "$want" ] && [ "$called" = "$build" ] && grep -qxF -- "$text" <<<"$out"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: demo.sh $*: $name: exit $status (want $want), cmake called: $called (want $build)"
        echo "  wanted line: $text"
        sed 's/^/  | /' <<<"$out" | head -12
    fi
}

# What celaunch says about a wrong argument, without its "celaunch: ".
launcher_says() { "$celaunch" "$@" </dev/null 2>&1 | sed -n '1s/^celaunch: //p'; }

wrong_type=$(launcher_says --update 9x99)
check "wrong module type" 2 no "demo: $wrong_type" 9x99
check "wrong module type after --virtual" 2 no "demo: $wrong_type" --virtual 9x99
check "wrong option" 2 no "demo: $(launcher_says --bogus)" --bogus
check "an option of celaunch's other modes" 2 no "demo: unknown option --download" --download
check "two module types" 2 no "demo: one module type only: '9x15', then '9x30'" 9x15 9x30
check "--help" 0 no "usage: bash tools/demo.sh [TYPE] [--virtual]" --help
check "no argument" 0 yes "celaunch --root build/demo-device --update"
check "--virtual before the type" 0 yes "celaunch --root build/demo-device --update 9x30 --virtual" --virtual 9x30

# The progress shows the build's steps, not Ninja's re-check before it.
progress=$(cd "$work" && PATH="$work/path:$PATH" timeout 20 bash tree/tools/demo.sh </dev/null 2>&1 | grep '^demo: building [0-9]')
if [ "$progress" = $'demo: building 1 of 3 steps\ndemo: building 2 of 3 steps\ndemo: building 3 of 3 steps' ]; then
    passed=$((passed + 1))
else
    failed=$((failed + 1))
    echo "FAILED: the demo's progress lines: want steps 1, 2, 3 of 3, got:"
    sed 's/^/  | /' <<<"$progress"
fi

# Every type celaunch lists (in its message above) is one the demo takes.
types=$(sed -n 's/.*(one of \(.*\))$/\1/p' <<<"$wrong_type")
if [ -z "$types" ]; then
    failed=$((failed + 1))
    echo "FAILED: no list of module types in celaunch's message: $wrong_type"
fi
for t in ${types//,/ }; do
    check "a type celaunch knows" 0 yes "celaunch --root build/demo-device --update $t" "$t"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
