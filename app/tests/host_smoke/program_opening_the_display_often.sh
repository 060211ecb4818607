#!/usr/bin/env bash
# A stand-in for the desktop program that passes the program checks' display-less steps and, on the
# display of the display-loss check, opens that display again and again while a client of its own
# comes and goes, as the check's window polls do while the real program starts. A display server
# that resets when its last client leaves drops an open caught in the reset: the stand-in then ends
# as the program does, and otherwise with a line of its own that the checks must show.
if [ "$#" -eq 1 ] && [ "$1" = "--rr22-verify-native-numerics" ]; then exit 0; fi
if [ -z "${DISPLAY:-}" ]; then echo "Corvenstead desktop could not start" >&2; exit 1; fi
if [ -f "$XDG_DATA_HOME/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary/blobs" ]; then
  echo "Cannot initialize library blobs directory: not a folder" >&2
  exit 1
fi
( while :; do xwininfo -root >/dev/null 2>&1; done ) &
visitor=$!
trap 'kill "$visitor" 2>/dev/null' EXIT
for _ in $(seq 1 300); do
  xdpyinfo >/dev/null 2>&1 || { echo "Corvenstead desktop could not start" >&2; exit 1; }
done
echo "Corvenstead desktop setup failed: the display kept every connection" >&2
exit 1
