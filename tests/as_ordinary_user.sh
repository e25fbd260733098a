#!/usr/bin/env bash
# Runs a Windows test program under Wine as an ordinary Unix user, with a Wine prefix of that
# user's own:
#   as_ordinary_user.sh PROGRAM.exe [ARGUMENTS...]
# Windows refuses to write a read-only file, whoever asks; Wine run as root writes it all the same
# (root ignores the missing write bits that stand for the read-only mark). Run as an ordinary user,
# Wine refuses as Windows does. The user (ktupdate-tester) and its prefix (in its home) are made
# on the first run. The programs of PROGRAM's folder are copied into the prefix, so the user needs
# no access to the build tree. Run by a user other than root, the program simply runs under Wine as that user.
# The prefix's wineserver is ended when the program is done; the program's exit status is this
# script's.
set -uo pipefail
program=$1
shift
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

if [ "$(id -u)" -ne 0 ]; then
  exec wine "$program" "$@"
fi

user=ktupdate-tester
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /usr/sbin/nologin "$user" || exit 1
fi
home=$(getent passwd "$user" | cut -d: -f6)
prefix=$home/wineprefix
as_user() {
  runuser -u "$user" -- env HOME="$home" WINEPREFIX="$prefix" WINEDEBUG="$WINEDEBUG" \
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES" ${DISPLAY:+DISPLAY="$DISPLAY"} "$@"
}

if [ ! -f "$prefix/.ktupdate-ready" ]; then
  echo "as_ordinary_user: creating the Wine prefix $prefix for $user"
  rm -rf "$prefix"
  mkdir -p "$prefix" && chown "$user:" "$prefix"
  as_user wineboot -i >/dev/null 2>&1
  as_user wineserver -w
  as_user touch "$prefix/.ktupdate-ready"
fi
trap 'as_user wineserver -k 2>/dev/null' EXIT

programs=$prefix/drive_c/ktupdate-tests
rm -rf "$programs"
mkdir -p "$programs"
cp "$(dirname "$program")"/*.exe "$programs"/
chown -R "$user:" "$programs"
echo "as_ordinary_user: running $(basename "$program") as $user"
as_user wine "C:\\ktupdate-tests\\$(basename "$program")" "$@"
