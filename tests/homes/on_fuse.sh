#!/bin/sh
# Runs a command with TMPDIR (where every test makes its HOME) on a FUSE pass-through mount,
# which refuses renameat2's flags with EINVAL as NFS, 9p and eCryptfs home folders do. Where
# FUSE cannot be mounted it skips and says why.
#   on_fuse.sh <program> [args...]
set -u
skip() {
  echo "[  SKIPPED ] a FUSE home cannot be tried here: $1"
  exit 0
}
command -v bindfs >/dev/null 2>&1 || skip "bindfs is not installed"
[ -c /dev/fuse ] || skip "/dev/fuse is missing"
base=$(mktemp -d "${TMPDIR:-/tmp}/kelt-fuse-XXXXXX") || exit 1
# Other accounts reach the homes as they reach /tmp: some tests run parts as another user.
chmod 0755 "$base"
mkdir "$base/disk" "$base/home"
chmod 1777 "$base/disk"
others=--no-allow-other
[ "$(id -u)" = 0 ] && others="-o allow_other"
# shellcheck disable=SC2086
if ! bindfs $others "$base/disk" "$base/home" 2>"$base/err"; then
  why=$(cat "$base/err")
  rm -rf "$base"
  skip "bindfs: $why"
fi
cleanup() {
  fusermount3 -u "$base/home" 2>/dev/null || umount "$base/home" 2>/dev/null || umount -l "$base/home"
  rm -rf "$base"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# The mount must answer as those file systems do, or the run proves nothing.
mkdir "$base/home/probe"
if python3 -c 'import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
rc = libc.renameat2(-100, sys.argv[1].encode(), -100, (sys.argv[1] + "2").encode(), 1)
sys.exit(0 if rc != 0 and ctypes.get_errno() == 22 else 1)' "$base/home/probe"; then
  rmdir "$base/home/probe"
else
  echo "on_fuse.sh: the mount accepts renameat2's flags; it stands for no NFS-like home" >&2
  exit 1
fi
TMPDIR="$base/home" "$@"
