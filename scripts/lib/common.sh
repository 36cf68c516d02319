# shellcheck shell=bash
# Shared functions of scripts/test, scripts/demo, scripts/lib/dbctl and
# scripts/lib/devserver. Source it; it defines functions and a few variables
# and changes nothing else.
#
# A throwaway MariaDB server lives in one state directory:
#   server.env   datadir, socket, port and log paths (read by dbctl)
#   data/        the datadir
#   mysql.sock, mysqld.pid, error.log, general.log, mariadbd.out
# Xvfb, when started, adds xvfb.pid, xvfb.display and xvfb.log to it.

ZK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Test accounts. The password holds '=' and a quote on purpose: it must
# survive the connection file and SQL quoting.
ZK_DB_USER=zelvik
ZK_DB_PASSWORD="Secret=pw'1"
ZK_DB_NOPASS_USER=nopass
ZK_DB_READONLY_USER=zelvik_ro
ZK_DB_READONLY_PASSWORD="readonly"

# fonts-urw-base35 provides Nimbus Sans, the metric twin of the windows' Helvetica.
ZK_PACKAGES=(build-essential cmake pkg-config qt6-base-dev libgl-dev libmariadb-dev
  mariadb-server mariadb-client locales-all xvfb xdotool x11-utils xauth
  libx11-dev imagemagick fonts-urw-base35 valgrind
  clang libclang-rt-14-dev)  # scripts/sanitize and fuzz/run build with clang

zk_log() { printf '[zelvik] %s\n' "$*" >&2; }
zk_die() { zk_log "error: $*"; exit 1; }

# Installs whatever of ZK_PACKAGES is missing; quiet and fast when all are there.
zk_ensure_packages() {
  local missing=() p status
  for p in "${ZK_PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [[ "$status" == installed ]] || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  zk_log "installing missing packages: ${missing[*]}"
  local sudo=()
  if ((EUID != 0)); then
    command -v sudo >/dev/null || zk_die "packages missing and not root: ${missing[*]}"
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# zk_build BUILD_DIR [TARGET...]: configures and builds the project.
zk_build() {
  local dir=$1; shift
  local targets=()
  (($#)) && targets=(--target "$@")
  cmake -S "$ZK_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
  cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >&2
}

# Creates the state directory and sets ZK_TMP. The socket path must stay
# below the 107-byte limit of sockaddr_un, hence the fallback to /tmp.
zk_mktemp() {
  local base=${TMPDIR:-/tmp}
  ((${#base} > 60)) && base=/tmp
  ZK_TMP=$(mktemp -d "$base/zelvik.XXXXXX")
}

zk_find_tool() {
  local name=$1 d
  command -v "$name" 2>/dev/null && return 0
  for d in /usr/sbin /usr/local/sbin /sbin; do
    [[ -x "$d/$name" ]] && { echo "$d/$name"; return 0; }
  done
  zk_die "$name not found"
}

# True when something on 127.0.0.1 accepts connections on port $1.
zk_port_in_use() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

zk_pick_port() {
  local p _
  for _ in $(seq 1 100); do
    p=$((20000 + RANDOM % 40000))
    [[ $p == 3306 ]] && continue
    zk_port_in_use "$p" || { echo "$p"; return 0; }
  done
  zk_die "no free TCP port found"
}

# True when process $1 exists, is not a zombie and its command line holds $2.
zk_pid_alive() {
  local pid=$1 mark=${2:-} state
  [[ -n "$pid" && -r /proc/$pid/stat ]] || return 1
  state=$(sed -E 's/^.*\) (.).*$/\1/' "/proc/$pid/stat" 2>/dev/null) || return 1
  [[ "$state" != Z ]] || return 1
  [[ -z "$mark" ]] || { tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null | grep -qF -- "$mark"
}

zk_db_load_state() {
  local dir=$1
  [[ -r "$dir/server.env" ]] || zk_die "no server state in $dir"
  # shellcheck source=/dev/null
  source "$dir/server.env"
}

zk_db_client() { # runs the mariadb client as root over the socket
  mariadb --no-defaults --user=root --socket="$ZK_DB_SOCKET" "$@"
}

zk_db_ping() {
  mariadb-admin --no-defaults --user=root --socket="$ZK_DB_SOCKET" \
    --connect-timeout=2 ping >/dev/null 2>&1
}

# zk_db_init DIR: creates a datadir and server.env in DIR.
zk_db_init() {
  local dir=$1 user=()
  ((EUID == 0)) && user=(--user=root)
  if ! mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
      --datadir="$dir/data" "${user[@]}" --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    zk_die "mariadb-install-db failed"
  fi
  cat >"$dir/server.env" <<ENV
ZK_DB_DIR='$dir'
ZK_DB_DATADIR='$dir/data'
ZK_DB_SOCKET='$dir/mysql.sock'
ZK_DB_PORT='$(zk_pick_port)'
ZK_DB_PIDFILE='$dir/mysqld.pid'
ZK_DB_ERRLOG='$dir/error.log'
ZK_DB_GENLOG='$dir/general.log'
ENV
}

zk_db_pid() { if [[ -r "$ZK_DB_PIDFILE" ]]; then cat "$ZK_DB_PIDFILE"; fi; }

# zk_db_start DIR: starts the server of DIR and waits until it answers.
# On the very first start a port taken in the meantime is replaced.
zk_db_start() {
  local dir=$1 _
  zk_db_load_state "$dir"
  for _ in 1 2 3 4 5; do
    zk_db_start_once && return 0
    if [[ $? == 2 && ! -e "$dir/started-once" ]]; then
      zk_log "port $ZK_DB_PORT is taken, trying another"
      sed -i "s/^ZK_DB_PORT=.*/ZK_DB_PORT='$(zk_pick_port)'/" "$dir/server.env"
      zk_db_load_state "$dir"
      continue
    fi
    break
  done
  zk_log "MariaDB did not start; its error log ($ZK_DB_ERRLOG):"
  tail -n 40 "$ZK_DB_ERRLOG" >&2 2>/dev/null || true
  return 1
}

# Returns 0 when up, 2 when the port could not be bound, 1 otherwise.
zk_db_start_once() {
  local mariadbd user=() offset=0 pid _
  if zk_pid_alive "$(zk_db_pid)" "$ZK_DB_DATADIR" && zk_db_ping; then
    return 0
  fi
  mariadbd=$(zk_find_tool mariadbd)
  ((EUID == 0)) && user=(--user=root)
  [[ -e "$ZK_DB_ERRLOG" ]] && offset=$(stat -c %s "$ZK_DB_ERRLOG")
  "$mariadbd" --no-defaults "${user[@]}" \
    --datadir="$ZK_DB_DATADIR" --socket="$ZK_DB_SOCKET" \
    --port="$ZK_DB_PORT" --bind-address=127.0.0.1 --skip-name-resolve \
    --pid-file="$ZK_DB_PIDFILE" --log-error="$ZK_DB_ERRLOG" \
    --general-log=1 --general-log-file="$ZK_DB_GENLOG" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
    </dev/null >>"$ZK_DB_DIR/mariadbd.out" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do            # up to 60 s
    if zk_db_ping; then
      touch "$ZK_DB_DIR/started-once"
      return 0
    fi
    if ! zk_pid_alive "$pid"; then
      wait "$pid" 2>/dev/null || true
      if tail -c +"$((offset + 1))" "$ZK_DB_ERRLOG" 2>/dev/null |
          grep -qE 'Bind on TCP/IP port|Address already in use'; then
        return 2
      fi
      return 1
    fi
    sleep 0.1
  done
  zk_log "MariaDB did not answer within 60 s"
  kill -KILL "$pid" 2>/dev/null || true
  return 1
}

# zk_db_stop DIR: shuts the server of DIR down and waits until it is gone.
zk_db_stop() {
  local dir=$1 pid _
  [[ -r "$dir/server.env" ]] || return 0
  zk_db_load_state "$dir"
  pid=$(zk_db_pid)
  zk_pid_alive "$pid" "$ZK_DB_DATADIR" || { rm -f "$ZK_DB_PIDFILE"; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 600); do
    zk_pid_alive "$pid" "$ZK_DB_DATADIR" || break
    sleep 0.1
  done
  if zk_pid_alive "$pid" "$ZK_DB_DATADIR"; then
    zk_log "MariaDB (pid $pid) ignored SIGTERM, killing it"
    kill -KILL "$pid" 2>/dev/null || true
    sleep 0.2
  fi
  rm -f "$ZK_DB_PIDFILE"
}

zk_sql_quote() { # prints $1 as a single-quoted SQL literal
  local s=${1//\\/\\\\}
  s=${s//\'/\\\'}
  printf "'%s'" "$s"
}

# Creates the test accounts: zelvik (password with '=' and a quote), nopass
# (empty password) and zelvik_ro (SELECT only), each at localhost (socket)
# and 127.0.0.1 (TCP). root keeps its empty password.
zk_db_create_accounts() {
  local pw ro h sql=""
  pw=$(zk_sql_quote "$ZK_DB_PASSWORD")
  ro=$(zk_sql_quote "$ZK_DB_READONLY_PASSWORD")
  for h in localhost 127.0.0.1; do
    sql+="CREATE USER '$ZK_DB_USER'@'$h' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON *.* TO '$ZK_DB_USER'@'$h';
CREATE USER '$ZK_DB_NOPASS_USER'@'$h';
GRANT ALL PRIVILEGES ON *.* TO '$ZK_DB_NOPASS_USER'@'$h';
CREATE USER '$ZK_DB_READONLY_USER'@'$h' IDENTIFIED BY $ro;
GRANT SELECT ON *.* TO '$ZK_DB_READONLY_USER'@'$h';
"
  done
  zk_db_client -e "$sql"
}

# zk_db_setup DIR: a fresh server with accounts, running.
zk_db_setup() {
  local dir=$1
  zk_db_init "$dir"
  zk_db_start "$dir" || return 1
  zk_db_create_accounts
  zk_log "MariaDB up: port $ZK_DB_PORT, socket $ZK_DB_SOCKET"
}

# zk_xvfb_start DIR: starts Xvfb on a display it picks itself (-displayfd)
# and sets ZK_XVFB_DISPLAY.
zk_xvfb_start() {
  local dir=$1 xvfb pid _ n=""
  xvfb=$(zk_find_tool Xvfb)
  : >"$dir/xvfb.display"
  # -noreset: without it the server resets when its last client leaves and
  # refuses the next one for a moment, which makes end-to-end runs flaky.
  "$xvfb" -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset \
    3>"$dir/xvfb.display" </dev/null >"$dir/xvfb.log" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/xvfb.pid"
  for _ in $(seq 1 200); do            # up to 20 s
    n=$(tr -dc 0-9 <"$dir/xvfb.display")
    [[ -n "$n" ]] && break
    zk_pid_alive "$pid" || break
    sleep 0.1
  done
  if [[ -z "$n" ]]; then
    cat "$dir/xvfb.log" >&2
    zk_die "Xvfb did not start"
  fi
  ZK_XVFB_DISPLAY=":$n"
  zk_log "Xvfb up on $ZK_XVFB_DISPLAY"
}

zk_xvfb_stop() {
  local dir=$1 pid _
  [[ -r "$dir/xvfb.pid" ]] || return 0
  pid=$(cat "$dir/xvfb.pid")
  if zk_pid_alive "$pid" Xvfb; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      zk_pid_alive "$pid" Xvfb || break
      sleep 0.1
    done
    if zk_pid_alive "$pid" Xvfb; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$dir/xvfb.pid"
}

# zk_export_test_env DIR: exports what the tests read.
zk_export_test_env() {
  local dir=$1
  zk_db_load_state "$dir"
  export MYSQL_TCP_PORT="$ZK_DB_PORT"
  export MYSQL_UNIX_PORT="$ZK_DB_SOCKET"
  export ZELVIK_TEST_USER="$ZK_DB_USER"
  export ZELVIK_TEST_PASSWORD="$ZK_DB_PASSWORD"
  export ZELVIK_TEST_NOPASS_USER="$ZK_DB_NOPASS_USER"
  export ZELVIK_TEST_READONLY_USER="$ZK_DB_READONLY_USER"
  export ZELVIK_TEST_READONLY_PASSWORD="$ZK_DB_READONLY_PASSWORD"
  export ZELVIK_TEST_GENERAL_LOG="$ZK_DB_GENLOG"
  export ZELVIK_TEST_ERROR_LOG="$ZK_DB_ERRLOG"
  export ZELVIK_TEST_SERVER_DIR="$dir"
  export ZELVIK_TEST_SERVER_CTL="$ZK_ROOT/scripts/lib/dbctl"
  [[ -n "${ZK_XVFB_DISPLAY:-}" ]] && export ZELVIK_TEST_DISPLAY="$ZK_XVFB_DISPLAY"
  return 0
}

# zk_run_session CMD...: runs CMD in a session of its own and waits for it;
# returns its exit status. A signal to the script then ends the wait at once,
# and zk_cleanup ends CMD with everything it started.
ZK_SESSION=
zk_run_session() {
  local status=0
  setsid "$@" </dev/null &
  ZK_SESSION=$!
  wait "$ZK_SESSION" || status=$?
  ZK_SESSION=
  return "$status"
}

zk_stop_session() {
  [[ -n "$ZK_SESSION" ]] || return 0
  local _
  kill -TERM -- "-$ZK_SESSION" 2>/dev/null || return 0
  for _ in $(seq 1 50); do
    kill -0 -- "-$ZK_SESSION" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$ZK_SESSION" 2>/dev/null || true
  ZK_SESSION=
}

# Stops everything started in ZK_TMP and removes it. Safe to call twice.
zk_cleanup() {
  zk_stop_session
  [[ -n "${ZK_TMP:-}" && -d "$ZK_TMP" ]] || return 0
  zk_xvfb_stop "$ZK_TMP" || true
  zk_db_stop "$ZK_TMP" || true
  rm -rf "$ZK_TMP"
  ZK_TMP=
}

# Installs the traps that run zk_cleanup on every way out.
zk_trap_cleanup() {
  # shellcheck disable=SC2154  # rc is set inside the trap
  trap 'rc=$?; zk_cleanup; exit $rc' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Warns about connection files outside HOME: the program reads them too.
zk_warn_system_config() {
  local f
  for f in /usr/local/share/zelvik/mysql.txt /usr/share/zelvik/mysql.txt /etc/zelvik/mysql.txt; do
    [[ -e "$f" ]] && zk_log "warning: $f exists and is read by the program before \$HOME/.zelvik/mysql.txt"
  done
  return 0
}
