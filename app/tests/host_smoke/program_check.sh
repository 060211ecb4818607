#!/usr/bin/env bash
# Checks of the real program binary from outside:
#   the verification switch alone ends the process with the self-check's status, without a display;
#   without a display a normal start stops with "Corvenstead desktop could not start";
#   when its display server goes away, the program ends with a non-zero status and one line;
#   under a virtual display, with the switch plus another argument, the program starts normally,
#   prepares the library folders and its page processes see none of the ten removed variables.
# Usage: program_check.sh PROGRAM   (runs itself again under xvfb-run for the last part)
set -Eeuo pipefail
# A check that stops the script says which one, so a rare failure on a loaded machine can be told
# from another.
trap 'echo "program check stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
program="$1"
removed=(KV_ALGO_STAGE KV_ORT_INTRA_THREADS KV_ORT_SEM_THREADS KV_ORT_ARENA KV_ORT_SPIN KV_PARALLEL_FACE
         KV_CACHE_DISABLE WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS WEBVIEW2_PIPE_FOR_SCRIPT_DEBUGGER QMS70U_DIALOG_QUEUE)

descendants() {
  local kid
  # A process without children is no failure (nor a line of the stop trap).
  for kid in $(ps -o pid= --ppid "$1" 2>/dev/null || true); do
    echo "$kid"
    descendants "$kid"
  done
}

# Sends the close request a window manager sends (WM_DELETE_WINDOW) to the window. A window that
# has gone meanwhile is not an error: X errors are ignored.
send_close_request() {
  python3 - "$1" <<'PY'
import ctypes, sys
x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
ErrorHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
ignore_errors = ErrorHandler(lambda display, error: 0)
x11.XSetErrorHandler(ignore_errors)
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
display = x11.XOpenDisplay(None)
if not display:
    sys.exit(1)
window = int(sys.argv[1], 0)
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
x11.XSync(display, 0)
x11.XCloseDisplay(display)
PY
}

if [ "${2:-}" = "--under-display" ]; then
  data="$3"
  for name in "${removed[@]}"; do export "$name=set-by-parent"; done
  export KV_UNRELATED=kept XDG_DATA_HOME="$data"
  "$program" --rr22-verify-native-numerics extra &
  pid=$!
  trap 'kill "$pid" 2>/dev/null || true' EXIT
  web=""
  # Up to 60 s: on a busy machine the web process is the slowest part of start-up.
  for _ in $(seq 1 600); do
    for kid in $(descendants "$pid"); do
      if { tr "\0" " " < "/proc/$kid/cmdline"; } 2>/dev/null | grep -q WebKitWebProcess; then web="$kid"; fi
    done
    [ -n "$web" ] && break
    kill -0 "$pid" || { echo "FAILED: the program ended during start-up"; exit 1; }
    sleep 0.1
  done
  [ -n "$web" ] || { echo "FAILED: no page process started"; exit 1; }
  environment="$(tr '\0' '\n' < "/proc/$web/environ")"
  for name in "${removed[@]}"; do
    if grep -q "^$name=" <<<"$environment"; then echo "FAILED: $name reached the page process"; exit 1; fi
  done
  grep -q '^KV_UNRELATED=kept$' <<<"$environment" || { echo "FAILED: unrelated variable lost"; exit 1; }
  root="$data/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary"
  for folder in blobs thumbs collection_cache/thumbs collection_cache/assets; do
    [ -d "$root/$folder" ] || { echo "FAILED: $root/$folder missing"; exit 1; }
  done
  # A close request as the window manager sends it (WM_DELETE_WINDOW) goes to the page, whose
  # handshake confirms at once without unsaved work; the window goes and the program ends with 0.
  title="Corvenstead Studio Zovudavodi Vazarive Virazazir"
  window=""
  for _ in $(seq 1 600); do
    window="$(xwininfo -name "$title" 2>/dev/null | awk '/Window id:/ {print $4}')" || true
    [ -n "$window" ] && break
    sleep 0.1
  done
  [ -n "$window" ] || { echo "FAILED: no window titled $title"; exit 1; }
  # The page installs its handshake only once its scripts have run, and a request that arrives
  # before then changes nothing. So the request is repeated until the program ends or a deadline
  # passes: once the handshake is there, a repeated request is dropped while one is handled.
  status=""
  for _ in $(seq 1 30); do
    send_close_request "$window" || true
    for _ in $(seq 1 20); do
      if ! kill -0 "$pid" 2>/dev/null; then
        status=0
        wait "$pid" || status=$?
        break 2
      fi
      sleep 0.1
    done
  done
  [ -n "$status" ] || { echo "FAILED: the program did not end after a close request"; exit 1; }
  [ "$status" -eq 0 ] || { echo "FAILED: the program ended with $status after a close request"; exit 1; }
  trap - EXIT
  echo "started normally; ten variables removed; library folders present; closed on request with status 0"
  exit 0
fi

status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$program" --rr22-verify-native-numerics >/dev/null 2>&1 || status=$?
if [ "$status" -ne 0 ]; then echo "FAILED: verification switch ended with $status"; exit 1; fi

# Every folder the checks write to lives in one temporary folder, removed however the checks end.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/no-display"
status=0
message="$(env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME="$work/no-display" timeout 30 "$program" 2>&1 >/dev/null)" || status=$?
if [ "$status" -eq 0 ] || [ "$message" != "Corvenstead desktop could not start" ]; then
  echo "FAILED: start without a display: status $status, message '$message'"
  exit 1
fi

data="$work/data"
# A file in place of blobs stops the setup step with its sentence.
mkdir -p "$data/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary"
touch "$data/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary/blobs"
status=0
message="$(XDG_DATA_HOME="$data" timeout 120 xvfb-run -a "$program" 2>&1 >/dev/null)" || status=$?
if [ "$status" -eq 0 ] || [[ "$message" != *"Cannot initialize library blobs directory: "* ]]; then
  echo "FAILED: blocked blobs folder: status $status, message '$message'"
  exit 1
fi
if [ -e "$data/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary/thumbs" ]; then
  echo "FAILED: thumbs created after the blobs failure"
  exit 1
fi
rm -f "$data/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary/blobs"

# A display server that goes away under the running program: the program ends with a non-zero
# status and one line on standard error that says so. The server is started here (not by
# xvfb-run) so that it can be ended alone. It must not reset when its last client leaves: the
# window polls below are clients that come and go while the program starts, and a reset drops a
# connection the program has just opened, which then ends with "could not start".
mkdir "$work/display-lost"
exec 5> >(cat > "$work/display-number")
Xvfb -displayfd 5 -nolisten tcp -noreset -screen 0 1280x800x24 >/dev/null 2>&1 &
server=$!
exec 5>&-
trap 'kill "$server" ${pid:+"$pid"} 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 1 100); do [ -s "$work/display-number" ] && break; sleep 0.1; done
[ -s "$work/display-number" ] || { kill "$server" 2>/dev/null || true; echo "FAILED: no display server for the display loss check"; exit 1; }
display=":$(tr -d '[:space:]' < "$work/display-number")"
DISPLAY="$display" XDG_DATA_HOME="$work/display-lost" "$program" >/dev/null 2>"$work/display-lost.err" &
pid=$!
window=""
for _ in $(seq 1 600); do
  window="$(DISPLAY="$display" xwininfo -name "Corvenstead Studio Zovudavodi Vazarive Virazazir" 2>/dev/null \
    | awk '/Window id:/ {print $4}')" || true
  [ -n "$window" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
# A program that ended before its window showed says why in its own words: they are shown, and no
# failing kill of a process already gone stops the script before it says anything.
if [ -z "$window" ]; then
  if kill "$pid" 2>/dev/null; then
    echo "FAILED: no window before the display server ended; standard error '$(cat "$work/display-lost.err")'"
  else
    status=0
    wait "$pid" || status=$?
    echo "FAILED: the program ended before its window showed: status $status, standard error '$(cat "$work/display-lost.err")'"
  fi
  exit 1
fi
status=""
for _ in $(seq 1 300); do
  if ! kill -0 "$pid" 2>/dev/null; then
    status=0
    wait "$pid" || status=$?
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || { kill -9 "$pid" 2>/dev/null || true; echo "FAILED: the program kept running without its display"; exit 1; }
# The program's one line; a page process started meanwhile may add a warning of its own.
expected="Corvenstead desktop ended: the connection to the display $display was lost"
if [ "$status" -eq 0 ] || [ "$(grep -Fxc "$expected" "$work/display-lost.err")" -ne 1 ] ||
   [ "$(grep -c "^Corvenstead" "$work/display-lost.err")" -ne 1 ]; then
  echo "FAILED: display loss: status $status, standard error '$(cat "$work/display-lost.err")'"
  exit 1
fi
trap 'rm -rf "$work"' EXIT

timeout 300 xvfb-run -a "$0" "$program" --under-display "$data"
