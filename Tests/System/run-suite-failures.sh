#!/usr/bin/env bash
# The run script's refusals and failed steps, Kaltro on its terminal, interrupted and failing, and a
# run on the older line stopped by SIGTERM: each case expects the script's exit status and a line of
# its output, and, for a case that got as far as its namespace, that nothing is left running in that
# namespace once the script has ended.
#   run-suite-failures.sh BUILD-DIR BUNDLE-TOOL KALTRO FAILING-HELPER UPDATER LOGIN-HELPER   (as root)
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
suite="$here/run-suite.sh"
build=$1 bundleTool=$2 kaltro=$3 failingHelper=$4 updater=$5 loginHelper=$6
scratch=$(mktemp -d /tmp/ostrel-run-suite-failures.XXXXXX)
chmod 0755 "$scratch"
trap 'rm -rf "$scratch"' EXIT
failed=0

check() { # WHAT COMMAND...
    local what=$1
    shift
    if "$@"; then echo "ok:   $what"; else echo "FAIL: $what"; failed=$((failed + 1)); fi
}

# Waits up to SECONDS for the command to succeed.
within() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}

differentNamespace() { [ ! "/proc/$1/ns/mnt" -ef /proc/$$/ns/mnt ]; }
outputShows() { grep -qF -- "$2" "$1"; }
# inState PID LETTER: whether the process is in that state (T stopped, Z ended but not reaped).
inState() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" && stat=${stat##*) } && [ "${stat%% *}" = "$2" ]
}
showsOrEnded() { outputShows "$1" "$2" || [ ! -e "/proc/$3" ] || inState "$3" Z; }

# runCase NAME STATUS TEXT BUILD PROFILE [WHEN ACTION...]
# Runs the script in a mount namespace of its own, the namespace held open meanwhile so that what
# the script leaves in it can be found. With WHEN, once the script's output shows that text, ACTION
# runs with the script's process id added. SIGINT reaches the script as from a terminal (a
# background job would ignore it).
runCase() {
    local name=$1 expected=$2 text=$3 caseBuild=$4 profile=$5 stopWhen=${6:-}
    local action=("${@:7}")
    local out="$scratch/$name.out" gate="$scratch/$name.gate" status ns entry left="" before=$failed
    mkfifo "$gate"
    unshare --mount --propagation private bash -c \
        'read -r _ <"$1"; shift; exec env --default-signal=INT OSTREL_RUN_SANDBOXED=1 "$@"' \
        _ "$gate" bash "$suite" "$caseBuild" "$profile" >"$out" 2>&1 </dev/null &
    local pid=$!
    if ! within 30 differentNamespace "$pid"; then
        check "$name: the script entered its namespace" false
        kill -KILL "$pid" 2>/dev/null
        return
    fi
    exec {ns}<"/proc/$pid/ns/mnt"
    echo go >"$gate"
    if [ -n "$stopWhen" ]; then
        within 300 showsOrEnded "$out" "$stopWhen" "$pid"
        check "$name: the output shows \"$stopWhen\"" outputShows "$out" "$stopWhen"
        "${action[@]}" "$pid"
    fi
    wait "$pid"
    status=$?
    for entry in /proc/[0-9]*; do
        [ "$entry/ns/mnt" -ef "/dev/fd/$ns" ] && left+="$(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null)"$'\n'
    done
    exec {ns}<&-
    check "$name: exit status $status (expected $expected)" [ "$status" = "$expected" ]
    check "$name: the output shows \"$text\"" outputShows "$out" "$text"
    check "$name: nothing left running${left:+: $left}" [ -z "$left" ]
    [ "$failed" = "$before" ] || { echo "--- the output of $name ---"; tail -n 40 "$out"; }
}

# refuse NAME TEXT COMMAND...: refused before anything starts, with exit status 66 and TEXT.
refuse() {
    local name=$1 text=$2 out="$scratch/$1.out" status
    shift 2
    "$@" >"$out" 2>&1 </dev/null
    status=$?
    check "$name: exit status $status (expected 66)" [ "$status" = 66 ]
    check "$name: the output shows \"$text\"" outputShows "$out" "$text"
}

# A profile that cannot be read: refused with the names of the shipped ones.
unreadable() {
    refuse "$@"
    for expected in "mac14-5 " "macbookpro18-2-macos12"; do
        check "$1: the output shows \"$expected\"" outputShows "$scratch/$1.out" "$expected"
    done
}
missing="no-such-profile-${scratch##*.}"
unreadable missing "cannot read the profile \"$missing\"" bash "$suite" "$build" "$missing"
mkdir "$scratch/folder.json"
unreadable folder "cannot read the profile \"$scratch/folder.json\"" bash "$suite" "$build" "$scratch/folder.json"
# Unreadable to the user who starts it (root reads any file): a copy of the script and the shipped
# profiles that an ordinary user can reach.
mkdir -p "$scratch/tree/Tests/System" "$scratch/tree/Simulator"
cp "$suite" "$scratch/tree/Tests/System/"
cp -r "$here/../../Simulator/Profiles" "$scratch/tree/Simulator/"
chmod -R a+rX "$scratch/tree"
cp "$here/../../Simulator/Profiles/mac14-5.json" "$scratch/unreadable.json"
chmod 0000 "$scratch/unreadable.json"
unreadable unreadable "cannot read the profile \"$scratch/unreadable.json\"" \
    setpriv --reuid=65534 --regid=65534 --clear-groups \
    bash -c 'cd / && exec bash "$@"' _ "$scratch/tree/Tests/System/run-suite.sh" --check-profile "$scratch/unreadable.json"

# A profile that is not JSON, refused with where its first error lies (a column counts characters).
# Text, then the place.
notJson=(
    '{"name": "x",}' 'line 1, column 14'
    $'{\n  "fans": [] // none\n}' 'line 2, column 14'
    $'{\n  "é": tru\n}' 'line 2, column 8'
    '{"name": "x' 'line 1, column 12'
    '{"name" "x"}' 'line 1, column 9'
    '{"name": "a\qb"}' 'line 1, column 12'
    $'{"name": "a\tb"}' 'line 1, column 12'
    $'{"name": "\xc3("}' 'line 1, column 11'
    '{"fans": [01]}' 'line 1, column 12'
    '{"name": "\udc00"}' 'line 1, column 11'
    '{} {}' 'line 1, column 4'
    $'{"fans": [\n' 'line 1, column 11'
    '' 'line 1, column 1'
)
for ((i = 0; i < ${#notJson[@]}; i += 2)); do
    printf '%s' "${notJson[i]}" >"$scratch/bad-$i.json"
    refuse "not-json-$i" "the profile \"$scratch/bad-$i.json\" is not valid JSON: ${notJson[i + 1]}:" \
        bash "$suite" "$build" "$scratch/bad-$i.json"
done
# As a user types it, through the run command: a file named from the folder it started in.
cp "$scratch/bad-0.json" "$scratch/bad.json"
refuse run-command "the profile \"$scratch/bad.json\" is not valid JSON: line 1, column 14:" \
    bash -c 'cd "$1" && exec bash "$2" ./bad.json' _ "$scratch" "$here/../../scripts/run"
# The shipped profiles and every form the syntax allows pass.
printf '\xef\xbb\xbf{"a": [true, false, null, -0.5e+3, 0, 10E-2, {}, [], "\\u00e9\\ud83d\\ude00\\/\\"\\\\ é\x7f"],\r\n "b":{}}\n' \
    >"$scratch/every-form.json"
for profile in "$here"/../../Simulator/Profiles/*.json "$scratch/every-form.json"; do
    check "${profile##*/} passes the check" bash "$suite" --check-profile "$profile"
done

# A simulated Mac that ends at start.
printf '{"name": "broken"}\n' >"$scratch/broken.json"
runCase broken-profile 1 "failed while starting the simulated Mac" "$build" "$scratch/broken.json"
check "broken-profile: the simulated Mac's log is shown" outputShows "$scratch/broken-profile.out" "ostrel-machine:"

# A daemon that never answers: a bundle whose daemon ends at once, signed with the build's key.
fake="$scratch/build"
mkdir -p "$fake/Bundle"
for folder in Simulator Platform Tests; do ln -s "$build/$folder" "$fake/$folder"; done
ln -s "$build/Bundle/trust" "$fake/Bundle/trust"
# The signing tool takes a key only as a plain file closed to others, never through a link.
cp -a "$build/Bundle/keys" "$fake/Bundle/keys"
check "the bundle with a failing daemon is assembled" "$bundleTool" assemble "$fake/Bundle/Ostrel.app" \
    "$build/Bundle/keys" 2.2 206 "$kaltro" "$failingHelper" "$updater" "$loginHelper"
runCase silent-daemon 1 "failed while waiting for the daemon (com.morvatek.ostrel.fanhelper) to answer" "$fake" mac14-5
check "silent-daemon: the daemon's log is shown" outputShows "$scratch/silent-daemon.out" "holds a placeholder"

# Kaltro on an X server of its own (with no tray) as an ordinary user: the notice that no tray
# answers is shown while the run lasts; Ctrl+C ends the run, Kaltro the normal way. A crash while the
# run lasts, and a Kaltro that does not end when stopped, fail the run with its log.
mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -ac -noreset 3>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb"; rm -rf "$scratch"' EXIT
read -r -t 30 display <"$scratch/display"
notice="OSTREL_STATUS_ITEM=tray, but no tray answers on this desktop"
# kaltroIn SCRIPT-PID: Kaltro's process id in the script's namespace.
kaltroIn() {
    local entry
    for entry in /proc/[0-9]*; do
        [ "$entry/ns/mnt" -ef "/proc/$1/ns/mnt" ] &&
            [ "$(tr '\0' ' ' <"$entry/cmdline" 2>/dev/null)" = "/Applications/Ostrel.app/Contents/MacOS/Kaltro " ] &&
            echo "${entry#/proc/}" && return 0
    done
    return 1
}
crashKaltro() { kill -SEGV "$(kaltroIn "$1")"; }
# Kaltro stopped (SIGSTOP), then the run asked to end.
hangKaltroAndQuit() {
    local pid
    pid=$(kaltroIn "$1") && kill -STOP "$pid" && within 30 inState "$pid" T
    kill -TERM "$1"
}
kaltroRun() { DISPLAY=":$display" SUDO_UID=65534 OSTREL_STATUS_ITEM=tray runCase "$@"; }
kaltroRun kaltro-interrupted 130 "Kaltro runs on :$display as nobody" "$build" mac14-5 "$notice" kill -INT
kaltroRun kaltro-crashes 1 "failed while running: Kaltro ended by SIGSEGV" "$build" mac14-5 "$notice" crashKaltro
kaltroRun kaltro-hangs-at-quit 1 "Kaltro did not end within 10 s of SIGTERM and was killed" "$build" mac14-5 \
    "$notice" hangKaltroAndQuit
# The script tells how Kaltro ended; bash's own job line ("Segmentation fault", "Killed") stays out.
noJobLine() { ! grep -qE ' [0-9]+ (Segmentation fault|Killed) ' "$1"; }
for name in kaltro-crashes kaltro-hangs-at-quit; do
    check "$name: Kaltro's log is shown" outputShows "$scratch/$name.out" "--- the last lines of /tmp/kaltro.log ---"
    check "$name: no job line of bash" noJobLine "$scratch/$name.out"
done

# The older line through the run command: its blessed helper serves both fans until SIGTERM.
runCase macos12 143 "Serving: com.morvatek.ostrel.fanhelper.legacy" "$build" macbookpro18-2-macos12 "fan 1:" kill -TERM

[ "$failed" = 0 ]
