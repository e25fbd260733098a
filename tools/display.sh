# Sourced by the tools that run Windows programs under Wine: sets up the project's prefix and a
# UTF-8 locale, and start_display gives the programs a display. When the tool exits (also on an
# interrupt), it runs what it asked for with on_exit and ends the programs it started itself, and
# only those: another tool of the same checkout (a tools/test while a tools/demo runs) shares the
# prefix and keeps its own.
#
# All programs of the prefix draw into one Wine desktop, which lives on one X display: a program
# of the prefix on another display breaks. So the first tool that needs a display for the prefix
# starts an Xvfb and records it in build/display, the tools after it use that one, and the last
# tool to leave stops it once the prefix's Wine server has ended (it waits rather than kills).
root=${root:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
source "$root/tools/wine-environment.sh" || exit 1

# Every program this tool starts inherits the mark, and so does every program those start (the
# updater, the main program it starts again); that is how the tool finds its own at the end.
KTUPDATE_TOOL_RUN="$(basename "$0")-$$-$(date +%s%N)"
export KTUPDATE_TOOL_RUN

# What the tool asked to be done at its exit (on_exit), then the end of its programs and of its
# use of the display. An interrupt or a kill ends the tool through the same steps.
_exit_steps=()
on_exit() { _exit_steps=("$1" "${_exit_steps[@]}"); }
_on_exit() {
  local step
  for step in "${_exit_steps[@]}"; do eval "$step" || true; done
  _stop_display
}
trap _on_exit EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

_display_record="$root/build/display"
_display_users="$root/build/display.users"

# The Windows programs (Wine processes, not the Wine server) that carry this tool's mark. Wine's
# own services (C:\windows\...) are left to the Wine server, which ends them after the last
# program; they may serve another tool's programs.
_own_programs() {
  local dir pid exe
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    case "$exe" in */wine*-preloader | */wine | */wine64) ;; *) continue ;; esac
    tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "KTUPDATE_TOOL_RUN=$KTUPDATE_TOOL_RUN" ||
      continue
    tr '\0' '\n' <"$dir/cmdline" 2>/dev/null | head -n 1 | grep -qi '^c:\\windows\\' && continue
    echo "$pid"
  done
}

_end_own_programs() {
  local pids all pid
  all=$(_own_programs)
  [ -n "$all" ] || return 0
  kill $all 2>/dev/null || true
  for _ in $(seq 20); do
    pids=$(_own_programs)
    [ -z "$pids" ] && break
    sleep 0.1
  done
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  # Those started by this shell itself are reaped here, not left to init.
  for pid in $all; do wait "$pid" 2>/dev/null || true; done
}

_display_lock() {
  mkdir -p "$_display_users"
  exec {_display_lock_fd}>"$root/build/display.lock"
  flock "$_display_lock_fd"
  local user
  for user in "$_display_users"/*; do
    [ -e "$user" ] || continue
    kill -0 "${user##*/}" 2>/dev/null || rm -f "$user"
  done
}
_display_unlock() { exec {_display_lock_fd}>&-; }
_display_has_users() { compgen -G "$_display_users/*" >/dev/null; }

_display_started=""
_stop_display() {
  _end_own_programs
  [ -n "$_display_started" ] || return 0
  _display_lock
  rm -f "$_display_users/$$"
  local last="" display="" xvfb=""
  _display_has_users || last=1
  [ -f "$_display_record" ] && read -r display xvfb <"$_display_record"
  _display_unlock
  [ -n "$last" ] && [ -n "$display" ] || return 0
  if [ "$xvfb" != - ]; then
    # The desktop and Wine's services end with the Wine server, a few seconds after the last
    # program. A program that still runs (started outside these tools) keeps the display.
    timeout 30 wineserver -w 2>/dev/null || return 0
  fi
  _display_lock
  if ! _display_has_users; then
    [ "$xvfb" = - ] || kill "$xvfb" 2>/dev/null || true
    rm -f "$_display_record"
  fi
  _display_unlock
}

start_display() {
  _display_lock
  touch "$_display_users/$$"
  _display_started=1
  local display="" xvfb=""
  [ -f "$_display_record" ] && read -r display xvfb <"$_display_record"
  if [ -n "$display" ] && DISPLAY=$display xdpyinfo >/dev/null 2>&1; then
    export DISPLAY=$display
  elif [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
    echo "$DISPLAY -" >"$_display_record"
  else
    local n=99
    while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
    # In a session of its own, so that an interrupt of this tool does not take it down while
    # another tool still draws on it.
    setsid Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 {_display_lock_fd}>&- &
    xvfb=$!
    export DISPLAY=":$n"
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    if ! xdpyinfo >/dev/null 2>&1; then
      kill "$xvfb" 2>/dev/null || true
      _display_unlock
      echo "display: Xvfb did not start on $DISPLAY" >&2
      return 1
    fi
    echo "$DISPLAY $xvfb" >"$_display_record"
  fi
  _display_unlock
}
