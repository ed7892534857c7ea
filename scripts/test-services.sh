#!/usr/bin/env bash
# test-services.sh start DIR: starts the private services the tests run against and
#   writes DIR/env, a file of exports for the test run.
# test-services.sh stop DIR: stops them by the process ids recorded in DIR.
#
# Services: a private D-Bus session bus; a private PulseAudio daemon with a null sink
# as output and a pipe source "testmic" as input (its FIFO path in MURMELO_TESTMIC_FIFO);
# HOME and the XDG folders inside DIR; the offscreen Qt platform; a private X server (Xvfb)
# for the tests that need a real one, its display in MURMELO_TEST_DISPLAY (DISPLAY is left
# unset, so ordinary tests stay offscreen).
set -euo pipefail
cmd=${1:?start or stop}
dir=${2:?folder}

stop() {
  for f in "$dir"/*.pid; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

if [ "$cmd" = stop ]; then stop; exit 0; fi

mkdir -p "$dir"
chmod 700 "$dir"
home=$dir/home
run=$dir/run
mkdir -p "$home" "$run" "$home/.config" "$home/.local/share" "$home/.cache" "$home/.local/state" "$dir/pulse"
chmod 700 "$run" "$dir/pulse"

export HOME=$home XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state XDG_RUNTIME_DIR=$run

# D-Bus session bus.
dbus_out=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile)
bus_addr=$(echo "$dbus_out" | sed -n 1p)
echo "$dbus_out" | sed -n 2p > "$dir/dbus.pid"
export DBUS_SESSION_BUS_ADDRESS=$bus_addr

# ---- GNOME Keyring: a Secret Service for the one test against a real desktop keyring ----
# Runs under the private session bus; its login keyring (in $XDG_DATA_HOME/keyrings) is made
# with a test password, so it is unlocked and yet stored encrypted. Stopped by its pid below.
printf '%s' 'murmelo-test-keyring' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$dir/gnome-keyring.log" 2>&1 &
echo $! > "$dir/gnome-keyring.pid"
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
  sleep 0.1
done
# ---- end of GNOME Keyring ----

# PulseAudio. As root it needs its socket and runtime folder given explicitly.
export PULSE_RUNTIME_PATH=$dir/pulse PULSE_STATE_PATH=$dir/pulse PULSE_CONFIG_PATH=$dir/pulse
socket=$dir/pulse/native
fifo=$dir/testmic.fifo
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
  --disable-shm=yes --log-target=file:"$dir/pulse.log" \
  -L "module-native-protocol-unix socket=$socket auth-anonymous=1" \
  -L "module-null-sink sink_name=nullsink" \
  -L "module-always-sink" </dev/null >/dev/null 2>&1 &
echo $! > "$dir/pulse.pid"
export PULSE_SERVER=unix:$socket
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null
pactl load-module module-pipe-source source_name=testmic file="$fifo" format=s16le rate=44100 channels=2 \
  "source_properties=\"device.description='Test Microphone' device.vendor.name='Murmelo Test Audio'\"" >/dev/null
pactl set-default-source testmic
pactl set-default-sink nullsink

# A private X server; it picks a free display and writes its number to a file.
Xvfb -displayfd 3 -nolisten tcp -br -screen 0 1280x800x24 3>"$dir/xvfb.display" </dev/null >"$dir/xvfb.log" 2>&1 &
echo $! > "$dir/xvfb.pid"
for _ in $(seq 100); do [ -s "$dir/xvfb.display" ] && break; sleep 0.1; done
display=:$(tr -d '[:space:]' < "$dir/xvfb.display")
[ "$display" != ":" ] || { echo "test-services: Xvfb did not start" >&2; cat "$dir/xvfb.log" >&2; exit 1; }

cat > "$dir/env" <<ENV
export HOME='$home'
export XDG_CONFIG_HOME='$XDG_CONFIG_HOME'
export XDG_DATA_HOME='$XDG_DATA_HOME'
export XDG_CACHE_HOME='$XDG_CACHE_HOME'
export XDG_STATE_HOME='$XDG_STATE_HOME'
export XDG_RUNTIME_DIR='$run'
export DBUS_SESSION_BUS_ADDRESS='$bus_addr'
export PULSE_SERVER='unix:$socket'
export PULSE_RUNTIME_PATH='$dir/pulse'
export MURMELO_TESTMIC_FIFO='$fifo'
export MURMELO_TEST_SERVICES=1
export QT_QPA_PLATFORM=offscreen
export MURMELO_TEST_DISPLAY='$display'
unset DISPLAY WAYLAND_DISPLAY
ENV
