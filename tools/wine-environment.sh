# Sourced by every script that runs Wine: the one place the Wine environment is set. It gives a
# UTF-8 locale (tools/locale.sh), a prefix, Wine's debug output off and no offer to install Mono
# or Gecko (mscoree, mshtml). A tool (tools/display.sh, tools/setup) sources it as it is and gets
# the checkout's own prefix, build/wineprefix, whatever the caller had set. A script that runs a
# program for a tool or a test (tools/wine-run, the test wrappers) sources it with the argument
# "inherit": a prefix, debug setting or override the caller chose is kept, and only what is unset
# gets the checkout's value.
_wine_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$_wine_root/tools/locale.sh" || return 1
if [ "${1:-}" = inherit ]; then
  export WINEPREFIX="${WINEPREFIX:-$_wine_root/build/wineprefix}"
  export WINEDEBUG="${WINEDEBUG:--all}"
  export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
else
  export WINEPREFIX="$_wine_root/build/wineprefix"
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
fi
unset _wine_root
