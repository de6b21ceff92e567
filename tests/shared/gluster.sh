#!/usr/bin/env bash
# A two-machine test bed on one host: one glusterd, a one-brick volume with the settings under which
# byte-range locks and reads stay coherent across clients, and two FUSE mounts of it, the second
# from inside a network namespace that reaches the server over a veth pair (a second "machine").
#
#   tests/shared/gluster.sh up [DIR]      prints "M1 M2" (the two mount points) on success
#   tests/shared/gluster.sh down [DIR]    unmounts, stops and removes only what "up" started
#   tests/shared/gluster.sh default [DIR] like up, with Gluster's default volume settings
#   tests/shared/gluster.sh replica [DIR] like up, on a volume of two bricks that mirror each other
#
# DIR (default /tmp/zr-gluster) holds the brick, the mount points, the logs and a state file with
# the ids "up" made, so "down" tears down by them even after a failure halfway through "up".
# Needs root, /dev/fuse, glusterfs-server, glusterfs-client and iproute2.
set -euo pipefail

action=${1:-}
dir=${2:-/tmp/zr-gluster}
state=$dir/state
# Every name and address is derived from DIR, so beds of several builds can be up at once.
id=$(( $(printf '%s' "$dir" | cksum | cut -d' ' -f1) % 250 + 1 ))
netns=zrm$id
veth_host=zrh$id
veth_peer=zrp$id
host_addr=10.213.$id.1
peer_addr=10.213.$id.2
volume=zrvol$id
glusterd_pid=/run/zr-glusterd.pid
mount_options=direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0

note() { echo "gluster.sh: $*" >&2; }
remember() { echo "$1" >>"$state"; }
remembered() { [ -f "$state" ] && grep -qx "$1" "$state"; }

preflight() {
  [ "$(id -u)" -eq 0 ] || { note "needs root"; return 1; }
  [ -c /dev/fuse ] || { note "no /dev/fuse"; return 1; }
  command -v glusterd >/dev/null && command -v gluster >/dev/null &&
    command -v mount.glusterfs >/dev/null ||
    { note "glusterfs-server and glusterfs-client are not installed"; return 1; }
  command -v ip >/dev/null && command -v nsenter >/dev/null || { note "needs ip and nsenter"; return 1; }
}

down() {
  [ -f "$state" ] || return 0
  for m in "$dir/m2" "$dir/m1"; do
    if remembered "mount $m"; then
      umount -l "$m" 2>/dev/null || true
    fi
  done
  if remembered "volume $volume"; then
    gluster --mode=script volume stop "$volume" force >/dev/null 2>&1 || true
    gluster --mode=script volume delete "$volume" >/dev/null 2>&1 || true
  fi
  # This volume's brick and client processes, should stopping the volume have missed any.
  pkill -f "volfile-id $volume\." 2>/dev/null || true
  pkill -f "glusterfs.*$dir/m[12]" 2>/dev/null || true
  # glusterd serves every bed of this machine: the bed that finds no volume left stops the one
  # a bed started (never one that was running before).
  if [ -f "$glusterd_pid" ] &&
     [ -z "$(gluster --mode=script volume list 2>/dev/null | grep -v '^No volumes')" ]; then
    local pid
    pid=$(cat "$glusterd_pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$glusterd_pid"
  fi
  if remembered "netns $netns"; then
    ip netns del "$netns" 2>/dev/null || true
  fi
  if remembered "veth $veth_host"; then
    ip link del "$veth_host" 2>/dev/null || true
  fi
  if remembered "workdir"; then
    rm -rf /var/lib/glusterd/vols/"$volume"
  fi
  rm -rf "$dir"
}

up() {
  local tuned=$1 bricks=${2:-1}
  preflight
  if [ -f "$state" ]; then
    note "a bed is already up in $dir (or was left behind): tearing it down first"
    down
  fi
  mkdir -p "$dir/brick" "$dir/m1" "$dir/m2" "$dir/log"
  : >"$state"
  trap 'note "setting up failed; tearing down"; down; exit 1' ERR

  ip netns add "$netns"
  remember "netns $netns"
  ip link add "$veth_host" type veth peer name "$veth_peer"
  remember "veth $veth_host"
  ip link set "$veth_peer" netns "$netns"
  ip addr add "$host_addr/30" dev "$veth_host"
  ip link set "$veth_host" up
  ip netns exec "$netns" ip addr add "$peer_addr/30" dev "$veth_peer"
  ip netns exec "$netns" ip link set "$veth_peer" up
  ip netns exec "$netns" ip link set lo up

  if ! pgrep -x glusterd >/dev/null; then
    glusterd -p "$glusterd_pid" -l /tmp/zr-glusterd.log
    for _ in $(seq 100); do gluster --mode=script peer status >/dev/null 2>&1 && break; sleep 0.1; done
  fi
  remember "workdir"
  # The brick sits on the root partition, which Gluster refuses without "force".
  if [ "$bricks" -eq 2 ]; then
    gluster --mode=script volume create "$volume" replica 2 \
      "$host_addr:$dir/brick/b1" "$host_addr:$dir/brick/b2" force >/dev/null
  else
    gluster --mode=script volume create "$volume" "$host_addr:$dir/brick/b1" force >/dev/null
  fi
  remember "volume $volume"
  if [ "$tuned" = yes ]; then
    local option
    for option in performance.write-behind=off performance.quick-read=off \
                  performance.open-behind=off performance.stat-prefetch=off \
                  client.strict-locks=on; do
      gluster --mode=script volume set "$volume" "${option%%=*}" "${option#*=}" >/dev/null
    done
  fi
  gluster --mode=script volume start "$volume" >/dev/null

  local opts=$mount_options
  [ "$tuned" = yes ] || opts=defaults
  mount -t glusterfs -o "$opts" "$host_addr:/$volume" "$dir/m1"
  remember "mount $dir/m1"
  # nsenter keeps the host's mount namespace (ip netns exec would make a private one), so the
  # second mount is visible to every process, while its traffic goes through the namespace.
  nsenter --net=/run/netns/"$netns" mount -t glusterfs -o "$opts" "$host_addr:/$volume" "$dir/m2"
  remember "mount $dir/m2"
  trap - ERR
  echo "$dir/m1 $dir/m2"
}

case $action in
  up) up yes ;;
  default) up no ;;
  replica) up yes 2 ;;
  down) down ;;
  check) preflight ;;
  *) echo "usage: $0 up|default|replica|down|check [DIR]" >&2; exit 2 ;;
esac
