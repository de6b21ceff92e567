#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright The staff-register authors

# A GlusterFS test bed on one host that touches nothing outside itself: every server node is a
# glusterd in a network namespace and a private mount namespace of its own, the two clients are
# network namespaces whose FUSE mounts stay visible to every process of the host, and all of
# them meet on a bridge in a namespace of its own ("the switch").
#
#   gluster.sh up [DIR]        one server, one brick, the settings under which locks and reads
#                              stay coherent across clients; prints "M1 M2" (the two mounts)
#   gluster.sh default [DIR]   the same with Gluster's default volume settings
#   gluster.sh replica [DIR]   one server, two bricks that mirror each other (replica 2)
#   gluster.sh pool [DIR]      three servers, replica 3, tuned, with the replica settings under
#                              which a server cut loses nothing confirmed; ZR_POOL_OPTIONS=
#                              "key=value ..." adds or overrides volume settings, ZR_POOL_ARBITER=1
#                              makes it replica 2 with an arbiter brick on the third server
#   gluster.sh down [DIR]      ends what "up" started, by its process ids, and removes it
#   gluster.sh cut DIR NODE    takes a node's link down (n1, n2, n3 the servers, c1, c2 the
#                              clients); "mend DIR NODE" brings it up again
#   gluster.sh cli DIR ARGS    runs the gluster command on server n1
#   gluster.sh on DIR NODE CMD runs CMD in a node's network namespace (the host's files and mounts)
#   gluster.sh heal DIR        starts a heal and waits (up to 5 min) until nothing is left to heal
#   gluster.sh check           says what is missing to run a bed here (exit 1), or nothing
#
# DIR (default: a new /tmp/zr-gluster.XXXXXX, printed on stderr) holds the bricks, the mount
# points, the logs and a state file. Each bed's namespaces are named from a random id kept there,
# so two beds up at once share no name, address, process or file; "down" ends only the
# processes inside this bed's namespaces and the mounts it made, even after a failure halfway
# through "up". Needs root, /dev/fuse, glusterfs-server, glusterfs-client, iproute2, util-linux.
set -euo pipefail

action=${1:-}
dir=${2:-}
shift 2 2>/dev/null || shift $#
state=${dir:+$dir/state}
net=10.77.0
mount_options=direct-io-mode=enable,attribute-timeout=0,entry-timeout=0,negative-timeout=0
tuned_options="performance.write-behind=off performance.quick-read=off \
performance.open-behind=off performance.stat-prefetch=off client.strict-locks=on"
replica_options="cluster.quorum-type=auto network.ping-timeout=10 cluster.eager-lock=off \
cluster.post-op-delay-secs=0 cluster.consistent-metadata=yes cluster.quorum-reads=yes"

note() { echo "gluster.sh: $*" >&2; }
remember() { echo "$*" >>"$state"; }
recalled() { [ -f "$state" ] && sed -n "s/^$1 //p" "$state"; }

preflight() {
  [ "$(id -u)" -eq 0 ] || { note "needs root"; return 1; }
  [ -c /dev/fuse ] || { note "no /dev/fuse"; return 1; }
  command -v glusterd >/dev/null && command -v gluster >/dev/null &&
    command -v mount.glusterfs >/dev/null ||
    { note "glusterfs-server and glusterfs-client are not installed"; return 1; }
  command -v ip >/dev/null && command -v nsenter >/dev/null && command -v unshare >/dev/null ||
    { note "needs ip, nsenter and unshare"; return 1; }
}

ns_of() { echo "$(recalled prefix)-$1"; }
addr_of() {  # n1 n2 n3 c1 c2
  case $1 in n1) echo $net.1 ;; n2) echo $net.2 ;; n3) echo $net.3 ;; c1) echo $net.11 ;;
             c2) echo $net.12 ;; esac
}
glusterd_pid() { cat "$dir/$1/glusterd.pid" 2>/dev/null; }
cli() {  # node, gluster arguments
  local pid
  pid=$(glusterd_pid "$1") || return 1
  shift
  nsenter -t "$pid" -n -m gluster --mode=script "$@"
}

# Ends every process of a namespace this bed made: first asked, then forced.
end_namespace() {
  local ns=$1 pids i
  for i in $(seq 50); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    if [ "$i" -lt 30 ]; then kill $pids 2>/dev/null || true; else kill -9 $pids 2>/dev/null || true; fi
    sleep 0.1
  done
  ip netns del "$ns" 2>/dev/null || true
}

down() {
  [ -n "$dir" ] && [ -f "$state" ] || { note "no bed in ${dir:-(no DIR given)}"; return 0; }
  local m ns
  # The mounts first, so no process of the host meets a mount without its client.
  for m in $(recalled mount | tac); do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done
  # Then every process of the bed's namespaces (clients' helpers, glusterd, bricks, self-heal):
  # no other process lives there.
  for ns in $(recalled netns | tac); do end_namespace "$ns"; done
  rm -rf "$dir"
}

link() {  # node, up|down
  ip -n "$(ns_of "$1")" link set eth0 "$2"
}

up() {
  local kind=$1 servers=1 n
  [ "$kind" = pool ] && servers=3
  preflight
  if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/zr-gluster.XXXXXX)
    state=$dir/state
    note "bed in $dir"
  elif [ -f "$state" ]; then
    note "a bed is already up in $dir (or was left behind): tearing it down first"
    down
  fi
  mkdir -p "$dir"
  : >"$state"
  trap 'note "setting up failed; tearing down"; down; exit 1' ERR
  remember prefix "zr$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  local volume
  volume=vol$(recalled prefix | cut -c3-)
  remember volume "$volume"

  # The switch, then each node joined to it by a veth pair made between the two namespaces.
  local switch
  switch=$(ns_of s)
  ip netns add "$switch"
  remember netns "$switch"
  ip -n "$switch" link add br0 type bridge
  ip -n "$switch" link set br0 up
  local nodes=(c1 c2)
  for n in $(seq "$servers"); do nodes+=("n$n"); done
  for n in "${nodes[@]}"; do
    local ns
    ns=$(ns_of "$n")
    ip netns add "$ns"
    remember netns "$ns"
    ip -n "$ns" link add eth0 type veth peer name "p$n" netns "$switch"
    ip -n "$switch" link set "p$n" master br0 up
    ip -n "$ns" addr add "$(addr_of "$n")/24" dev eth0
    ip -n "$ns" link set eth0 up
    ip -n "$ns" link set lo up
  done

  # Each server's glusterd sees its own /run, /var/lib/glusterd and /var/log/glusterfs: every
  # default path of Gluster is private to the node.
  for n in $(seq "$servers"); do
    local d=$dir/n$n
    mkdir -p "$d/lib" "$d/log" "$d/brick"
    nsenter --net=/run/netns/"$(ns_of "n$n")" unshare --mount --propagation private -- sh -ec "
      mount -t tmpfs zr-run /run; mkdir -p /run/gluster
      mount --bind '$d/lib' /var/lib/glusterd; mount --bind '$d/log' /var/log/glusterfs
      exec glusterd -p '$d/glusterd.pid'"
    local i
    for i in $(seq 100); do cli "n$n" peer status >/dev/null 2>&1 && break; sleep 0.1; done
    cli "n$n" peer status >/dev/null
  done
  for n in $(seq 2 "$servers"); do cli n1 peer probe "$(addr_of "n$n")" >/dev/null; done
  if [ "$servers" -gt 1 ]; then
    local i
    for i in $(seq 200); do
      [ "$(cli n1 peer status | grep -c '(Connected)')" -eq $((servers - 1)) ] && break
      sleep 0.1
    done
  fi

  # The bricks sit on the root partition, which Gluster refuses without "force": it wants a brick
  # on a file system of its own, so that a full brick cannot fill the system's disk.
  local bricks=()
  case $kind in
    replica) bricks=(replica 2 "$net.1:$dir/n1/brick/b1" "$net.1:$dir/n1/brick/b2") ;;
    pool)
      if [ "${ZR_POOL_ARBITER:-0}" = 1 ]; then bricks=(replica 2 arbiter 1); else bricks=(replica 3); fi
      for n in 1 2 3; do bricks+=("$(addr_of "n$n"):$dir/n$n/brick/b"); done ;;
    *) bricks=("$net.1:$dir/n1/brick/b") ;;
  esac
  local i
  for i in $(seq 20); do
    cli n1 volume create "$volume" "${bricks[@]}" force >/dev/null 2>&1 && break
    sleep 0.5  # a peer just probed may not yet take part in a volume
  done
  cli n1 volume info "$volume" >/dev/null
  local option options=
  [ "$kind" = default ] || options=$tuned_options
  [ "$kind" = pool ] && options="$options $replica_options"
  [ "$kind" = default ] || options="$options ${ZR_POOL_OPTIONS:-}"
  for option in $options; do
    cli n1 volume set "$volume" "${option%%=*}" "${option#*=}" >/dev/null
  done
  cli n1 volume start "$volume" >/dev/null

  local opts=$mount_options backup=
  [ "$kind" = default ] && opts=defaults
  [ "$servers" -gt 1 ] && backup=,backup-volfile-servers=$net.2:$net.3
  for n in 1 2; do
    mkdir -p "$dir/m$n"
    # nsenter keeps the host's mount namespace (ip netns exec would make a private one), so the
    # mount is visible to every process while its traffic goes through the client's namespace.
    nsenter --net=/run/netns/"$(ns_of "c$n")" \
      mount -t glusterfs -o "$opts$backup,log-file=$dir/c$n.log" "$net.1:/$volume" "$dir/m$n"
    remember mount "$dir/m$n"
  done
  trap - ERR
  echo "$dir/m1 $dir/m2"
}

heal() {
  local volume i
  volume=$(recalled volume)
  cli n1 volume heal "$volume" >/dev/null 2>&1 || true
  for i in $(seq 300); do
    local left
    left=$(cli n1 volume heal "$volume" info 2>/dev/null |
      awk '/^Number of entries:/ { s += $4 } END { print s + 0 }')
    [ "$left" -eq 0 ] && return 0
    [ $((i % 10)) -eq 0 ] && cli n1 volume heal "$volume" >/dev/null 2>&1 || true
    sleep 1
  done
  note "heal of $volume not done after 5 minutes"
  return 1
}

case $action in
  up) up tuned ;;
  default | replica | pool) up "$action" ;;
  down) down ;;
  cut) link "$1" down ;;
  mend) link "$1" up ;;
  cli) cli n1 "$@" ;;
  on) node=$1; shift; nsenter --net=/run/netns/"$(ns_of "$node")" "$@" ;;
  heal) heal ;;
  check) preflight ;;
  *) echo "usage: $0 up|default|replica|pool|down [DIR] | cut|mend DIR NODE | cli DIR ARGS |" \
          "on DIR NODE CMD | heal DIR | check" >&2; exit 2 ;;
esac
