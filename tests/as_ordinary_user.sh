#!/usr/bin/env bash
# Runs a Windows test program under Wine as an ordinary Unix user, with a Wine prefix of that
# user's own:
#   as_ordinary_user.sh PROGRAM.exe [ARGUMENTS...]
# Windows refuses to write a read-only file, whoever asks; Wine run as root writes it all the same
# (root ignores the missing write bits that stand for the read-only mark). Run as an ordinary user,
# Wine refuses as Windows does. The user (ktupdate-tester) and its prefix (in its home) are made
# on the first run. The programs of PROGRAM's folder are copied into the prefix, so the user needs
# no access to the build tree; each run has a folder of its own there, removed at its end, since
# every checkout on the machine shares the user and its prefix. Run by a user other than root,
# the program simply runs under Wine as that user. When the program is done, whatever it started
# and left running is ended (and only that: another checkout's run on the same prefix keeps its
# programs), and the prefix's Wine server ends by itself. The program's exit status is this
# script's. Wine gets a UTF-8 locale whatever the caller's (tools/wine-environment.sh).
set -uo pipefail
program=$1
shift
source "$(cd "$(dirname "$0")/../tools" && pwd)/wine-environment.sh" inherit || exit 1

if [ "$(id -u)" -ne 0 ]; then
  exec wine "$program" "$@"
fi

user=ktupdate-tester
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /usr/sbin/nologin "$user" || exit 1
fi
home=$(getent passwd "$user" | cut -d: -f6)
prefix=$home/wineprefix
# Every process of this run carries the mark, and so does every program those start.
mark="KTUPDATE_ORDINARY_RUN=$$-$(date +%s%N)"
as_user() {
  runuser -u "$user" -- env HOME="$home" WINEPREFIX="$prefix" WINEDEBUG="$WINEDEBUG" \
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES" ${LC_ALL:+LC_ALL="$LC_ALL"} ${LANG:+LANG="$LANG"} \
    ${DISPLAY:+DISPLAY="$DISPLAY"} "$mark" "$@"
}
# The Windows programs of this run still running (Wine's own services, C:\windows\..., and the
# Wine server are left: they serve every run on the prefix and end with its last program).
own_programs() {
  local dir exe
  for dir in /proc/[0-9]*; do
    exe=$(readlink "$dir/exe" 2>/dev/null) || continue
    case "$exe" in */wine*-preloader | */wine | */wine64) ;; *) continue ;; esac
    tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qxF "$mark" || continue
    tr '\0' '\n' <"$dir/cmdline" 2>/dev/null | head -n 1 | grep -qi '^c:\\windows\\' && continue
    echo "${dir#/proc/}"
  done
}

if [ ! -f "$prefix/.ktupdate-ready" ]; then
  echo "as_ordinary_user: creating the Wine prefix $prefix for $user"
  rm -rf "$prefix"
  mkdir -p "$prefix" && chown "$user:" "$prefix"
  as_user wineboot -i >/dev/null 2>&1
  as_user wineserver -w
  as_user touch "$prefix/.ktupdate-ready"
fi
folder="ktupdate-tests-$$"
programs=$prefix/drive_c/$folder
finish() {
  local pids
  pids=$(own_programs)
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null
  rm -rf "$programs"
}
trap finish EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

rm -rf "$programs"
mkdir -p "$programs"
cp "$(dirname "$program")"/*.exe "$programs"/
chown -R "$user:" "$programs"
echo "as_ordinary_user: running $(basename "$program") as $user"
as_user wine "C:\\$folder\\$(basename "$program")" "$@"
