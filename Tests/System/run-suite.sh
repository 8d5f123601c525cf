#!/usr/bin/env bash
# Starts the simulated Mac, the launchd stand-in and the fan daemon as its job (registered from the
# installed bundle: approved on macOS 13 and later, the older line's helper blessed on macOS 11 and 12)
# as root in a private mount namespace (fresh tmpfs over /var/run, /Library, /Applications, /tmp and
# /etc/ostrel) and shows the daemon's status once a second until interrupted. Keys: 0-9 set the
# machine's load (0 to 90 %), f applies a fixed 50 %, r a rules policy, s hands the fans back to
# macOS, h holds 97 °C on the CPU, c releases it, q quits.
# Started through sudo from a desktop session (DISPLAY set), it also runs Kaltro as the invoking user on
# that display, with the user's X socket, runtime folder and session bus kept reachable inside, and
# shows the last lines Kaltro writes above the status.
# Whatever ends the run (q: 0, Ctrl+C: 130, a failed step: 1), every program it started is stopped, the
# daemon first handing the fans back; a failed step is named with the last lines of its program's log,
# and so is a Kaltro that ends other than with exit status 0 (a failure too).
#   Tests/System/run-suite.sh [BUILD-DIR] [PROFILE]      (default build/dev and mac14-5)
#   Tests/System/run-suite.sh --check-profile PROFILE   only whether the profile can be read and is JSON
# A profile is the name of one in Simulator/Profiles, or a file (a path with a slash).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
profiles="$root/Simulator/Profiles"

# The first error in a JSON text, as "line L, column C: what" (a column counts characters), and a
# failure; nothing when the text is valid. The syntax is the strict one the simulated Mac's parser
# reads. Plain awk, as every Debian has it: this runs before setup has installed anything.
jsonError() {
    LC_ALL=C awk '
    function fail(at, what,   before) {
        before = substr(line, 1, at - 1)
        gsub(/[\200-\277]/, "", before)
        printf "line %d, column %d: %s\n", NR ? NR : 1, length(before) + 1, what
        failed = 1
        exit 1
    }
    function valueDone() { want = depth ? "," : "end" }
    # Past the string that starts at AT.
    function string(at,   j, c, e) {
        j = at + 1
        while (1) {
            match(substr(line, j), /^([^"\\\001-\037\200-\377]|[\302-\337][\200-\277]|\340[\240-\277][\200-\277]|[\341-\354\356\357][\200-\277][\200-\277]|\355[\200-\237][\200-\277]|\360[\220-\277][\200-\277][\200-\277]|[\361-\363][\200-\277][\200-\277][\200-\277]|\364[\200-\217][\200-\277][\200-\277])*/)
            j += RLENGTH
            c = substr(line, j, 1)
            if (c == "\"") return j + 1
            if (j > n) fail(j, "a string not closed on its line")
            if (c ~ /[\001-\037]/) fail(j, "a control character in a string")
            if (c != "\\") fail(j, "a byte that is not UTF-8 in a string")
            e = substr(line, j + 1, 1)
            if (e ~ /["\\\/bfnrt]/) { j += 2; continue }
            if (e != "u" || substr(line, j + 2, 4) !~ /^[0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f][0-9A-Fa-f]$/)
                fail(j, "an invalid escape")
            # A surrogate only as the first half of a pair.
            if (substr(line, j + 2, 2) ~ /^[Dd][C-Fc-f]/) fail(j, "a lone low surrogate")
            if (substr(line, j + 2, 2) ~ /^[Dd][89ABab]/) {
                if (substr(line, j + 6, 6) !~ /^\\u[Dd][C-Fc-f][0-9A-Fa-f][0-9A-Fa-f]$/)
                    fail(j, "a high surrogate without its low half")
                j += 6
            }
            j += 6
        }
    }
    BEGIN { want = "value" }
    {
        line = $0; n = length(line); i = 1
        if (NR == 1 && substr(line, 1, 3) == "\357\273\277") i = 4
        while (i <= n) {
            c = substr(line, i, 1)
            if (c == " " || c == "\t" || c == "\r") { i++; continue }
            if (want == "end") fail(i, "text after the end of the document")
            if (want == ":") {
                if (c != ":") fail(i, "expected \":\" after a key")
                want = "value"; i++; continue
            }
            if (c == closer[depth] && want != "key" && want != "value") { depth--; i++; valueDone(); continue }
            if (want == ",") {
                if (c != ",") fail(i, "expected \",\" or \"" closer[depth] "\"")
                want = closer[depth] == "}" ? "key" : "value"; i++; continue
            }
            if (want ~ /^key/) {
                if (c != "\"") fail(i, "expected a key in quotes")
                i = string(i); want = ":"; continue
            }
            if (c == "{") { closer[++depth] = "}"; want = "key or }"; i++; continue }
            if (c == "[") { closer[++depth] = "]"; want = "value or ]"; i++; continue }
            if (c == "\"") i = string(i)
            else if (c ~ /[-0-9]/) {
                if (!match(substr(line, i), /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/)) fail(i, "an invalid number")
                i += RLENGTH
            } else if (substr(line, i, 4) == "true" || substr(line, i, 4) == "null") i += 4
            else if (substr(line, i, 5) == "false") i += 5
            else fail(i, "expected a value")
            valueDone()
        }
    }
    END {
        if (failed) exit 1
        if (want != "end") fail(n + 1, "the document ends early")
    }' <"$1"
}

# Refuses a profile that does not exist, cannot be read or is not JSON, before anything starts.
checkProfile() {
    local file=$1 error
    case "$file" in */*) ;; *) file="$profiles/$file.json" ;; esac
    local named="\"$1\""
    [ "$file" = "$1" ] || named+=" ($file)"
    if [ ! -f "$file" ] || [ ! -r "$file" ] || ! head -c 1 "$file" >/dev/null 2>&1; then
        local shipped=("$profiles"/*.json)
        shipped=("${shipped[@]##*/}")
        echo "run-suite.sh: cannot read the profile $named" >&2
        echo "the shipped profiles: ${shipped[*]%.json}" >&2
        exit 66
    fi
    if ! error=$(jsonError "$file"); then
        echo "run-suite.sh: the profile $named is not valid JSON: $error" >&2
        exit 66
    fi
}

if [ "${1:-}" = --check-profile ]; then
    checkProfile "${2:-mac14-5}"
    exit 0
fi

profile=${2:-mac14-5}
# A file is named by its absolute path: the folder this started in may be masked below.
case "$profile" in /*) ;; */*) profile="$PWD/${profile#./}" ;; esac
checkProfile "$profile"
build=$(cd "${1:-$root/build/dev}" && pwd)

if [ "$(id -u)" != 0 ]; then
    echo "run-suite.sh: the daemon runs as root; start it with sudo" >&2
    exit 1
fi

if [ "${OSTREL_RUN_SANDBOXED:-}" != 1 ]; then
    cmake --build "$build" --target ostrel-machine ostrel-machine-ctl OstrelFanHelper OstrelFanHelperTestClient \
        CodeSignTool OstrelBundle LaunchdBroker LaunchctlTool >/dev/null
    exec unshare --mount --propagation private env OSTREL_RUN_SANDBOXED=1 "$0" "$build" "$profile"
fi

# The masks and the clean-up (which stops every process in this mount namespace) belong only in a
# namespace made for this run.
if [ /proc/$$/ns/mnt -ef "/proc/$PPID/ns/mnt" ]; then
    echo "run-suite.sh: OSTREL_RUN_SANDBOXED is set, but this runs in its caller's mount namespace" >&2
    exit 1
fi

label=com.morvatek.ostrel.fanhelper
legacyLabel=$label.legacy
ctl="$build/Simulator/ostrel-machine-ctl"
launchctl="$build/Platform/Launchd/launchctl"
client=/tmp/ostrel-client
jobLogs=/tmp/jobs

# What runs now, for the clean-up. Every program is started in a session of its own, so that Ctrl+C
# reaches only this script, which stops them in order: the machine must outlive the daemon's hand-back.
step="preparing the namespace"
stepLog=""
machine="" launchd="" kaltro="" watcher=""
ended=""
park=/dev/shm/ostrel-suite-$$
# Signal names by number, for telling how Kaltro ended (the exit trap runs no command substitution).
mapfile -t -O 1 signalNames < <(kill -l {1..31})

# Whether a process still runs (a zombie does not).
alive() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

# Signals the processes and waits for them up to SECONDS; those left are killed. The last one's exit
# status as wait gives it is left in `lastStatus`, "killed" when it had to be killed.
finish() {
    local seconds=$1 pid i waiting killed
    shift
    [ $# -gt 0 ] || return 0
    kill -TERM "$@" 2>/dev/null || true
    for ((i = 0; i < seconds * 10; i++)); do
        waiting=0
        for pid in "$@"; do alive "$pid" && waiting=1; done
        [ "$waiting" = 1 ] || break
        sleep 0.1
    done
    for pid in "$@"; do
        killed=""
        alive "$pid" && kill -KILL "$pid" 2>/dev/null && killed=1
        lastStatus=0
        wait "$pid" 2>/dev/null || lastStatus=$?
        [ -z "$killed" ] || lastStatus=killed
    done
}

# How Kaltro ended, in `kaltroEnd`, from its status as wait gives it; fails when that was not the
# normal way, exit status 0.
kaltroEnded() {
    case "$1" in
        0) return 0 ;;
        killed) kaltroEnd="did not end within 10 s of SIGTERM and was killed" ;;
        129 | 1[3-5][0-9]) kaltroEnd="ended by SIG${signalNames[$1 - 128]:-$(($1 - 128))}" ;;
        *) kaltroEnd="ended with exit status $1" ;;
    esac
    return 1
}

# The last lines of a log, for a program that failed.
showLog() {
    [ -s "$1" ] || return 0
    echo "--- the last lines of $1 ---"
    tail -n 20 "$1"
    echo "---"
}

# Every process still in this mount namespace but this script and the one given, in `left`: only what
# the script started lives here, whatever became of its parents. (No command substitution: bash 5.2
# can crash running one in the exit trap after an interrupt.)
leftOver() {
    local entry pid
    left=()
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" = $$ ] || [ "$pid" = "${1:-}" ] && continue
        [ "$entry/ns/mnt" -ef /proc/$$/ns/mnt ] && alive "$pid" && left+=("$pid")
    done
    true
}

stop() {
    local status=$? control parked
    set +e
    trap '' INT TERM HUP
    if [ "$status" != 0 ] && [ -z "$ended" ]; then
        {
            echo
            echo "run-suite.sh: failed while $step (exit status $status); stopping what was started"
            [ -z "$stepLog" ] || showLog "$stepLog"
        } >&2
    fi
    # Kaltro first: it hands the fans back while the daemon still runs. Stopped, it ends the normal
    # way; any other end fails the run, whatever ended it.
    if [ -n "$kaltro" ]; then
        finish 10 "$kaltro"
        if ! kaltroEnded "$lastStatus"; then
            {
                echo "run-suite.sh: Kaltro $kaltroEnd when stopped with SIGTERM; it should end with exit status 0"
                showLog /tmp/kaltro.log
            } >&2
            status=1
        fi
    fi
    [ -z "$watcher" ] || finish 5 "$watcher"
    # runsvdir ends on SIGTERM and leaves its services running: the broker and the daemon's job are
    # stopped through their supervisors (the daemon hands the fans back on SIGTERM); the broker first,
    # so that it starts no job again.
    [ -z "$launchd" ] || finish 5 "$launchd"
    for control in /etc/ostrel/launchd/service/* /etc/ostrel/launchd/jobs/*; do
        [ -d "$control/supervise" ] && sv -w 15 force-shutdown "$control" >/dev/null 2>&1 || true
    done
    # Anything left but the machine (a logger, a job's process that outlived its supervisor), then it.
    leftOver "$machine"
    finish 10 ${left[@]+"${left[@]}"}
    [ -z "$machine" ] || finish 10 "$machine"
    leftOver
    finish 5 ${left[@]+"${left[@]}"}
    # A folder parked when a mount failed half-way lies in the shared /dev/shm.
    for parked in "$park"-*; do
        [ -e "$parked" ] || continue
        umount -l "$parked" 2>/dev/null
        rm -d "$parked" 2>/dev/null || rm -f "$parked"
    done
    exit "$status"
}
trap stop EXIT
# A run ended by a signal ends with the shells' status for it.
trap 'ended=1; exit 130' INT
trap 'ended=1; exit 143' TERM
trap 'ended=1; exit 129' HUP
# bash prints a job line of its own for a program it started that a signal ends, unless the script
# traps that signal; this script tells how Kaltro ended itself. (A trap does not pass to the programs.)
trap : ABRT BUS FPE ILL SEGV SYS TRAP

fail() {
    echo "run-suite.sh: $1" >&2
    exit 1
}

# Waits up to SECONDS for the command to succeed while the program PID runs; fails otherwise.
waitFor() {
    local seconds=$1 pid=$2 what=$3
    shift 3
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        [ -z "$pid" ] || alive "$pid" || fail "$what ended before it answered"
        [ "$SECONDS" -lt "$deadline" ] || fail "$what did not answer within $seconds s"
        sleep 0.2
    done
}

# The user for Kaltro: the one who called sudo, on their display.
user=${SUDO_UID:-}
[ "$user" = 0 ] && user=""
userTrees=()
if [ -n "$user" ] && [ -n "${DISPLAY:-}" ]; then
    for tree in /tmp/.X11-unix "${XAUTHORITY:-}" "${XDG_RUNTIME_DIR:-}"; do
        [ -n "$tree" ] && [ -e "$tree" ] && userTrees+=("$(realpath "$tree")")
    done
fi

# A profile file may lie below a masked folder: its text goes along.
profileArgument=$profile
case "$profile" in */*) profileText=$(cat "$profile") ;; esac

# The sources and the build may lie below a masked folder (a clone in /tmp): park them on a bind
# mount meanwhile and bind them back at their own paths; so are the user's display and session.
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
if [ -n "${profileText+set}" ]; then
    mkdir -p /etc/ostrel/profile
    profileArgument="/etc/ostrel/profile/$(basename "$profile")"
    printf '%s\n' "$profileText" >"$profileArgument"
fi

# The jobs' output goes to the system log through logger; here it goes to a file per job as well, so
# that a job that fails can be shown.
mkdir -p "$jobLogs" /etc/ostrel/run
if [ -x /usr/bin/logger ]; then
    cp /usr/bin/logger /etc/ostrel/run/logger.real
    cat >/etc/ostrel/run/logger <<EOF
#!/bin/sh
# logger -t TAG: each line to $jobLogs/TAG.log and on to the system log when there is one.
tag=job
[ "\$1" = -t ] && tag=\$2
if [ -S /dev/log ]; then
    tee -a "$jobLogs/\$tag.log" | /etc/ostrel/run/logger.real "\$@"
else
    exec cat >>"$jobLogs/\$tag.log"
fi
EOF
    chmod 0755 /etc/ostrel/run/logger
    mount --bind /etc/ostrel/run/logger /usr/bin/logger
fi

step="signing the client"
# The build's maker key signs the bundle; it is trusted inside the namespace, and the client speaks for
# the application, so it carries the application's signature.
mkdir -p /etc/ostrel/trust
cp "$build/Bundle/trust/"*.pem /etc/ostrel/trust/
chmod 0644 /etc/ostrel/trust/*.pem
key="$build/Bundle/keys/maker.key"
cp "$build/Tests/System/OstrelFanHelperTestClient" "$client"
"$build/Platform/CodeSigning/codesign" --sign "$key" \
    --identifier com.morvatek.kaltro.development --team 9XW4KTQ2ZN "$client"

step="starting the simulated Mac"
stepLog=/tmp/machine.log
setsid "$build/Simulator/ostrel-machine" --profile "$profileArgument" 2>"$stepLog" </dev/null &
machine=$!
waitFor 30 "$machine" "the simulated Mac" "$ctl" state

# The bundle as installed; the application registers its daemon from it.
step="installing the bundle"
stepLog=""
cp -a "$build/Bundle/Ostrel.app" /Applications/Ostrel.app

# The launchd stand-in: runsvdir supervises the broker, the broker the daemon's job.
step="starting the launchd stand-in"
stepLog=/tmp/launchd.log
mkdir -p /etc/ostrel/launchd/service/ostrel-launchd /etc/ostrel/launchd/jobs
printf '#!/bin/sh\nexec 2>&1\nexec %s\n' "$build/Platform/Launchd/ostrel-launchd" \
    >/etc/ostrel/launchd/service/ostrel-launchd/run
chmod 0755 /etc/ostrel/launchd/service/ostrel-launchd/run
setsid runsvdir /etc/ostrel/launchd/service >"$stepLog" 2>&1 </dev/null &
launchd=$!
# The broker answers once launchctl hears of it: "no such job" (2) in place of "not running" (1).
brokerAnswers() {
    local status=0
    "$launchctl" print system/com.morvatek.ostrel.launchd >/dev/null 2>&1 || status=$?
    [ "$status" != 1 ]
}
waitFor 60 "$launchd" "the launchd stand-in" brokerAnswers

# On macOS 13 and later the registration waits for the user's approval (given here as System Settings
# would); on macOS 11 and 12 the older line's helper is blessed and runs at once.
step="registering the daemon"
stepLog=/tmp/register.log
/Applications/Ostrel.app/Contents/MacOS/Kaltro --register-fan-helper >"$stepLog" 2>&1
clientArguments=()
if "$launchctl" print "system/$legacyLabel" >/dev/null 2>&1; then
    serving=$legacyLabel
    clientArguments=(--legacy)
else
    serving=$label
    if ! "$launchctl" print "system/$label" >/dev/null 2>&1; then
        step="approving the daemon"
        stepLog=/tmp/launchd.log
        "$launchctl" approve "system/$label"
    fi
fi

step="waiting for the daemon ($serving) to answer"
stepLog="$jobLogs/$serving.log"
waitFor 60 "" "the daemon" "$client" ${clientArguments[@]+"${clientArguments[@]}"} status

step="starting Kaltro"
stepLog=/tmp/kaltro.log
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
        setsid setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups \
        /Applications/Ostrel.app/Contents/MacOS/Kaltro >"$stepLog" 2>&1 </dev/null &
    kaltro=$!
fi

# One client connection for the status view, kept while it runs.
step="starting the status view"
stepLog=""
setsid "$client" ${clientArguments[@]+"${clientArguments[@]}"} watch /tmp/status.json >/dev/null 2>&1 </dev/null &
watcher=$!

apply() {
    printf '%s' "$1" >/tmp/policy.json
    "$client" ${clientArguments[@]+"${clientArguments[@]}"} apply /tmp/policy.json >/dev/null || true
}
fixed='{"engine":3,"policy":{"mode":"fixed","percent":50,"rules":[],"rampSeconds":3}}'
rules='{"engine":3,"policy":{"mode":"rules","percent":0,"rampSeconds":3,"rules":[
 {"id":"8D1B5C2E-0F4A-4E7B-9C3D-2A6F1E8B7C40","fan":"all","percentage":40,"source":"highestCPU","aboveCelsius":55,"inclusive":false},
 {"id":"8D1B5C2E-0F4A-4E7B-9C3D-2A6F1E8B7C41","fan":"all","percentage":80,"source":"highestCPUGPU","aboveCelsius":75,"inclusive":false}]}}'

# The daemon's status document as lines.
format='
def pad($width): tostring | (" " * ($width - length)) + .;
def rpm: (. // 0) | round | pad(7);
def tenths: (. // 0) * 10 | round | "\(. / 10 | floor).\(. % 10)";
if . == {} then "the daemon does not answer yet" else
  (.thermalObservation // {}) as $o
  | "message:   \(.message)",
    "policy:    \(.policy.mode)  reason: \(.reason)  controlling: \(.controlling)  safetyBoost: \(.safetyBoost)  error: \(.commandError // "-")",
    "hottest:   \($o.hottestKey // "-") \($o.hottestCelsius | tenths) °C",
    (.fans[]? | "fan \(.id):     \(.actual | rpm) rpm  target \(.target | rpm)  mode \(.mode)  (\(.minimum | round)…\(.maximum | round))")
end'

show() {
    local text said=""
    text=$(jq -r "$format" /tmp/status.json 2>/dev/null) || text=$(cat /tmp/status.json 2>/dev/null) ||
        text="the daemon does not answer yet"
    # What Kaltro writes (a notice, a warning) stays in view while the screen is redrawn: its last lines.
    [ ! -s /tmp/kaltro.log ] || said=$'\n'$(tail -n 5 /tmp/kaltro.log)
    # Drawn in one go, so the screen never stands empty.
    printf '\033[H\033[J%s\n%s\n%s\n%s\n%s\n' \
        "Ostrel fan daemon on the simulated $profile   (0-9 load, f fixed 50 %, r rules, s system, h/c hot CPU, q quit)" \
        "Serving: $serving" "Other terminals: nsenter -t $$ -m $ctl load 0.8" "$note${said:+ Its last lines:}${said//$'\n'/$'\n  '}" "$text"
}

step="running"
while true; do
    alive "$machine" || { step="running: the simulated Mac ended"; stepLog=/tmp/machine.log; exit 1; }
    "$launchctl" print "system/$serving" >/dev/null 2>&1 ||
        { step="running: the daemon's job is gone"; stepLog="$jobLogs/$serving.log"; exit 1; }
    # Kaltro may be quit from its menu; any other end fails the run.
    if [ -n "$kaltro" ] && ! alive "$kaltro"; then
        kaltroStatus=0
        wait "$kaltro" || kaltroStatus=$?
        kaltro=""
        kaltroEnded "$kaltroStatus" || { step="running: Kaltro $kaltroEnd"; stepLog=/tmp/kaltro.log; exit 1; }
        note="Kaltro has ended (exit status 0); its output is in /tmp/kaltro.log inside."
    fi
    show
    key=""
    if [ -t 0 ]; then read -rsn1 -t 1 key || true; else sleep 1; fi
    case "$key" in
        [0-9]) "$ctl" load "0.$key" >/dev/null ;;
        f) apply "$fixed" ;;
        r) apply "$rules" ;;
        s) "$client" ${clientArguments[@]+"${clientArguments[@]}"} release >/dev/null || true ;;
        h) "$ctl" temp node:cpu 97 >/dev/null ;;
        c) "$ctl" temp node:cpu release >/dev/null ;;
        q) ended=1; exit 0 ;;
    esac
done
