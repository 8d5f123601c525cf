#!/usr/bin/env bash
# Starts the simulated Mac, the launchd stand-in and the fan daemon as its job (registered from the
# installed bundle and approved) as root in a private mount namespace (fresh tmpfs over
# /var/run, /Library, /Applications, /tmp and /etc/ostrel) and shows the daemon's status once a second
# until interrupted. Keys: 0-9 set the machine's load (0 to 90 %), f applies a fixed 50 %, r a rules
# policy, s hands the fans back to macOS, h holds 97 °C on the CPU, c releases it, q quits.
# Started through sudo from a desktop session (DISPLAY set), it also runs Kaltro as the invoking user on
# that display, with the user's X socket, runtime folder and session bus kept reachable inside.
#   Tests/System/run-suite.sh [BUILD-DIR] [PROFILE]      (default build/dev and mac14-5)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build/dev}" && pwd)
profile=${2:-mac14-5}

if [ "$(id -u)" != 0 ]; then
    echo "run-suite.sh: the daemon runs as root; start it with sudo" >&2
    exit 1
fi

if [ "${OSTREL_RUN_SANDBOXED:-}" != 1 ]; then
    cmake --build "$build" --target ostrel-machine ostrel-machine-ctl OstrelFanHelper OstrelFanHelperTestClient \
        CodeSignTool OstrelBundle LaunchdBroker LaunchctlTool >/dev/null
    exec unshare --mount --propagation private env OSTREL_RUN_SANDBOXED=1 "$0" "$build" "$profile"
fi

# The user for Kaltro: the one who called sudo, on their display.
user=${SUDO_UID:-}
[ "$user" = 0 ] && user=""
userTrees=()
if [ -n "$user" ] && [ -n "${DISPLAY:-}" ]; then
    for tree in /tmp/.X11-unix "${XAUTHORITY:-}" "${XDG_RUNTIME_DIR:-}"; do
        [ -n "$tree" ] && [ -e "$tree" ] && userTrees+=("$(realpath "$tree")")
    done
fi

# The sources and the build may lie below a masked folder (a clone in /tmp): park them on a bind
# mount meanwhile and bind them back at their own paths; so are the user's display and session.
park=/dev/shm/ostrel-suite-$$
for folder in /var/run /Library /Applications /tmp /etc/ostrel; do
    mkdir -p "$folder"
    real=$(realpath "$folder")
    kept=()
    for tree in "$root" "$build" ${userTrees[@]+"${userTrees[@]}"}; do
        case "$tree/" in "$real"/*) kept+=("$tree") ;; esac
    done
    for i in "${!kept[@]}"; do
        if [ -d "${kept[$i]}" ]; then mkdir -p "$park-$i"; else touch "$park-$i"; fi
        mount --rbind "${kept[$i]}" "$park-$i"
    done
    mount -t tmpfs -o mode=0755 tmpfs "$folder"
    for i in "${!kept[@]}"; do
        if [ -d "$park-$i" ] && [ ! -f "${kept[$i]}" ]; then mkdir -p "${kept[$i]}"; else
            mkdir -p "$(dirname "${kept[$i]}")" && touch "${kept[$i]}"; fi
        mount --rbind "$park-$i" "${kept[$i]}"
        umount -l "$park-$i" && rm -d "$park-$i"
    done
done
chmod 1777 /tmp
# The build's maker key signs the bundle; it is trusted inside the namespace, and the client speaks for
# the application, so it carries the application's signature.
mkdir -p /etc/ostrel/trust
cp "$build/Bundle/trust/"*.pem /etc/ostrel/trust/
chmod 0644 /etc/ostrel/trust/*.pem
key="$build/Bundle/keys/maker.key"
client=/tmp/ostrel-client
cp "$build/Tests/System/OstrelFanHelperTestClient" "$client"
"$build/Platform/CodeSigning/codesign" --sign "$key" \
    --identifier com.morvatek.kaltro.development --team 9XW4KTQ2ZN "$client"
ctl="$build/Simulator/ostrel-machine-ctl"
launchctl="$build/Platform/Launchd/launchctl"

"$build/Simulator/ostrel-machine" --profile "$profile" 2>/tmp/machine.log &
machine=$!
for _ in $(seq 50); do [ -S /var/run/com.morvatek.ostrel.machine ] && break; sleep 0.1; done

# The bundle as installed; the application registers its daemon from it.
cp -a "$build/Bundle/Ostrel.app" /Applications/Ostrel.app

# The launchd stand-in: runsvdir supervises the broker, the broker the daemon's job.
mkdir -p /etc/ostrel/launchd/service/ostrel-launchd /etc/ostrel/launchd/jobs
printf '#!/bin/sh\nexec 2>&1\nexec %s\n' "$build/Platform/Launchd/ostrel-launchd" \
    >/etc/ostrel/launchd/service/ostrel-launchd/run
chmod 0755 /etc/ostrel/launchd/service/ostrel-launchd/run
runsvdir /etc/ostrel/launchd/service >/tmp/launchd.log 2>&1 &
launchd=$!
for _ in $(seq 100); do [ -S /var/run/com.morvatek.ostrel.xpc/com.morvatek.ostrel.launchd ] && break; sleep 0.1; done
/Applications/Ostrel.app/Contents/MacOS/Kaltro --register-fan-helper >/dev/null
"$launchctl" approve system/com.morvatek.ostrel.fanhelper

kaltro=""
if [ -z "${DISPLAY:-}" ]; then
    note="No display here: the status item needs a desktop session, so only the daemon's status is shown."
elif [ -z "$user" ]; then
    note="Kaltro runs as an ordinary user: start this through sudo from that user's desktop session."
else
    note="Kaltro runs on $DISPLAY as $(id -nu "$user"); its output is in /tmp/kaltro.log inside."
    env -i HOME="$(getent passwd "$user" | cut -d: -f6)" USER="$(id -nu "$user")" PATH=/usr/bin:/bin \
        DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} \
        ${XDG_RUNTIME_DIR:+XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR"} \
        ${DBUS_SESSION_BUS_ADDRESS:+DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS"} \
        ${OSTREL_STATUS_ITEM:+OSTREL_STATUS_ITEM="$OSTREL_STATUS_ITEM"} \
        setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
        /Applications/Ostrel.app/Contents/MacOS/Kaltro >/tmp/kaltro.log 2>&1 &
    kaltro=$!
fi

# One client connection for the status view, kept while it runs.
"$client" watch /tmp/status.json &
watcher=$!

stop() {
    # Kaltro first: it hands the fans back while the daemon still runs.
    [ -z "$kaltro" ] || { kill -TERM "$kaltro" 2>/dev/null && wait "$kaltro" 2>/dev/null || true; }
    kill -TERM "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null || true
    # runsvdir ends on SIGTERM and leaves its services running: the broker and the daemon's job are
    # stopped through their supervisors (the daemon hands the fans back on SIGTERM).
    kill -TERM "$launchd" 2>/dev/null && wait "$launchd" 2>/dev/null || true
    for control in /etc/ostrel/launchd/jobs/*/supervise/control /etc/ostrel/launchd/service/*/supervise/control; do
        [ -p "$control" ] && printf dx >"$control" || true
    done
    for _ in $(seq 50); do
        cat /etc/ostrel/launchd/jobs/*/supervise/pid 2>/dev/null | grep -q . || break
        sleep 0.1
    done
    kill -TERM "$machine" 2>/dev/null && wait "$machine" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 0' INT TERM

apply() {
    printf '%s' "$1" >/tmp/policy.json
    "$client" apply /tmp/policy.json >/dev/null || true
}
fixed='{"engine":3,"policy":{"mode":"fixed","percent":50,"rules":[],"rampSeconds":3}}'
rules='{"engine":3,"policy":{"mode":"rules","percent":0,"rampSeconds":3,"rules":[
 {"id":"8D1B5C2E-0F4A-4E7B-9C3D-2A6F1E8B7C40","fan":"all","percentage":40,"source":"highestCPU","aboveCelsius":55,"inclusive":false},
 {"id":"8D1B5C2E-0F4A-4E7B-9C3D-2A6F1E8B7C41","fan":"all","percentage":80,"source":"highestCPUGPU","aboveCelsius":75,"inclusive":false}]}}'

show() {
    local status text
    status=$(cat /tmp/status.json 2>/dev/null || echo '{}')
    text=$(python3 - "$status" <<'PY' 2>/dev/null || echo "$status"
import json, sys
s = json.loads(sys.argv[1] or "{}")
if not s:
    print("the daemon does not answer yet"); sys.exit()
o = s.get("thermalObservation", {})
print(f"message:   {s.get('message')}")
print(f"policy:    {s.get('policy', {}).get('mode')}  reason: {s.get('reason')}  controlling: {s.get('controlling')}"
      f"  safetyBoost: {s.get('safetyBoost')}  error: {s.get('commandError', '-')}")
print(f"hottest:   {o.get('hottestKey', '-')} {o.get('hottestCelsius', 0):.1f} °C")
for f in s.get("fans", []):
    print(f"fan {f['id']}:     {f['actual']:7.0f} rpm  target {f['target']:7.0f}  mode {f['mode']}  ({f['minimum']:.0f}…{f['maximum']:.0f})")
PY
)
    # Drawn in one go, so the screen never stands empty.
    printf '\033[H\033[J%s\n%s\n%s\n%s\n' \
        "Ostrel fan daemon on the simulated $profile   (0-9 load, f fixed 50 %, r rules, s system, h/c hot CPU, q quit)" \
        "Other terminals: nsenter -t $$ -m $ctl load 0.8" "$note" "$text"
}

while "$launchctl" print system/com.morvatek.ostrel.fanhelper >/dev/null 2>&1; do
    show
    key=""
    if [ -t 0 ]; then read -rsn1 -t 1 key || true; else sleep 1; fi
    case "$key" in
        [0-9]) "$ctl" load "0.$key" >/dev/null ;;
        f) apply "$fixed" ;;
        r) apply "$rules" ;;
        s) "$client" release >/dev/null || true ;;
        h) "$ctl" temp node:cpu 97 >/dev/null ;;
        c) "$ctl" temp node:cpu release >/dev/null ;;
        q) exit 0 ;;
    esac
done
echo "the daemon's job is gone; its output is in the system log"
