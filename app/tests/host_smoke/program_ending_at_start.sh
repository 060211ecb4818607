#!/usr/bin/env bash
# A stand-in for the desktop program that passes the program checks' display-less steps and, on a
# display, ends at once with a line of its own: the checks must say so, with that line.
if [ "$#" -eq 1 ] && [ "$1" = "--rr22-verify-native-numerics" ]; then exit 0; fi
if [ -z "${DISPLAY:-}" ]; then echo "Corvenstead desktop could not start" >&2; exit 1; fi
if [ -f "$XDG_DATA_HOME/com.corvensteadstudio.zereraruredevirizuv/PersonalLibrary/blobs" ]; then
  echo "Cannot initialize library blobs directory: not a folder" >&2
  exit 1
fi
echo "Corvenstead desktop setup failed: the stand-in ends here" >&2
exit 1
