#!/usr/bin/env bash
# A private, headless PipeWire session on this machine: its own runtime, configuration and state
# folders under a fresh temporary folder, PipeWire, WirePlumber and pipewire-pulse (for PulseAudio
# clients) without systemd or D-Bus, and two
# null sinks that drive the graph in real time ("mullwick-sink-a", the default, and
# "mullwick-sink-b"). Nothing of the user's own session is touched.
#
#   scripts/pipewire-session.sh start        starts one; prints the environment to use (eval it)
#       --sinks-from-wireplumber             WirePlumber creates the sinks, as a desktop's sound
#                                            cards, so they go and come back with it
#   scripts/pipewire-session.sh stop [DIR]   stops exactly what start started and removes DIR
#   scripts/pipewire-session.sh restart [DIR]  stops its processes and starts them again, keeping
#                                            DIR and its state, as a user's restart of the server would
#   scripts/pipewire-session.sh restart-wireplumber [DIR]  the same for WirePlumber alone
#   scripts/pipewire-session.sh env [DIR]    prints the environment of a running one again
#
# DIR defaults to $MULLWICK_PW_SESSION, which the printed environment sets.
set -euo pipefail

session_env() {
    local dir=$1
    printf 'export MULLWICK_PW_SESSION=%q\n' "$dir"
    printf 'export XDG_RUNTIME_DIR=%q\n' "$dir/runtime"
    printf 'export PIPEWIRE_RUNTIME_DIR=%q\n' "$dir/runtime"
    printf 'export XDG_CONFIG_HOME=%q\n' "$dir/config"
    printf 'export XDG_STATE_HOME=%q\n' "$dir/state"
    printf 'export PIPEWIRE_REMOTE=pipewire-0\n'
    printf 'export PULSE_SERVER=%q\n' "unix:$dir/runtime/pulse/native"
    printf 'export PULSE_RUNTIME_PATH=%q\n' "$dir/runtime/pulse"
    printf 'unset DBUS_SESSION_BUS_ADDRESS\n'
}

# Two sinks with their own timers: no sound card is needed, and the graph runs in real time.
# PipeWire creates them from its configuration, so they outlive WirePlumber.
write_pipewire_sinks() {
    local dir=$1
    cat >"$dir/config/pipewire/pipewire.conf.d/50-mullwick-sinks.conf" <<'EOF'
context.objects = [
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "mullwick-sink-a"
            node.description = "Mullwick test sink A"
            media.class      = Audio/Sink
            audio.position   = [ FL FR ]
            audio.rate       = 48000
            node.driver      = true
            priority.session = 2000
            priority.driver  = 2000
        }
    }
    { factory = adapter
        args = {
            factory.name     = support.null-audio-sink
            node.name        = "mullwick-sink-b"
            node.description = "Mullwick test sink B"
            media.class      = Audio/Sink
            audio.position   = [ FL FR ]
            audio.rate       = 48000
            node.driver      = true
            priority.session = 1000
            priority.driver  = 1000
        }
    }
]
EOF
}

# The same two sinks, created by WirePlumber as it creates a sound card's: they go with it and
# come back, new, when it starts again, as a desktop's devices do. A sink that PipeWire created
# and that was running when WirePlumber went is never taken on by a new WirePlumber (0.4.13 waits
# for it to be set up, "pending linkables not activated"), so nothing plays after such a restart.
write_wireplumber_sinks() {
    local dir=$1
    cat >"$dir/config/wireplumber/scripts/mullwick-sinks.lua" <<'EOF'
local function sink(name, description, priority)
  local node = Node("adapter", {
    ["factory.name"] = "support.null-audio-sink",
    ["node.name"] = name,
    ["node.description"] = description,
    ["media.class"] = "Audio/Sink",
    ["audio.position"] = "FL,FR",
    ["audio.rate"] = 48000,
    ["node.driver"] = true,
    ["priority.session"] = priority,
    ["priority.driver"] = priority,
  })
  node:activate(Feature.Proxy.BOUND)
  return node
end

-- Held for the life of this WirePlumber: a node goes with its proxy.
mullwick_sinks = {
  sink("mullwick-sink-a", "Mullwick test sink A", 2000),
  sink("mullwick-sink-b", "Mullwick test sink B", 1000),
}
EOF
    cat >"$dir/config/wireplumber/main.lua.d/52-mullwick-sinks.lua" <<'EOF'
load_script("mullwick-sinks.lua")
EOF
}

# sinks_from: pipewire or wireplumber, who creates the two sinks.
write_config() {
    local dir=$1 sinks_from=$2
    mkdir -p "$dir/config/pipewire/pipewire.conf.d" "$dir/config/wireplumber/main.lua.d" \
        "$dir/config/wireplumber/bluetooth.lua.d" "$dir/config/wireplumber/scripts" "$dir/state"
    mkdir -m 0700 "$dir/runtime"
    if [ "$sinks_from" = wireplumber ]; then
        write_wireplumber_sinks "$dir"
    else
        write_pipewire_sinks "$dir"
    fi
    # Without D-Bus, WirePlumber must not look for sound cards, cameras, Bluetooth or the portal.
    cat >"$dir/config/wireplumber/main.lua.d/51-mullwick-headless.lua" <<'EOF'
alsa_monitor.enabled = false
v4l2_monitor.enabled = false
libcamera_monitor.enabled = false
default_access.properties["enable-flatpak-portal"] = false
-- A client the tests can start to meet a session that does not let it change anything.
table.insert(default_access.rules, {
  matches = { { { "application.process.binary", "=", "mullwick-restricted" } } },
  default_permissions = "rx",
})
EOF
    cat >"$dir/config/wireplumber/bluetooth.lua.d/51-mullwick-headless.lua" <<'EOF'
bluez_monitor.enabled = false
EOF
}

# Whether PID is still a daemon of the session in DIR. A daemon that ended frees its pid, which
# the system hands out again, soon where pids wrap within minutes: a pid is signalled only while
# its process runs in this session's runtime folder.
session_pid() {
    local dir=$1 pid=$2
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "PIPEWIRE_RUNTIME_DIR=$dir/runtime"
}

# Sends SIGNAL to PID if it is still the session's.
signal_session_pid() {
    local dir=$1 signal=$2 pid=$3
    if session_pid "$dir" "$pid"; then kill "-$signal" "$pid" 2>/dev/null || true; fi
}

# Waits until PID, sent TERM already, has gone (5 s at most, then KILL). A daemon that has ended
# is waited for until it is reaped too: until then, the server may not yet have dropped its
# connection, and what the daemon published there would pass for its successor's. Waiting on a
# pid that is someone else's by then costs time, nothing else.
await_session_pid() {
    local dir=$1 pid=$2
    for _ in $(seq 250); do session_pid "$dir" "$pid" || break; sleep 0.02; done
    signal_session_pid "$dir" KILL "$pid"
    for _ in $(seq 250); do kill -0 "$pid" 2>/dev/null || break; sleep 0.02; done
}

# Stops every process named in DIR/pids, the last started first.
stop_processes() {
    local dir=$1
    [ -f "$dir/pids" ] || return 0
    local pids
    pids=$(tac "$dir/pids")
    for pid in $pids; do signal_session_pid "$dir" TERM "$pid"; done
    for pid in $pids; do await_session_pid "$dir" "$pid"; done
    : >"$dir/pids"
}

# Stops the session's processes, then removes DIR.
stop_session() {
    local dir=$1
    [ -d "$dir" ] || return 0
    stop_processes "$dir"
    rm -rf "$dir"
}

check_tools() {
    for tool in pipewire wireplumber pipewire-pulse pw-cli pw-metadata; do
        command -v "$tool" >/dev/null || {
            echo "pipewire-session: $tool is missing (scripts/setup.sh --session installs it)" >&2
            exit 1
        }
    done
}

# Starts WirePlumber in DIR (its environment already set) and waits until sink A is the default.
# Its pid takes OLD's place in DIR/pids, or comes last there without OLD.
start_wireplumber() {
    local dir=$1 old=${2:-}
    setsid wireplumber >>"$dir/wireplumber.log" 2>&1 </dev/null &
    local pid=$!
    echo "$pid" >"$dir/wireplumber.pid"
    if [ -n "$old" ]; then
        sed -i "s/^$old\$/$pid/" "$dir/pids"
    else
        echo "$pid" >>"$dir/pids"
    fi
    local ready=""
    for _ in $(seq 200); do
        if timeout 2 pw-metadata -n default 0 default.audio.sink 2>/dev/null | grep -q mullwick-sink-a; then
            ready=1
            break
        fi
        sleep 0.05
    done
    [ -n "$ready" ] || { echo "pipewire-session: no default sink" >&2; tail "$dir/wireplumber.log" >&2; false; }
}

# Starts PipeWire, WirePlumber and pipewire-pulse in DIR and waits until each answers.
start_processes() {
    local dir=$1
    eval "$(session_env "$dir")"
    : >"$dir/pids"
    setsid pipewire >>"$dir/pipewire.log" 2>&1 </dev/null &
    echo $! >>"$dir/pids"
    local ready=""
    for _ in $(seq 100); do
        [ -S "$dir/runtime/pipewire-0" ] && { ready=1; break; }
        sleep 0.05
    done
    [ -n "$ready" ] || { echo "pipewire-session: pipewire did not start" >&2; tail "$dir/pipewire.log" >&2; false; }
    start_wireplumber "$dir"
    setsid pipewire-pulse >>"$dir/pipewire-pulse.log" 2>&1 </dev/null &
    echo $! >>"$dir/pids"
    ready=""
    for _ in $(seq 100); do
        [ -S "$dir/runtime/pulse/native" ] && { ready=1; break; }
        sleep 0.05
    done
    [ -n "$ready" ] || { echo "pipewire-session: pipewire-pulse did not start" >&2; tail "$dir/pipewire-pulse.log" >&2; false; }
}

start_session() {
    local sinks_from=$1
    check_tools
    local dir
    dir=$(mktemp -d "${TMPDIR:-/tmp}/mullwick-pw.XXXXXX")
    # Whatever goes wrong from here on, nothing stays behind.
    trap 'stop_session "$dir"' ERR INT TERM
    write_config "$dir" "$sinks_from"
    start_processes "$dir"
    trap - ERR INT TERM
    session_env "$dir"
}

restart_session() {
    local dir=$1
    [ -f "$dir/pids" ] || { echo "pipewire-session: no session in $dir" >&2; exit 1; }
    check_tools
    stop_processes "$dir"
    # Sockets left by a process that had to be killed would pass for the new ones.
    rm -f "$dir/runtime/pipewire-0" "$dir/runtime/pipewire-0.lock" "$dir/runtime/pipewire-0-manager" \
        "$dir/runtime/pipewire-0-manager.lock" "$dir/runtime/pulse/native"
    start_processes "$dir"
}

# Stops WirePlumber alone and starts it again with the same folders and state, as a user's
# restart of the session manager would; PipeWire and its other clients stay.
restart_wireplumber() {
    local dir=$1
    [ -f "$dir/wireplumber.pid" ] || { echo "pipewire-session: no session in $dir" >&2; exit 1; }
    check_tools
    eval "$(session_env "$dir")"
    local old
    old=$(cat "$dir/wireplumber.pid")
    # Until it is gone, its metadata would pass for the new one's.
    signal_session_pid "$dir" TERM "$old"
    await_session_pid "$dir" "$old"
    start_wireplumber "$dir" "$old"
}

command=${1:-}
case "$command" in
start)
    case "${2:-}" in
    "") start_session pipewire ;;
    --sinks-from-wireplumber) start_session wireplumber ;;
    *) echo "pipewire-session: unknown option ${2}" >&2; exit 2 ;;
    esac
    ;;
stop) stop_session "${2:-${MULLWICK_PW_SESSION:?no session named}}" ;;
restart) restart_session "${2:-${MULLWICK_PW_SESSION:?no session named}}" ;;
restart-wireplumber) restart_wireplumber "${2:-${MULLWICK_PW_SESSION:?no session named}}" ;;
env) session_env "${2:-${MULLWICK_PW_SESSION:?no session named}}" ;;
*)
    echo "usage: $0 start [--sinks-from-wireplumber] | stop [DIR] | restart [DIR] |" \
        "restart-wireplumber [DIR] | env [DIR]" >&2
    exit 2
    ;;
esac
