# shellcheck shell=bash
# Shared by scripts/serve and the end-to-end tests: lays out Apache,
# nginx + fcgiwrap or lighttpd instances from the templates in deploy/, starts each
# server in a process group of its own and stops it by that group.
#
# Source it; it sets nothing but functions and ZIPCGI_ROOT.

ZIPCGI_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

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

# A TCP port on 127.0.0.1 that is free right now.
free_port() {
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

# stop_group PID: ends the process group PID (TERM, then KILL after 5 s)
# and reaps its leader if it is our child.
stop_group() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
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
  command -v apache2 >/dev/null || [[ -x /usr/sbin/apache2 ]] || {
    echo "apache2 is not installed (Debian package apache2)" >&2
    return 1
  }
  mkdir -p "$run"
  render_template "$ZIPCGI_ROOT/deploy/apache/zipcgi.conf" "$run/zipcgi.conf" \
    "CGI_DIR=$cgi_dir" "HARDEN=$mark" || return 1
  render_template "$ZIPCGI_ROOT/deploy/apache/instance.conf.in" "$run/httpd.conf" \
    "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines apache)" || return 1
  rm -f "$run/httpd.pid" "$run/cgid.sock"*
  # Debian's apache2 reads APACHE_* variables only through apache2ctl and
  # /etc/apache2; this configuration needs none of them.
  start_group APACHE_PID "$run/server.log" /usr/sbin/apache2 -d "$run" -f "$run/httpd.conf" -DFOREGROUND
  wait_for_port "$port" "$APACHE_PID" "$run/server.log"
}

# start_nginx RUN DOCROOT CGI_DIR PORT HARDEN: the same with nginx and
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
  cp "$ZIPCGI_ROOT/deploy/nginx/zipcgi-http.conf" "$run/zipcgi-http.conf"
  render_template "$ZIPCGI_ROOT/deploy/nginx/zipcgi-location.conf.in" "$run/zipcgi-location.conf" \
    "CGI_DIR=$cgi_dir" "FCGI_SOCKET=$sock" "HARDEN=$mark" || return 1
  render_template "$ZIPCGI_ROOT/deploy/nginx/instance.conf.in" "$run/nginx.conf" \
    "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines nginx)" || return 1

  # A socket left by an earlier run makes fcgiwrap fail to bind. An empty
  # environment keeps the server's own variables out of every CGI run: the
  # program sees only what nginx passes.
  local as_user=()
  [[ $(id -u) -ne 0 ]] || as_user=(/usr/bin/setpriv --reuid=www-data --regid=www-data --clear-groups --)
  rm -f "$sock"
  start_group FCGIWRAP_PID "$run/fcgiwrap.log" env -i "${as_user[@]}" /usr/sbin/fcgiwrap -c 4 -s "unix:$sock"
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

  start_group NGINX_PID "$run/server.log" /usr/sbin/nginx -p "$run" -c "$run/nginx.conf" -e "$run/error.log" -g 'daemon off;'
  wait_for_port "$port" "$NGINX_PID" "$run/server.log"
}

# start_lighttpd RUN DOCROOT CGI_DIR PORT HARDEN: the same with lighttpd,
# which runs a CGI with a PATH_INFO only from inside the document root: the
# program is copied to DOCROOT/zipcgi-bin/zipcgi. Sets LIGHTTPD_PID.
start_lighttpd() {
  local run=$1 docroot=$2 cgi_dir=$3 port=$4 harden=$5 mark=''
  [[ $harden == 1 ]] || mark='# '
  command -v lighttpd >/dev/null || [[ -x /usr/sbin/lighttpd ]] || {
    echo "lighttpd is not installed (Debian package lighttpd)" >&2
    return 1
  }
  mkdir -p "$run" "$docroot/zipcgi-bin"
  cp "$cgi_dir/zipcgi" "$docroot/zipcgi-bin/zipcgi"
  render_template "$ZIPCGI_ROOT/deploy/lighttpd/zipcgi.conf" "$run/zipcgi.conf" "HARDEN=$mark" || return 1
  render_template "$ZIPCGI_ROOT/deploy/lighttpd/instance.conf.in" "$run/lighttpd.conf" \
    "RUN_DIR=$run" "DOCROOT=$docroot" "PORT=$port" "USER_LINES=$(user_lines lighttpd)" || return 1
  rm -f "$run/lighttpd.pid"
  start_group LIGHTTPD_PID "$run/server.log" /usr/sbin/lighttpd -D -f "$run/lighttpd.conf"
  wait_for_port "$port" "$LIGHTTPD_PID" "$run/server.log"
}
