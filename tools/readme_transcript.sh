#!/usr/bin/env bash
# Keeps the launcher transcripts of a README true. A transcript is the fenced
# block that follows a line
#     <!-- transcript: celaunch ARGS... -->
# whose ARGS hold `--root DIR`. The check runs celaunch with ARGS (DIR
# replaced by a fresh folder) and compares its output with the block; only
# what changes from run to run is masked on both sides: the root folder and
# file sizes ("(N bytes)").
#
#   readme_transcript.sh CELAUNCH README          check (exit 1 and a diff when stale)
#   readme_transcript.sh --update CELAUNCH README rewrite the blocks from a run
set -euo pipefail

update=0
if [[ "${1:-}" == "--update" ]]; then
    update=1
    shift
fi
celaunch=$(realpath "$1")
readme=$2
if [[ ! -x "$celaunch" ]]; then
    echo "readme_transcript.sh: no launcher at $1" >&2
    exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mask() { sed -E -e 's/\([0-9]+ bytes\)/(N bytes)/g'; }

status=0
n=0
out="$work/readme.new"
: >"$out"
in_block=0
pending=""
while IFS= read -r line || [[ -n "$line" ]]; do
    if [[ $in_block == 1 ]]; then
        if [[ "$line" == '```' ]]; then
            in_block=0
            if [[ $update == 1 ]]; then
                cat "$work/run.$n" >>"$out"
            elif ! diff -u <(mask <"$work/doc.$n") <(mask <"$work/run.$n") >"$work/diff.$n"; then
                echo "$readme: transcript $n (celaunch $pending) is stale (tools/readme_transcript.sh --update rewrites it):"
                cat "$work/diff.$n"
                status=1
            fi
            echo '```' >>"$out"
            pending=""
        else
            echo "$line" >>"$work/doc.$n"
        fi
        continue
    fi
    echo "$line" >>"$out"
    if [[ "$line" =~ ^\<!--\ transcript:\ celaunch\ (.*)\ --\>$ ]]; then
        pending=${BASH_REMATCH[1]}
        continue
    fi
    if [[ -n "$pending" && "$line" == '```' ]]; then
        n=$((n + 1))
        read -r -a args <<<"$pending"
        root=""
        for ((i = 0; i < ${#args[@]}; ++i)); do
            if [[ "${args[i]}" == "--root" ]]; then
                root=${args[i + 1]}
                args[i + 1]="$work/root.$n"
            fi
        done
        if [[ -z "$root" ]]; then
            echo "$readme: transcript $n names no --root" >&2
            exit 2
        fi
        # The run's root folder reads as the README's.
        (cd "$work" && "$celaunch" "${args[@]}" 2>&1 || true) | sed -e "s#$work/root.$n#$root#g" >"$work/run.$n"
        : >"$work/doc.$n"
        in_block=1
        continue
    fi
done <"$readme"

if [[ $n == 0 ]]; then
    echo "$readme: no transcript found" >&2
    exit 2
fi
if [[ $update == 1 ]]; then
    cp "$out" "$readme"
    echo "$readme: $n transcript(s) rewritten"
fi
exit $status
