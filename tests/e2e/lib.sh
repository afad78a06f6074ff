# Shared by tests/e2e/run and scripts/demo (sourced, not run): a small LAN of network
# namespaces with corvane-server and Corvane clients in it. Nothing outside the namespaces
# created here is touched; cve_cleanup removes all of it.
#
#   <p>-lan  bridge br0 joining the others (10.213.0.0/24)
#   <p>-srv  corvane-server, 10.213.0.1 (HTTP :8080, STUN :3478, relay :3479)
#   <p>-a    client 10.213.0.2
#   <p>-b    client 10.213.0.3
#   <p>-rtr  NAT router: outside 10.213.0.4, inside 10.213.1.1 (masquerade)
#   <p>-c    client behind the router, 10.213.1.2

CVE_ROOT=${CVE_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
CVE_BIN=${CORVANE_E2E_BIN:-$CVE_ROOT/build/linux}
CVE_P=${CVE_P:-cve$$}
CVE_SERVER_IP=10.213.0.1
CVE_ROUTER_IP=10.213.0.4
CVE_SERVER_URL=http://$CVE_SERVER_IP:8080
declare -A CVE_IP=([a]=10.213.0.2 [b]=10.213.0.3 [c]=10.213.1.2)
declare -A CVE_PID=()   # running processes by name: srv, a, b, c, or anything started with cve_bg
CVE_NSS=()
CVE_TMP=

cve_ns() { echo "$CVE_P-$1"; }
cve_in() { local ns; ns=$(cve_ns "$1"); shift; ip netns exec "$ns" "$@"; }

cve_bins_present() {
  [[ -x $CVE_BIN/corvane && -x $CVE_BIN/corvanectl && -x $CVE_BIN/corvane-server ]]
}

# Preconditions, one line saying what is missing; status 1 when something is.
cve_can_run() {
  if ((EUID != 0)); then echo "needs root (network namespaces, TUN, nftables)"; return 1; fi
  local probe="cve-probe-$$"
  if ! ip netns add "$probe" 2>/dev/null; then echo "ip netns is unavailable"; return 1; fi
  ip netns del "$probe"
  if ! command -v nft >/dev/null; then echo "nft (nftables) is missing"; return 1; fi
  if [[ ! -c /dev/net/tun ]]; then echo "/dev/net/tun is missing"; return 1; fi
  return 0
}

cve_add_ns() {
  local ns; ns=$(cve_ns "$1")
  ip netns add "$ns" || return 1
  CVE_NSS+=("$ns")
  # Before any interface exists, so that a fresh TUN gets no IPv6 (router solicitations).
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 net.ipv6.conf.all.disable_ipv6=1
  ip -n "$ns" link set lo up
}

# A veth pair from the bridge (or the router's inside) into namespace $2 as eth0.
cve_link() {
  local from=$1 to=$2 addr=$3 gw=${4:-}
  local fns tns; fns=$(cve_ns "$from"); tns=$(cve_ns "$to")
  ip -n "$fns" link add "v-$to" type veth peer name eth0 netns "$tns" || return 1
  [[ $from == lan ]] && ip -n "$fns" link set "v-$to" master br0
  ip -n "$fns" link set "v-$to" up
  ip -n "$tns" addr add "$addr" dev eth0
  ip -n "$tns" link set eth0 up
  [[ -n $gw ]] && ip -n "$tns" route add default via "$gw"
  return 0
}

# The LAN with server, a and b; with the argument "nat" also the router and c behind it.
cve_topology() {
  CVE_TMP=$(mktemp -d /tmp/corvane-e2e.XXXXXX) || return 1
  local n
  for n in lan srv a b; do cve_add_ns "$n" || return 1; done
  ip -n "$(cve_ns lan)" link add br0 type bridge || return 1
  ip -n "$(cve_ns lan)" link set br0 up
  cve_link lan srv "$CVE_SERVER_IP/24" || return 1
  cve_link lan a "${CVE_IP[a]}/24" || return 1
  cve_link lan b "${CVE_IP[b]}/24" || return 1
  [[ ${1:-} == nat ]] || return 0
  for n in rtr c; do cve_add_ns "$n" || return 1; done
  cve_link lan rtr "$CVE_ROUTER_IP/24" || return 1
  local rns; rns=$(cve_ns rtr)
  ip -n "$rns" link set eth0 name out0
  ip -n "$rns" link add in0 type veth peer name eth0 netns "$(cve_ns c)" || return 1
  ip -n "$rns" addr add 10.213.1.1/24 dev in0
  ip -n "$rns" link set in0 up
  ip -n "$(cve_ns c)" addr add "${CVE_IP[c]}/24" dev eth0
  ip -n "$(cve_ns c)" link set eth0 up
  ip -n "$(cve_ns c)" route add default via 10.213.1.1
  ip netns exec "$rns" sysctl -qw net.ipv4.ip_forward=1
  # A home router: the inside is masqueraded (source ports kept where free), nothing from
  # the outside gets in unless it answers a flow from the inside, and the router itself
  # answers nothing on UDP (an unanswered probe then leaves no conntrack entry that would
  # make the next outgoing flow take another port).
  ip netns exec "$rns" nft -f - <<'EOF' || return 1
table ip cve_nat {
  chain nat_out { type nat hook postrouting priority srcnat; oifname "out0" masquerade; }
  chain pass {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "in0" oifname "out0" accept
  }
  chain local_in { type filter hook input priority filter; iifname "out0" meta l4proto udp drop; }
}
EOF
}

cve_start_server() {
  ip netns exec "$(cve_ns srv)" "$CVE_BIN/corvane-server" --listen "$CVE_SERVER_IP:8080" --relay "$CVE_SERVER_IP:3479" \
    --stun "$CVE_SERVER_IP:3478" --db "$CVE_TMP/server.db" 2>"$CVE_TMP/server.log" &
  CVE_PID[srv]=$!
  cve_wait_for "$CVE_TMP/server.log" server_started 10
}

# corvanectl as client $1, with its own configuration folder.
cve_ctl() {
  local who=$1; shift
  mkdir -p "$CVE_TMP/$who-config"
  cve_in "$who" env XDG_CONFIG_HOME="$CVE_TMP/$who-config" "$CVE_BIN/corvanectl" --allow-http "$@"
}

# Starts `corvane --headless` for client $1 in network $2; output in $CVE_TMP/$1.log (appended).
# Each client gets its own mount namespace with an empty /run, so that the clients' status
# sockets (/run/corvane/<network>.sock) do not meet.
cve_start_client() {
  local who=$1 net=$2
  echo "--- start $(date +%T)" >>"$CVE_TMP/$who.log"
  ip netns exec "$(cve_ns "$who")" env XDG_CONFIG_HOME="$CVE_TMP/$who-config" unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=0755 cve-run /run && exec "$@"' sh \
    "$CVE_BIN/corvane" --allow-http --headless --network "$net" >>"$CVE_TMP/$who.log" 2>&1 &
  CVE_PID[$who]=$!
}

# The lines of client $1's output since its last start.
cve_output() { sed -n '/^--- start/h; /^--- start/!H; ${x;p}' "$CVE_TMP/$1.log" | sed 1d; }

# Waits up to $3 s for the fixed text $2 in file $1 (a path) or in the current output of
# client $1 (a name). Status 1 on timeout.
cve_wait_for() {
  local src=$1 text=$2 limit=$3 end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    if [[ $src == */* ]]; then grep -qF -- "$text" "$src" 2>/dev/null && return 0
    else cve_output "$src" | grep -qF -- "$text" && return 0; fi
    sleep 0.2
  done
  return 1
}

# The virtual address client $1 announced in its current run ("VPN подключён · <ip>").
cve_vip() { cve_output "$1" | sed -n 's/^VPN подключён · //p' | tail -1; }

cve_alive() { [[ -n ${CVE_PID[$1]:-} ]] && kill -0 "${CVE_PID[$1]}" 2>/dev/null; }

# Sends SIGINT (or $2) to process $1 and waits up to 10 s (then kills it); its exit code in
# CVE_RC. Not for $(...): only this shell can wait for its children.
cve_stop() {
  local who=$1 sig=${2:-INT} pid=${CVE_PID[$1]:-}
  CVE_RC=none
  [[ -z $pid ]] && return
  kill -s "$sig" "$pid" 2>/dev/null
  local end=$((SECONDS + 10))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null; CVE_RC=killed; wait "$pid" 2>/dev/null
  else wait "$pid" 2>/dev/null; CVE_RC=$?; fi
  unset "CVE_PID[$who]"
}

# Waits up to $2 s for process $1 to end by itself; its exit code in CVE_RC, or "running".
cve_wait_exit() {
  local who=$1 end=$((SECONDS + $2)) pid=${CVE_PID[$1]:-}
  CVE_RC=none
  [[ -z $pid ]] && return
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then CVE_RC=running; return; fi
  wait "$pid" 2>/dev/null; CVE_RC=$?
  unset "CVE_PID[$who]"
}

# corvanectl status of client $1's running network $2, run inside that client's namespaces.
cve_status() {
  local who=$1 net=$2 pid=${CVE_PID[$1]:-}
  [[ -z $pid ]] && return 1
  nsenter -t "$pid" -m -n env XDG_CONFIG_HOME="$CVE_TMP/$who-config" "$CVE_BIN/corvanectl" status "$net"
}

# "ROUTE LATENCY" of the row for virtual address $3 in client $1's status table.
cve_route() { cve_status "$1" "$2" 2>/dev/null | awk -v ip="$3" '$2 == ip { print $3, $4; exit }'; }

# Waits up to $5 s until client $1 routes to $3 by route word $4; status 0 when it does.
cve_wait_route() {
  local end=$((SECONDS + $5)) r
  while ((SECONDS < end)); do
    r=$(cve_route "$1" "$2" "$3")
    [[ ${r%% *} == "$4" ]] && return 0
    sleep 0.5
  done
  return 1
}

# One ping from client $1 to virtual address $2 within $3 s overall; status 0 on a reply.
cve_ping() {
  local end=$((SECONDS + $3))
  while ((SECONDS < end)); do
    cve_in "$1" ping -c 1 -W 1 -n "$2" >/dev/null 2>&1 && return 0
    sleep 0.3
  done
  return 1
}

cve_cleanup() {
  local who pid
  for who in "${!CVE_PID[@]}"; do
    pid=${CVE_PID[$who]}
    kill -INT "$pid" 2>/dev/null
  done
  local end=$((SECONDS + 8))
  for who in "${!CVE_PID[@]}"; do
    pid=${CVE_PID[$who]}
    while kill -0 "$pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  CVE_PID=()
  # nftables tables, interfaces and routes live in the namespaces and go with them.
  local ns
  for ns in "${CVE_NSS[@]}"; do ip netns del "$ns" 2>/dev/null; done
  CVE_NSS=()
  if [[ -n $CVE_TMP && -d $CVE_TMP && -z ${CVE_KEEP:-} ]]; then rm -rf "$CVE_TMP"; fi
  return 0
}

# Field $3 of member $2 (device ID) as the server lists it to client $1 (corvanectl --json list).
cve_peer_field() {
  cve_ctl "$1" --json list 2>/dev/null | awk -v id="$2" -v key="$3" '
    /^ *\{/ { got = ""; mine = 0 }
    $0 ~ "^ *\"id\": \"" id "\"" { mine = 1 }
    $0 ~ "^ *\"" key "\": " { v = $0; sub("^ *\"" key "\": \"?", "", v); sub("\"?,?$", "", v); got = v }
    /^ *\},?$/ { if (mine) { print got; exit } }'
}

# The device ID that `corvanectl server` printed for client $1 (saved by cve_attach).
cve_attach() {
  local who=$1 name=$2 out
  out=$(cve_ctl "$who" server "$CVE_SERVER_URL" --name "$name") || return 1
  CVE_DEV[$who]=$(sed -n 's/^Устройство: //p' <<<"$out")
  [[ -n ${CVE_DEV[$who]} ]]
}
declare -A CVE_DEV=()

# The client's TUN interface: "cv-" and the first 8 characters of the network ID.
cve_ifname() { echo "cv-${1:0:8}"; }
