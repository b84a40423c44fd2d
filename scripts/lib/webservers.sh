# shellcheck shell=bash
# Shared by scripts/serve and the end-to-end tests: lays out Apache,
# nginx + fcgiwrap or lighttpd instances from the templates in deploy/, or
# nginx or Apache in front of resident zipcgi processes in FastCGI mode,
# starts each server in a process group of its own and stops it by that
# group (the FastCGI processes by their ids).
#
# Source it; it sets nothing but functions and ZIPCGI_ROOT.

ZIPCGI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The address space one run of the program may take (bytes), for the
# fcgiwrap and lighttpd start lines; Apache's RLimitMEM in
# deploy/apache/zipcgi.conf says the same. Entries stream: this bounds a
# decoder's dictionary or window (a quarter of it), not an entry's size.
ZIPCGI_MEMORY_LIMIT=${ZIPCGI_MEMORY_LIMIT:-1073741824}

# The user that runs the CGI program: Apache refuses to run it as root, so
# a root start hands it to www-data; anybody else runs it as themselves.
cgi_user() {
  if [[ $(id -u) -eq 0 ]]; then echo www-data; else id -un; fi
}

# Runs a command as the CGI user.
as_cgi_user() {
  if [[ $(id -u) -eq 0 ]]; then
    setpriv --reuid=www-data --regid=www-data --clear-groups -- "$@"
  else
    "$@"
  fi
}

# Prints each path that the CGI user cannot read (folders: cannot list and
# enter; files: cannot read). Returns 1 if any. One process checks them
# all, so a folder of thousands of archives is checked at once.
unreadable_by_cgi_user() {
  [[ $# -gt 0 ]] || return 0
  printf '%s\0' "$@" | as_cgi_user bash -c '
    bad=0
    while IFS= read -r -d "" path; do
      if [[ -d $path ]]; then [[ -r $path && -x $path ]] && continue
      else [[ -r $path ]] && continue; fi
      printf "%s\n" "$path"
      bad=1
    done
    exit $bad'
}

# free_port_in FIRST-LAST: a port of that range that nothing listens on
# now, drawn at random (so that runs side by side seldom try the same one).
free_port_in() {
  python3 - "$1" <<'EOF'
import random, socket, sys
first, last = (int(n) for n in sys.argv[1].split("-"))
for port in random.sample(range(first, last + 1), min(500, last - first + 1)):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
        print(port)
        sys.exit(0)
sys.exit("no free port in " + sys.argv[1])
EOF
}

# A TCP port on 127.0.0.1 that is free right now: the kernel's choice, or
# with ZIPCGI_PORTS=FIRST-LAST one of those, for a machine whose firewall
# or other services leave only some ports.
free_port() {
  if [[ -n ${ZIPCGI_PORTS:-} ]]; then
    free_port_in "$ZIPCGI_PORTS"
    return
  fi
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# render_template SRC DST NAME=VALUE...: copies SRC to DST with every
# @NAME@ replaced by VALUE.
render_template() {
  local src=$1 dst=$2 text pair
  shift 2
  text=$(<"$src")
  # Paths may hold '&', which bash 5.2 would otherwise read as "the match".
  shopt -u patsub_replacement 2>/dev/null || true
  for pair in "$@"; do
    text=${text//"@${pair%%=*}@"/"${pair#*=}"}
  done
  if [[ $text =~ @[A-Z_]+@ ]]; then
    echo "render_template: $src: no value for ${BASH_REMATCH[0]}" >&2
    return 1
  fi
  printf '%s\n' "$text" >"$dst"
}

# view_sandbox MARK: the program's ZIPCGI_VIEW_SANDBOX for a hardening MARK:
# "on" with the hardening (MARK empty), "off" without ("# ").
view_sandbox() {
  if [[ -z $1 ]]; then printf on; else printf off; fi
}

# start_group VAR LOG CMD...: starts CMD in a new session, and so a process
# group of its own, with output to LOG, and sets VAR to its pid, which is
# also the group's id. (Not through $(...): the server would then be the
# child of a subshell, and nobody could wait for it.)
start_group() {
  local var=$1 log=$2
  shift 2
  setsid "$@" </dev/null >>"$log" 2>&1 &
  printf -v "$var" '%s' "$!"
}

# stop_group PID [GRACE]: ends the process group PID (TERM, then KILL after
# GRACE seconds, 5 by default) and reaps its leader if it is our child.
stop_group() {
  local pid=$1 grace=${2:-5} i
  [[ -n $pid ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 -- "-$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# wait_for_port PORT PID LOG: waits until something accepts connections on
# 127.0.0.1:PORT, failing with the log if PID dies first or 15 s pass.
wait_for_port() {
  local port=$1 pid=$2 log=$3 i
  for ((i = 0; i < 150; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "server exited during start; its output:" >&2
      cat "$log" >&2
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on 127.0.0.1:$port after 15 s; server output:" >&2
  cat "$log" >&2
  return 1
}

# user_lines apache|nginx: the configuration lines that name the CGI user.
user_lines() {
  [[ $(id -u) -eq 0 ]] || return 0
  case $1 in
    apache) printf 'User www-data\nGroup www-data' ;;
    nginx) printf 'user www-data www-data;' ;;
    lighttpd) printf 'server.username = "www-data"\nserver.groupname = "www-data"' ;;
  esac
}

# start_apache RUN DOCROOT CGI_DIR PORT HARDEN: lays out an Apache instance
# in RUN serving DOCROOT on 127.0.0.1:PORT, with CGI_DIR/zipcgi answering
# every .zip, and starts it. HARDEN is 1 for the view-request headers, 0
# without. Sets APACHE_PID (the process group to stop).
start_apache() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 harden=$5 mark=''
  [[ $harden == 1 ]] || mark='# '
  require_tools apache2 || return 1
  mkdir -p "$run"
  render_template "$ZIPCGI_ROOT/deploy/apache/zipcgi.conf" "$run/zipcgi.conf" \
    "CGI_DIR=$cgi_dir" "HARDEN=$mark" "VIEW_SANDBOX=$(view_sandbox "$mark")" || return 1
  render_template "$ZIPCGI_ROOT/deploy/apache/instance.conf.in" "$run/httpd.conf" \
    "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines apache)" || return 1
  start_apache_instance "$run" "$port"
}

# start_apache_instance RUN PORT: Apache on RUN/httpd.conf, in a process
# group of its own (APACHE_PID), once it answers on PORT.
start_apache_instance() {
  local run=$1 port=$2
  rm -f "$run/httpd.pid" "$run/cgid.sock"*
  # Debian's apache2 reads APACHE_* variables only through apache2ctl and
  # /etc/apache2; this configuration needs none of them.
  start_group APACHE_PID "$run/server.log" /usr/sbin/apache2 -d "$run" -f "$run/httpd.conf" -DFOREGROUND
  wait_for_port "$port" "$APACHE_PID" "$run/server.log"
}

# write_nginx_conf RUN DOCROOT CGI_DIR PORT SOCKET MARK: the instance's
# configuration from deploy/nginx, its location passing to SOCKET (MARK
# comments the hardening lines out), with ZIPCGI_NGINX_WORKERS worker
# processes (by default one).
write_nginx_conf() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 sock=$5 mark=$6
  cp "$ZIPCGI_ROOT/deploy/nginx/zipcgi-http.conf" "$run/zipcgi-http.conf"
  render_template "$ZIPCGI_ROOT/deploy/nginx/zipcgi-location.conf.in" "$run/zipcgi-location.conf" \
    "CGI_DIR=$cgi_dir" "FCGI_SOCKET=$sock" "HARDEN=$mark" "VIEW_SANDBOX=$(view_sandbox "$mark")" || return 1
  render_template "$ZIPCGI_ROOT/deploy/nginx/instance.conf.in" "$run/nginx.conf" \
    "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines nginx)" \
    "WORKERS=${ZIPCGI_NGINX_WORKERS:-1}"
}

# start_nginx_instance RUN PORT: nginx on that configuration, in a process
# group of its own (NGINX_PID), once it answers on PORT.
start_nginx_instance() {
  local run=$1 port=$2
  start_group NGINX_PID "$run/server.log" /usr/sbin/nginx -p "$run" -c "$run/nginx.conf" -e "$run/error.log" -g 'daemon off;'
  wait_for_port "$port" "$NGINX_PID" "$run/server.log"
}

# start_nginx RUN DOCROOT CGI_DIR PORT HARDEN: nginx in front of
# fcgiwrap. Sets NGINX_PID and FCGIWRAP_PID (two process groups to stop).
start_nginx() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 harden=$5 mark='' sock i
  [[ $harden == 1 ]] || mark='# '
  local tool
  for tool in nginx fcgiwrap; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || {
      echo "$tool is not installed (Debian package $tool)" >&2
      return 1
    }
  done
  mkdir -p "$run/tmp" "$run/fcgiwrap"
  sock=$run/fcgiwrap/fcgiwrap.sock
  # fcgiwrap creates its socket as the CGI user.
  [[ $(id -u) -ne 0 ]] || chown www-data:www-data "$run/fcgiwrap"
  write_nginx_conf "$run" "$docroot" "$cgi_dir" "$port" "$sock" "$mark" || return 1

  # A socket left by an earlier run makes fcgiwrap fail to bind. An empty
  # environment keeps the server's own variables out of every CGI run: the
  # program sees only what nginx passes. One worker per core, each capped in
  # address space (its CGI runs inherit the limit). -f hands the program's
  # standard error to nginx's error log, as Debian's fcgiwrap.service does.
  local as_user=()
  [[ $(id -u) -ne 0 ]] || as_user=(/usr/bin/setpriv --reuid=www-data --regid=www-data --clear-groups --)
  rm -f "$sock"
  start_group FCGIWRAP_PID "$run/fcgiwrap.log" env -i "${as_user[@]}" \
    /usr/bin/prlimit --as="$ZIPCGI_MEMORY_LIMIT" -- /usr/sbin/fcgiwrap -f -c "$(nproc)" -s "unix:$sock"
  for ((i = 0; i < 100; i++)); do
    [[ -S $sock ]] && break
    kill -0 "$FCGIWRAP_PID" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -S $sock ]]; then
    echo "fcgiwrap did not create $sock; its output:" >&2
    cat "$run/fcgiwrap.log" >&2
    return 1
  fi

  start_nginx_instance "$run" "$port"
}

# require_tools TOOL...: fails, naming its Debian package, unless each is
# installed (the package is named like the tool).
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || [[ -x /usr/bin/$tool ]] || {
      echo "$tool is not installed (Debian package $tool)" >&2
      return 1
    }
  done
}

# start_fastcgi_processes RUN CGI_DIR SOCKET DOCROOT [PROCESSES]: zipcgi in
# FastCGI mode on SOCKET, started by spawn-fcgi: one supervisor keeping
# PROCESSES workers (by default two, so that requests really are spread),
# which read archives beneath DOCROOT only. Sets FASTCGI_PIDS (the file that
# lists the supervisor, for stop_fastcgi).
start_fastcgi_processes() {
  local run=$1 cgi_dir=$2 sock=$3 docroot=$4 processes=${5:-2}
  # spawn-fcgi binds the socket, hands it to the CGI user, forks the
  # program in a session of its own, writes its id to the pid file and
  # exits; an environment of the program's own settings only and the
  # memory cap as for fcgiwrap.
  local as_user=()
  [[ $(id -u) -ne 0 ]] || as_user=(-u www-data -g www-data -U www-data -G www-data)
  rm -f "$sock"
  FASTCGI_PIDS=$run/fastcgi.pids
  if ! env -i ZIPCGI_FCGI_WORKERS="$processes" ZIPCGI_ARCHIVE_ROOTS="$docroot" \
      /usr/bin/prlimit --as="$ZIPCGI_MEMORY_LIMIT" -- /usr/bin/spawn-fcgi -F 1 "${as_user[@]}" \
      -P "$FASTCGI_PIDS" -s "$sock" -- "$cgi_dir/zipcgi" >"$run/fastcgi.log" 2>&1 || [[ ! -S $sock ]]; then
    echo "spawn-fcgi did not create $sock; its output:" >&2
    cat "$run/fastcgi.log" >&2
    return 1
  fi
}

# start_nginx_fastcgi RUN DOCROOT CGI_DIR PORT HARDEN [PROCESSES]: nginx in
# front of resident zipcgi processes in FastCGI mode (PROCESSES of them, by
# default two), started by spawn-fcgi on a socket of their own. Sets NGINX_PID (a process group to stop) and
# FASTCGI_PIDS (the file that lists the processes, for stop_fastcgi). With
# ZIPCGI_NGINX_FCGI_KEEPALIVE=N nginx keeps its connections to them
# (fastcgi_keep_conn on; keepalive N in an upstream).
start_nginx_fastcgi() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 harden=$5 processes=${6:-2} mark='' sock
  [[ $harden == 1 ]] || mark='# '
  require_tools nginx spawn-fcgi || return 1
  mkdir -p "$run/tmp" "$run/fastcgi"
  sock=$run/fastcgi/zipcgi.sock
  write_nginx_conf "$run" "$docroot" "$cgi_dir" "$port" "$sock" "$mark" || return 1
  if [[ -n ${ZIPCGI_NGINX_FCGI_KEEPALIVE:-} ]]; then
    # Connections to the processes kept open between requests: an upstream
    # with that many idle ones cached per nginx worker.
    printf 'upstream zipcgi_fastcgi {\n    server unix:%s;\n    keepalive %s;\n}\n' "$sock" \
      "$ZIPCGI_NGINX_FCGI_KEEPALIVE" >>"$run/zipcgi-http.conf"
    sed -i "s|^    fastcgi_pass unix:$sock;|    fastcgi_pass zipcgi_fastcgi;\\n    fastcgi_keep_conn on;|" \
      "$run/zipcgi-location.conf"
    grep -q 'fastcgi_keep_conn on' "$run/zipcgi-location.conf" || return 1
  fi
  start_fastcgi_processes "$run" "$cgi_dir" "$sock" "$docroot" "$processes" || return 1
  start_nginx_instance "$run" "$port"
}

# write_apache_fastcgi_conf RUN DOCROOT PORT SOCKET MARK: the instance of
# deploy/apache/instance.conf.in with deploy/apache/zipcgi-fastcgi.conf in
# place of the CGI mapping: the shipped file filled in as the install fills
# it in (only the socket differs), included after the modules it needs, as
# an administrator's a2enmod + Include does it. MARK comments the
# hardening lines out.
write_apache_fastcgi_conf() {
  local run=$1 docroot=$2 port=$3 sock=$4 mark=$5 module
  mkdir -p "$run"
  render_template "$ZIPCGI_ROOT/deploy/apache/zipcgi-fastcgi.conf" "$run/zipcgi-fastcgi.conf" \
    "FASTCGI_SOCKET=$sock" "HARDEN=$mark" "VIEW_SANDBOX=$(view_sandbox "$mark")" || return 1
  for module in proxy proxy_fcgi headers; do
    [[ -f /usr/lib/apache2/modules/mod_$module.so ]] || {
      echo "mod_$module is missing (Debian package apache2)" >&2
      return 1
    }
  done
  # The instance's own file already loads mod_headers.
  printf '%s\n' \
    'LoadModule proxy_module /usr/lib/apache2/modules/mod_proxy.so' \
    'LoadModule proxy_fcgi_module /usr/lib/apache2/modules/mod_proxy_fcgi.so' \
    "Include \"$run/zipcgi-fastcgi.conf\"" >"$run/zipcgi.conf"
  render_template "$ZIPCGI_ROOT/deploy/apache/instance.conf.in" "$run/httpd.conf" \
    "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines apache)"
}

# start_apache_fastcgi RUN DOCROOT CGI_DIR PORT HARDEN: Apache (event MPM,
# mod_proxy_fcgi) in front of resident zipcgi processes in FastCGI mode,
# started by spawn-fcgi on a socket of their own. Sets APACHE_PID (a
# process group to stop) and FASTCGI_PIDS (for stop_fastcgi).
start_apache_fastcgi() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 harden=$5 mark='' sock
  [[ $harden == 1 ]] || mark='# '
  require_tools apache2 spawn-fcgi || return 1
  mkdir -p "$run/fastcgi"
  sock=$run/fastcgi/zipcgi.sock
  write_apache_fastcgi_conf "$run" "$docroot" "$port" "$sock" "$mark" || return 1
  start_fastcgi_processes "$run" "$cgi_dir" "$sock" "$docroot" || return 1
  start_apache_instance "$run" "$port"
}

# stop_fastcgi PIDFILE: ends each process the pid file lists and every
# process it started (TERM, then KILL after two seconds). spawn-fcgi starts
# the program in a session of its own, so the listed pid is also its process
# group's id: the group takes the workers along, whatever the program does
# with them. They are not our children: nothing to reap.
stop_fastcgi() {
  local file=$1 pid i target
  [[ -n $file && -f $file ]] || return 0
  # The file's last line has no line end.
  for pid in $(<"$file"); do
    [[ $pid =~ ^[0-9]+$ ]] || continue
    # The process group from /proc/PID/stat: after the name in parentheses,
    # the state, the parent and the group.
    local stat fields=()
    target=$pid
    stat=$(<"/proc/$pid/stat") 2>/dev/null || stat=''
    read -r -a fields <<<"${stat##*) }"
    [[ ${fields[2]:-} == "$pid" ]] && target=-$pid
    kill -TERM -- "$target" 2>/dev/null || continue
    for ((i = 0; i < 20; i++)); do
      kill -0 -- "$target" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "$target" 2>/dev/null || true
  done
}

# stop_fcgiwrap PID: fcgiwrap's workers ignore SIGTERM, and it holds no
# state worth a long wait: its group gets a second, then SIGKILL.
stop_fcgiwrap() {
  stop_group "$1" 1
}

# start_lighttpd RUN DOCROOT CGI_DIR PORT HARDEN [debian]: the same with
# lighttpd, which runs a CGI with a PATH_INFO only from inside the document
# root: the program is copied to DOCROOT/zipcgi-bin/zipcgi. The instance's
# configuration is deploy/lighttpd/instance.conf.in, or with "debian" the
# machine's own /etc/lighttpd (Debian's default lighttpd.conf) copied into
# RUN, with deploy/lighttpd/zipcgi.conf put in its conf-available/ and
# enabled by Debian's lighttpd-enable-mod. Either way lighttpd starts under
# the memory cap, which its CGI runs inherit. Sets LIGHTTPD_PID.
start_lighttpd() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 harden=$5 base=${6:-} mark='' conf
  [[ $harden == 1 ]] || mark='# '
  command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] || {
    echo "lighttpd is not installed (Debian package lighttpd)" >&2
    return 1
  }
  mkdir -p "$run" "$docroot/zipcgi-bin"
  cp "$cgi_dir/zipcgi" "$docroot/zipcgi-bin/zipcgi"
  if [[ $base == debian ]]; then
    conf=$run/etc-lighttpd/lighttpd.conf
    lay_out_debian_lighttpd "$run" "$docroot" "$port" "$mark" || return 1
  else
    conf=$run/lighttpd.conf
    render_template "$ZIPCGI_ROOT/deploy/lighttpd/zipcgi.conf" "$run/zipcgi.conf" "HARDEN=$mark" \
      "VIEW_SANDBOX=$(view_sandbox "$mark")" "BREAKAGE_LOG=$run/breakage.log" || return 1
    render_template "$ZIPCGI_ROOT/deploy/lighttpd/instance.conf.in" "$conf" \
      "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines lighttpd)" || return 1
    # lighttpd opens its access log and the program's log after dropping
    # to www-data.
    : >"$run/access.log"
    : >"$run/breakage.log"
    [[ $(id -u) -ne 0 ]] || chown www-data:www-data "$run/access.log" "$run/breakage.log"
  fi
  rm -f "$run/lighttpd.pid"
  start_group LIGHTTPD_PID "$run/server.log" \
    /usr/bin/prlimit --as="$ZIPCGI_MEMORY_LIMIT" -- /usr/sbin/lighttpd -D -f "$conf"
  wait_for_port "$port" "$LIGHTTPD_PID" "$run/server.log"
}

# lay_out_debian_lighttpd RUN DOCROOT PORT HARDEN_MARK: RUN/etc-lighttpd, a
# copy of /etc/lighttpd as Debian ships it, with the zipcgi module enabled
# the way an administrator does it, and only the lines that name the
# machine's port, folders and user changed.
lay_out_debian_lighttpd() {
  local run=$1 docroot=$2 port=$3 mark=$4 etc=$1/etc-lighttpd
  [[ -f /etc/lighttpd/lighttpd.conf && -x /usr/sbin/lighttpd-enable-mod ]] || {
    echo "Debian's /etc/lighttpd/lighttpd.conf or lighttpd-enable-mod is missing (Debian package lighttpd)" >&2
    return 1
  }
  rm -rf "$etc"
  cp -a /etc/lighttpd "$etc"
  rm -f "$etc"/conf-enabled/*zipcgi*.conf
  # The program's log beside lighttpd's error log, as in Debian's
  # /var/log/lighttpd (moved below).
  render_template "$ZIPCGI_ROOT/deploy/lighttpd/zipcgi.conf" "$etc/conf-available/50-zipcgi.conf" "HARDEN=$mark" \
    "VIEW_SANDBOX=$(view_sandbox "$mark")" "BREAKAGE_LOG=$run/log/breakage.log" || return 1
  # lighttpd-enable-mod works on /etc/lighttpd only: a copy of the tool
  # pointed at the private copy enables the module there, and the machine's
  # stays untouched (no mount namespace, which a chroot or container whose /
  # is no mount point cannot give).
  sed 's|^my \$confdir = "/etc/lighttpd/";$|my $confdir = $ENV{ZIPCGI_LIGHTTPD_ETC} . "/";|' \
    /usr/sbin/lighttpd-enable-mod >"$run/lighttpd-enable-mod"
  grep -q 'ZIPCGI_LIGHTTPD_ETC' "$run/lighttpd-enable-mod" || {
    echo "lighttpd-enable-mod no longer names its folder as this script expects" >&2
    return 1
  }
  ZIPCGI_LIGHTTPD_ETC=$etc perl "$run/lighttpd-enable-mod" zipcgi >"$run/enable-mod.log" 2>&1 ||
    { echo "lighttpd-enable-mod zipcgi failed:" >&2; cat "$run/enable-mod.log" >&2; return 1; }
  # lighttpd opens its error log after dropping to www-data.
  mkdir -p "$run/uploads" "$run/log"
  [[ $(id -u) -ne 0 ]] || chown www-data:www-data "$run/uploads" "$run/log"
  local text line
  shopt -u patsub_replacement 2>/dev/null || true
  text=$(<"$etc/lighttpd.conf")
  # Each line must be there as Debian wrote it; a changed default is an
  # error here, not a server on port 80.
  for line in 'server.document-root        = "/var/www/html"' \
              'server.upload-dirs          = ( "/var/cache/lighttpd/uploads" )' \
              'server.errorlog             = "/var/log/lighttpd/error.log"' \
              'server.pid-file             = "/run/lighttpd.pid"' \
              'server.port                 = 80' \
              'include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port' \
              'include "/etc/lighttpd/conf-enabled/*.conf"'; do
    [[ $text == *"$line"* ]] || { echo "Debian's lighttpd.conf no longer has: $line" >&2; return 1; }
  done
  text=${text//'"/var/www/html"'/"\"$docroot\""}
  text=${text//'"/var/cache/lighttpd/uploads"'/"\"$run/uploads\""}
  text=${text//'"/var/log/lighttpd/error.log"'/"\"$run/log/error.log\""}
  text=${text//'"/run/lighttpd.pid"'/"\"$run/lighttpd.pid\""}
  text=${text//'server.port                 = 80'/"server.port = $port"$'\n'"server.bind = \"127.0.0.1\""}
  text=${text//'include_shell "/usr/share/lighttpd/use-ipv6.pl " + server.port'/'# (IPv6 listener left out)'}
  text=${text//'"/etc/lighttpd/conf-enabled/*.conf"'/"\"$etc/conf-enabled/*.conf\""}
  if [[ $(id -u) -ne 0 ]]; then
    text=$(grep -v '^server\.\(user\|group\)name' <<<"$text")
  fi
  printf '%s\n' "$text" >"$etc/lighttpd.conf"
}
