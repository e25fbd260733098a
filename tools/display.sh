# Sourced by the tools: start_display gives the Wine programs a display and a prefix, and stops
# everything it started when the calling script exits.
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
export WINEPREFIX="$root/build/wineprefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

_started_xvfb=""
_stop_display() {
  wineserver -k 2>/dev/null || true
  [ -z "$_started_xvfb" ] || kill "$_started_xvfb" 2>/dev/null || true
}

start_display() {
  trap _stop_display EXIT
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return; fi
  local n=99
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  _started_xvfb=$!
  export DISPLAY=":$n"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
  echo "display: Xvfb did not start on $DISPLAY" >&2
  return 1
}
