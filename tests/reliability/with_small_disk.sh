#!/usr/bin/env bash
# Runs the command given (the reliability test program under Wine) with a small disk of its own:
# a 6 MiB tmpfs mounted for this run and mapped to a free drive letter of the Wine prefix, named
# to the program in KTUPDATE_SMALL_DISK (for example "K:"); and with another drive, a fresh Unix
# folder mapped to the next free letter, named in KTUPDATE_OTHER_DRIVE (a host's download on
# another volume). However the run ends, the disk is unmounted, the folder removed and the
# mappings removed; a mapping left by a run that was killed outright is cleared at the next
# start. Where mounting is not allowed the command runs without the disk, and the tests that need
# it skip. The command's exit status is this script's.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/wine-environment.sh" inherit || exit 1
prefix=$WINEPREFIX
devices=$prefix/dosdevices
mount_pattern=/tmp/ktupdate-small-disk.
other_pattern=/tmp/ktupdate-other-drive.

unmap() {  # link target
  rm -f "$1"
  if mountpoint -q "$2"; then umount "$2" 2>/dev/null || umount -l "$2"; fi
  rmdir "$2" 2>/dev/null
}

# A mount is named after the script that made it: one whose script is gone was left behind.
for link in "$devices"/?:; do
  target=$(readlink "$link" 2>/dev/null) || continue
  for pattern in "$mount_pattern" "$other_pattern"; do
    [[ $target == "$pattern"* ]] || continue
    owner=${target#"$pattern"}
    owner=${owner%%.*}
    if ! kill -0 "$owner" 2>/dev/null; then
      unmap "$link" "$target"
      rm -rf "$target"
    fi
  done
done

mount_dir="" link="" other_dir="" other_link=""
cleanup() {
  [ -z "$mount_dir" ] || unmap "$link" "$mount_dir"
  [ -z "$other_dir" ] || { rm -f "$other_link"; rm -rf "$other_dir"; }
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

letter=""
if [ -d "$devices" ]; then
  for l in k l m n o p q r s t u v w x y; do
    if [ ! -e "$devices/$l:" ] && [ ! -L "$devices/$l:" ]; then letter=$l; break; fi
  done
fi
if [ -z "$letter" ]; then
  echo "with_small_disk: no Wine prefix at $prefix or no free drive letter; running without a small disk"
else
  mount_dir=$(mktemp -d "${mount_pattern}$$.XXXXXX")
  if mount -t tmpfs -o size=6m,mode=0755 ktupdate-small-disk "$mount_dir" 2>/dev/null; then
    link="$devices/$letter:"
    ln -s "$mount_dir" "$link"
    export KTUPDATE_SMALL_DISK="${letter^^}:"
    echo "with_small_disk: a 6 MiB tmpfs at $mount_dir is drive $KTUPDATE_SMALL_DISK for this run"
  else
    echo "with_small_disk: mounting a tmpfs is not allowed here; running without a small disk"
    rmdir "$mount_dir"
    mount_dir=""
  fi
fi

if [ -d "$devices" ]; then
  for l in k l m n o p q r s t u v w x y; do
    if [ ! -e "$devices/$l:" ] && [ ! -L "$devices/$l:" ]; then
      other_dir=$(mktemp -d "${other_pattern}$$.XXXXXX")
      other_link="$devices/$l:"
      ln -s "$other_dir" "$other_link"
      export KTUPDATE_OTHER_DRIVE="${l^^}:"
      echo "with_small_disk: the folder $other_dir is drive $KTUPDATE_OTHER_DRIVE for this run"
      break
    fi
  done
fi

"$@"
status=$?
exit $status
