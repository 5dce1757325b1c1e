# Hosts in network namespaces on a small internet of their own, with NAT routers in front of
# the clients. Source it from bash (`. tests/support/netns-lib.sh`) or run it as a command:
#   netns-lib.sh up PREFIX                 core and server host
#   netns-lib.sh host PREFIX NAME KIND     a client host of one NAT kind (prints its description)
#   netns-lib.sh flush PREFIX              conntrack and NAT state of every router emptied
#   netns-lib.sh down PREFIX               every namespace of PREFIX removed
#   netns-lib.sh sweep                     namespaces left by processes that are gone removed
#
# Layout (all addresses on documentation ranges, so nothing here can reach a real network):
#   core      the internet between the edges: one point-to-point link per host, routes for
#             them, and two rules of a real path: packets with fewer than NAT_TTL_FLOOR hops
#             left die here (a packet sent with TTL 4 opens its own NAT and never reaches the
#             far side), and private source addresses are never forwarded.
#   server    192.0.2.10 and 192.0.2.11 on 192.0.2.0/24.
#   KIND none a client directly on a public address, 203.0.113.4n+2/30.
#   other     a client 10.0.n.2/24 behind its own router NAME-r, whose public address is
#             198.51.100.4n+2/30, running an nftables NAT of that kind:
#     full        endpoint-independent mapping and filtering (full cone)
#     restricted  endpoint-independent mapping, address-dependent filtering
#     port        endpoint-independent mapping, address- and port-dependent filtering
#     symmetric   a new mapping per destination, ports handed out in sequence from 20000
#                 (wrapping after 1000)
#     random      a new mapping per destination at a random port
#   The cone kinds keep the client's port (one client per router), so a mapping is the
#   router's address with the client's port.
#
# Every namespace has lo up and IPv6 off: the paths are IPv4 only.
# Namespace names are PREFIX-NAME; a PREFIX holding the pid ("bnat<pid>...") keeps parallel
# runs apart and lets `sweep` find what a killed run left behind.

NAT_KINDS="none full restricted port symmetric random"
NAT_TTL_FLOOR=${NAT_TTL_FLOOR:-8}
NAT_SERVER_ADDRS="192.0.2.10 192.0.2.11"

nat_fail() { echo "netns-lib: $*" >&2; return 1; }

nat_need_root() {
  [ "$(id -u)" = 0 ] || { echo "netns-lib: needs root for network namespaces" >&2; return 1; }
  local tool
  for tool in ip nft conntrack; do
    command -v "$tool" >/dev/null || nat_fail "$tool is not installed" || return 1
  done
}

nat_ns_up() { # ns; a fresh namespace with lo up and forwarding as asked (1 or 0)
  ip netns add "$1" || return 1
  ip -n "$1" link set lo up || return 1
  ip netns exec "$1" sysctl -qw net.ipv4.ip_forward="${2:-0}" net.ipv6.conf.all.disable_ipv6=1 \
    >/dev/null || return 1
}

nat_link() { # ns1 if1 addr1/len ns2 if2 addr2/len; a veth pair between two namespaces
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || return 1
  ip -n "$1" addr add "$3" dev "$2" && ip -n "$1" link set "$2" up || return 1
  ip -n "$4" addr add "$6" dev "$5" && ip -n "$4" link set "$5" up || return 1
}

nat_host_index() { # prefix; next free link number of the core
  local n=1
  while ip -n "$1-core" link show "h$n" >/dev/null 2>&1; do n=$((n + 1)); done
  echo "$n"
}

nat_up() { # prefix
  local p=$1
  nat_need_root || return 1
  [ -n "$p" ] || nat_fail "no prefix" || return 1
  nat_ns_up "$p-core" 1 || return 1
  ip netns exec "$p-core" nft -f - <<EOF || return 1
table ip path {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip ttl < $NAT_TTL_FLOOR drop
    ip saddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } drop
    ip daddr { 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 } drop
  }
}
EOF
  nat_ns_up "$p-server" 0 || return 1
  nat_link "$p-core" srv 192.0.2.1/24 "$p-server" eth0 192.0.2.10/24 || return 1
  ip -n "$p-server" addr add 192.0.2.11/24 dev eth0 || return 1
  ip -n "$p-server" route add default via 192.0.2.1 || return 1
}

nat_rules() { # kind wan-addr client-addr; the router's nftables ruleset
  local kind=$1 wan=$2 client=$3 snat
  case $kind in
    full | restricted | port) snat="oifname \"wan\" snat to $wan" ;;
    symmetric) # numgen alone would hand the port over in host order: a map gives it whole
      snat="oifname \"wan\" meta l4proto { tcp, udp } snat to $wan : numgen inc mod 1000 map { $(
        seq 0 999 | awk '{printf "%s%d : %d", (NR > 1 ? ", " : ""), $1, 20000 + $1}') }
    oifname \"wan\" snat to $wan" ;;
    random) snat="oifname \"wan\" snat to $wan fully-random" ;;
    *) nat_fail "unknown NAT kind '$kind'"; return 1 ;;
  esac
  # Cone kinds let new flows in through a set that outbound packets fill after translation:
  # full by the mapped port alone, restricted by mapped port and remote address. Port-restricted
  # and both symmetric kinds let in only what conntrack knows, i.e. replies to the exact remote.
  local sets="" track="" admit=""
  case $kind in
    full)
      sets="set mapped { type inet_service; flags dynamic,timeout; timeout 180s; }"
      track="oifname \"wan\" meta l4proto udp update @mapped { udp sport timeout 180s }"
      admit="iifname \"wan\" udp dport @mapped dnat to $client" ;;
    restricted)
      sets="set mapped { type inet_service . ipv4_addr; flags dynamic,timeout; timeout 180s; }"
      track="oifname \"wan\" meta l4proto udp update @mapped { udp sport . ip daddr timeout 180s }"
      admit="iifname \"wan\" udp dport . ip saddr @mapped dnat to $client" ;;
  esac
  cat <<EOF
table ip nat {
  $sets
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    $admit
  }
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    $snat
  }
  chain track {
    type filter hook postrouting priority srcnat + 10; policy accept;
    $track
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
    ct status dnat accept
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" meta l4proto { tcp, udp } drop
  }
}
EOF
}

# Prints the host's description as key=value lines: ns, kind, addr (its own address),
# public (the address the internet sees), router (its router namespace, empty for none).
nat_host() { # prefix name kind
  local p=$1 name=$2 kind=$3 n
  nat_need_root || return 1
  case " $NAT_KINDS " in *" $kind "*) ;; *) nat_fail "unknown NAT kind '$kind'"; return 1 ;; esac
  ip netns list | grep -q "^$p-core\b" || nat_fail "no core for $p (nat_up first)" || return 1
  n=$(nat_host_index "$p")
  [ "$n" -le 60 ] || nat_fail "too many hosts" || return 1
  local ns="$p-$name" pub
  if [ "$kind" = none ]; then
    pub=203.0.113.$((4 * n + 2))
    nat_ns_up "$ns" 0 || return 1
    nat_link "$p-core" "h$n" "203.0.113.$((4 * n + 1))/30" "$ns" eth0 "$pub/30" || return 1
    ip -n "$ns" route add default via "203.0.113.$((4 * n + 1))" || return 1
    printf 'ns=%s\nkind=%s\naddr=%s\npublic=%s\nrouter=\n' "$ns" "$kind" "$pub" "$pub"
    return 0
  fi
  local r="$ns-r" client="10.0.$n.2"
  pub=198.51.100.$((4 * n + 2))
  nat_ns_up "$r" 1 || return 1
  nat_ns_up "$ns" 0 || return 1
  nat_link "$p-core" "h$n" "198.51.100.$((4 * n + 1))/30" "$r" wan "$pub/30" || return 1
  ip -n "$r" route add default via "198.51.100.$((4 * n + 1))" || return 1
  nat_link "$r" lan "10.0.$n.1/24" "$ns" eth0 "$client/24" || return 1
  ip -n "$ns" route add default via "10.0.$n.1" || return 1
  nat_rules "$kind" "$pub" "$client" | ip netns exec "$r" nft -f - || return 1
  printf 'ns=%s\nkind=%s\naddr=%s\npublic=%s\nrouter=%s\n' "$ns" "$kind" "$client" "$pub" "$r"
}

nat_namespaces() { # prefix
  ip netns list | awk '{print $1}' | grep "^$1-" || true
}

nat_flush() { # prefix; forget every mapping
  local ns
  for ns in $(nat_namespaces "$1"); do
    ip netns exec "$ns" conntrack -F >/dev/null 2>&1 || true
    ip netns exec "$ns" nft flush set ip nat mapped >/dev/null 2>&1 || true
  done
}

nat_down() { # prefix; processes left in its namespaces are ended first (never the owner)
  local ns pid owner
  [ -n "$1" ] || return 0
  owner=${1#bnat}
  owner=${owner%%[!0-9]*}
  for ns in $(nat_namespaces "$1"); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      [ "$pid" = "$owner" ] || [ "$pid" = $$ ] || kill "$pid" 2>/dev/null || true
    done
    ip netns del "$ns" 2>/dev/null || true
  done
}

nat_sweep() { # namespaces of runs whose process is gone
  local ns pid
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^bnat[0-9]+' || true); do
    pid=${ns#bnat}
    pid=${pid%%[!0-9]*}
    [ -d "/proc/$pid" ] || ip netns del "$ns" 2>/dev/null || true
  done
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  cmd=${1:-}
  shift || true
  case $cmd in
    up) nat_up "$@" ;;
    host) nat_host "$@" ;;
    flush) nat_flush "$@" ;;
    down) nat_down "$@" ;;
    sweep) nat_sweep ;;
    *) echo "usage: $0 up|host|flush|down|sweep ..." >&2; exit 2 ;;
  esac
fi
