# Shared by the benchmark scripts (sourced, not run): a private nginx on a free loopback port
# serving a generated file, /usr/bin/time measurements, and medians.

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# make_payload DIR SIZE_BYTES: DIR/www/file of random bytes (kept when it already has the size).
make_payload() {
  local dir=$1 size=$2
  mkdir -p "$dir/www"
  if [ "$(stat -c %s "$dir/www/file" 2>/dev/null || echo 0)" != "$size" ]; then
    head -c "$size" /dev/urandom >"$dir/www/file"
  fi
  chmod 755 "$dir" "$dir/www"
  chmod 644 "$dir/www/file"
}

# start_nginx DIR: serves DIR/www on a free port; sets NGINX_PID and NGINX_PORT. With
# NGINX_TLS_CERT and NGINX_TLS_KEY set it also serves it over TLS on NGINX_TLS_PORT.
start_nginx() {
  local dir=$1
  NGINX_PORT=$(free_port)
  local tls=""
  if [ -n "${NGINX_TLS_CERT:-}" ]; then
    NGINX_TLS_PORT=$(free_port)
    tls="listen 127.0.0.1:$NGINX_TLS_PORT ssl http2; ssl_certificate $NGINX_TLS_CERT;
    ssl_certificate_key $NGINX_TLS_KEY;"
  fi
  mkdir -p "$dir/nginx/logs" "$dir/nginx/tmp"
  cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes 1;
error_log $dir/nginx/logs/error.log warn;
pid $dir/nginx/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $dir/nginx/tmp/body;
  proxy_temp_path $dir/nginx/tmp/proxy;
  fastcgi_temp_path $dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $dir/nginx/tmp/uwsgi;
  scgi_temp_path $dir/nginx/tmp/scgi;
  types { application/octet-stream bin; text/html html; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $tls
    root $dir/www;
  }
}
CONF
  nginx -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -g 'daemon off;' 2>"$dir/nginx/logs/stderr" &
  NGINX_PID=$!
  local i
  for i in $(seq 1 100); do
    if curl -s -o /dev/null -r 0-0 "http://127.0.0.1:$NGINX_PORT/file"; then return 0; fi
    if ! kill -0 "$NGINX_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$dir/nginx/logs/stderr" "$dir/nginx/logs/error.log" >&2 2>/dev/null
  return 1
}

stop_nginx() {
  if [ -n "${NGINX_PID:-}" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
    NGINX_PID=
  fi
}

# measure NAME OUTFILE EXPECTED_SIZE COMMAND...: runs the command under /usr/bin/time, appends
# "NAME wall cpu rss_kib" to $RESULTS, or "NAME FAILED" when it failed or the output (unless
# OUTFILE is -) does not have the expected size, or (with CHECK_CONTENT=1) differs from
# $WORK/www/file.
measure() {
  local name=$1 out=$2 size=$3
  shift 3
  [ "$out" != - ] && rm -f "$out"
  local t=$WORK/time.$$
  if /usr/bin/time -f '%e %U %S %M' -o "$t" "$@" >/dev/null 2>"$WORK/stderr.$name"; then
    if [ "$out" = - ] || { [ "$(stat -c %s "$out" 2>/dev/null || echo -1)" = "$size" ] &&
      { [ "${CHECK_CONTENT:-0}" != 1 ] || cmp -s "$out" "$WORK/www/file"; }; }; then
      awk -v n="$name" '{ printf "%s %.3f %.3f %d\n", n, $1, $2 + $3, $4 }' "$t" >>"$RESULTS"
      [ "$out" != - ] && rm -f "$out"
      return 0
    fi
    echo "$name: output has $(stat -c %s "$out" 2>/dev/null || echo no) bytes (expected $size)" \
      "or differs from the served file" >&2
  else
    echo "$name: failed (status $?):" >&2
    head -c 2000 "$WORK/stderr.$name" >&2
  fi
  echo "$name FAILED" >>"$RESULTS"
  [ "$out" != - ] && rm -f "$out"
  return 1
}

# summary: one row per contender with the medians of wall time, CPU time and peak RSS.
summary() {
  /usr/bin/python3 - "$RESULTS" "$@" <<'PY'
import statistics, sys
rows = {}
order = []
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] not in rows:
        rows[f[0]] = []
        order.append(f[0])
    rows[f[0]].append(None if f[1] == "FAILED" else tuple(map(float, f[1:4])))
print(f"{'contender':<16}{'runs':>5}{'failed':>7}{'wall s':>9}{'cpu s':>9}{'rss MiB':>9}")
for name in order:
    ok = [r for r in rows[name] if r]
    failed = len(rows[name]) - len(ok)
    if not ok:
        print(f"{name:<16}{len(rows[name]):>5}{failed:>7}   FAILED (no time reported)")
        continue
    med = [statistics.median(r[i] for r in ok) for i in range(3)]
    print(f"{name:<16}{len(rows[name]):>5}{failed:>7}{med[0]:>9.3f}{med[1]:>9.3f}{med[2]/1024:>9.1f}")
PY
}
