#!/usr/bin/env bash
# The run script's refusals and failed steps, and a run on the older line stopped by a signal: each
# case expects the script's exit status and a line of its output, and, for a case that got as far as
# its namespace, that nothing is left running in that namespace once the script has ended.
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

# runCase NAME STATUS TEXT BUILD PROFILE [STOP-WHEN]
# Runs the script in a mount namespace of its own, the namespace held open meanwhile so that what
# the script leaves in it can be found. With STOP-WHEN the script is sent SIGTERM once its output
# shows that text.
runCase() {
    local name=$1 expected=$2 text=$3 caseBuild=$4 profile=$5 stopWhen=${6:-}
    local out="$scratch/$name.out" gate="$scratch/$name.gate" status ns entry left="" before=$failed
    mkfifo "$gate"
    unshare --mount --propagation private bash -c 'read -r _ <"$1"; shift; exec env OSTREL_RUN_SANDBOXED=1 "$@"' \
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
        check "$name: the output shows \"$stopWhen\"" within 300 outputShows "$out" "$stopWhen"
        kill -TERM "$pid" 2>/dev/null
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

# refuse NAME TEXT COMMAND...: a profile refused before anything starts.
refuse() {
    local name=$1 text=$2 out="$scratch/$1.out" status
    shift 2
    "$@" >"$out" 2>&1 </dev/null
    status=$?
    check "$name: exit status $status (expected 66)" [ "$status" = 66 ]
    for expected in "$text" "mac14-5 " "macbookpro18-2-macos12"; do
        check "$name: the output shows \"$expected\"" outputShows "$out" "$expected"
    done
}

missing="no-such-profile-${scratch##*.}"
refuse missing "cannot read the profile \"$missing\"" bash "$suite" "$build" "$missing"
mkdir "$scratch/folder.json"
refuse folder "cannot read the profile \"$scratch/folder.json\"" bash "$suite" "$build" "$scratch/folder.json"
# Unreadable to the user who starts it (root reads any file): a copy of the script and the shipped
# profiles that an ordinary user can reach.
mkdir -p "$scratch/tree/Tests/System" "$scratch/tree/Simulator"
cp "$suite" "$scratch/tree/Tests/System/"
cp -r "$here/../../Simulator/Profiles" "$scratch/tree/Simulator/"
chmod -R a+rX "$scratch/tree"
cp "$here/../../Simulator/Profiles/mac14-5.json" "$scratch/unreadable.json"
chmod 0000 "$scratch/unreadable.json"
refuse unreadable "cannot read the profile \"$scratch/unreadable.json\"" \
    setpriv --reuid=65534 --regid=65534 --clear-groups \
    bash -c 'cd / && exec bash "$@"' _ "$scratch/tree/Tests/System/run-suite.sh" --check-profile "$scratch/unreadable.json"

# A simulated Mac that ends at start.
printf '{"name": "broken",\n' >"$scratch/broken.json"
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

# The older line through the run command: its blessed helper serves both fans until SIGTERM.
runCase macos12 0 "Serving: com.morvatek.ostrel.fanhelper.legacy" "$build" macbookpro18-2-macos12 "fan 1:"

[ "$failed" = 0 ]
