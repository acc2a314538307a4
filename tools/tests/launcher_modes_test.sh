#!/usr/bin/env bash
# celaunch's modes one after another in one device folder, as a person runs
# them: each ends (bounded in time) with its result line, whatever the modes
# before it left in the folder. On the virtual clock every mode; on the real
# clock the download demo, the carrier switch and Presetdial, whose store
# and registry values meet. Usage: launcher_modes_test.sh BIN_DIR
set -u
celaunch=$1/celaunch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
passed=0 failed=0

# mode NAME WANT_STATUS WANT_LAST_LINE CELAUNCH_ARGS...: runs celaunch on the
# folder ./device (at most 120 s; through the command in the array `wrap`
# when it is set) and wants its exit status and a last line that begins
# with WANT_LAST_LINE.
wrap=()
mode() {
    local name=$1 want=$2 last=$3
    shift 3
    local out status
    out=$(timeout 120 ${wrap[@]+"${wrap[@]}"} "$celaunch" --root device "$@" </dev/null 2>&1)
    status=$?
    if [ "$status" -eq "$want" ] && [[ "$(echo "$out" | tail -n 1)" == "$last"* ]]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name: exit $status (want $want)"
        echo "  wanted last line: $last"
        echo "$out" | tail -n 5 | sed 's/^/  | /'
    fi
}

# stale_root LENGTH: leaves in the device's registry a firmware root of that
# many characters, as a live Presetdial run whose root field was typed in does.
stale_root() {
    local root
    root='\\Storage Card\\'$(printf 'f%.0s' $(seq 1 $(($1 - 14))))
    sed -i "s|^\"FwRootLocation\"=.*|\"FwRootLocation\"=\"$root\"|" device/registry.txt
    grep -q "^\"FwRootLocation\"=\"$root\"$" device/registry.txt || echo "stale root not written"
}

switched="carrier switch demo: SUCCESS - the module came back from download mode holding the chosen carrier's images, each identical to its file, and Presetdial shows it as the current carrier"
listed="run Presetdial.exe: ended with exit code 0; carriers: AT&T, Verizon; current carrier: AT&T"

for clock in --virtual ""; do
    rm -rf device
    # The download demo leaves its store, its selection and its root; the
    # carrier switch and Presetdial set their own.
    mode "download 9x30 $clock" 0 "download demo: SUCCESS - 3 images (2228355 bytes) flashed in" $clock --download 9x30
    mode "carrier switch after the download $clock" 0 "$switched" $clock --carrier-switch
    mode "Presetdial after the download $clock" 0 "$listed" $clock --run Presetdial.exe --auto
    [ -n "$clock" ] || continue
    mode "download after Presetdial" 0 "download demo: SUCCESS - 3 images" --virtual --download
    stale_root 114
    mode "carrier switch after a live run's long root" 0 "$switched" --virtual --carrier-switch u3k
    mode "Presetdial after a live run's long root" 0 "$listed" --virtual --run Presetdial.exe --auto
    mode "Simwarden" 0 "run Simwarden.exe: ended with exit code 0; card PIN state: verified" \
        --virtual --run Simwarden.exe --auto
    mode "FirmwarePicker" 0 \
        "run FirmwarePicker.exe: ended with exit code 0; 2 modem image(s), 2 carrier configuration(s); RF SAR: GetRfSarState return 1" \
        --virtual --run FirmwarePicker.exe --auto
    mode "ApiExerciser" 0 "run ApiExerciser.exe: ended with exit code 0; DEV total: 7, errors: 0" \
        --virtual --run ApiExerciser.exe --auto
    mode "an image in a folder that does not exist" 2 \
        "run Flashwright.exe: not run - the image \\nofolder\\fw.cwe could not be written: the folder \\nofolder does not exist on the device" \
        --virtual --image '\nofolder\fw.cwe' 2000 --module 9x15:app --run Flashwright.exe -d 9x15 -f '\nofolder\fw.cwe' -r -a
    # An image larger than the process may map: written and streamed a block
    # at a time, never held whole (not where a sanitizer's shadow memory
    # leaves no room for a limit at all).
    limited=(bash -c 'ulimit -v 120000 && MALLOC_ARENA_MAX=1 exec "$@"' limited)
    if bash -c '"$@"; exit $?' probe "${limited[@]}" "$celaunch" --help >/dev/null 2>&1; then
        wrap=("${limited[@]}")
        mode "an image above the memory limit" 0 "run Flashwright.exe: ended with exit code 0 (success)" \
            --virtual --image '\fw.cwe' 160000000 --module 9x15:app --run Flashwright.exe -d 9x15 -f '\fw.cwe' -r -a
        wrap=()
    fi
    rm -f device/fw.cwe
    # A write that fails part way (the file size limit) is said; nothing runs.
    wrap=(bash -c "trap '' XFSZ; ulimit -f 200 && exec \"\$@\"" limited)
    mode "an image whose write fails" 2 \
        "run Flashwright.exe: not run - the image \\fw.cwe could not be written: writing it failed after 196608 of 1000000 bytes" \
        --virtual --image '\fw.cwe' 1000000 --module 9x15:app --run Flashwright.exe -d 9x15 -f '\fw.cwe' -r -a
    wrap=()
    mode "update 9x25" 0 \
        "update complete (9x25): Flashwright ended 0; 1 image(s) received, each equal to its file; the module came back in application mode (Flashwright does not await it here: -r); no final update status is read for this type" \
        --virtual --update 9x25
    mode "plug in download mode after the carrier switch" 0 \
        "plug demo: SUCCESS - Bootpipe took the 9x30 module in download mode: 0 stream device(s) while attached, all gone after removal" \
        --virtual --plug 9x30:download
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
