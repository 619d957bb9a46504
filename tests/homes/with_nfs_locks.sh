#!/bin/sh
# Runs a command with the NFS-like lock shim preloaded into it and every program it starts.
# The shim is copied to a folder that every account can read first: some tests run parts as
# another user, whom a checkout in a private folder would deny the build's copy.
#   with_nfs_locks.sh <shim.so> <program> [args...]
set -eu
shim=$1
shift
dir=$(mktemp -d "${TMPDIR:-/tmp}/kelt-nfs-shim-XXXXXX")
trap 'rm -rf "$dir"' EXIT
trap 'exit 130' INT TERM
chmod 0755 "$dir"
cp "$shim" "$dir/nfs_lock_shim.so"
chmod 0644 "$dir/nfs_lock_shim.so"
LD_PRELOAD="$dir/nfs_lock_shim.so" \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 "$@"
