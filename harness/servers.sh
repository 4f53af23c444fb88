# shellcheck shell=bash disable=SC2154 # work and www are the sourcing test's
# SPDX-License-Identifier: MIT
# The servers of the repository tests, on 127.0.0.1, each in a root of its own made from
# glow_service_root: nginx serving $www, as a Pi owner serves the published folder, and
# apt-cacher-ng, the caching proxy a lab puts between its Pis and the repository. Sourced after
# harness/lib.sh and harness/packagecheck.sh, with these set:
#   work   a scratch folder of the test's own
#   www    the folder to serve
#   first_port   where to start looking for free ports

web=
web_port=
proxy=
proxy_port=

# listening PORT: something answers on 127.0.0.1:PORT.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# free_port: the first port from first_port on that nothing listens on and that no other test
# running on this machine has taken (two runs at once, in one clone or two, would otherwise take
# the same one, and one would talk to the other's server); it stays this test's while it runs.
free_port() {
    local taken=/tmp/glowdial-ports-$UID
    mkdir -p "$taken"
    (
        flock 9
        port=$first_port
        while listening "$port" || { [ -e "$taken/$port" ] && kill -0 "$(cat "$taken/$port")" 2>/dev/null; }; do
            port=$((port + 1))
        done
        echo "$$" >"$taken/$port"
        echo "$port"
    ) 9>"$taken/.lock"
}

# in_service_root NAME PORT COMMAND...: runs COMMAND in the service root in the background, with
# $www at /srv/www and $work/NAME at /run/NAME, its processes in a namespace of their own so that
# ending it ends them all; waits until PORT answers. The background job's id is in $job.
job=
in_service_root() {
    local name=$1 port=$2 root
    shift 2
    root=$(glow_service_root) || fail "no root with the servers"
    glow_in_root "$root" --unshare-pid --bind "$www" /srv/www --bind "$work/$name" "/run/$name" -- "$@" \
        >>"$work/$name/output.log" 2>&1 &
    job=$!
    for _ in $(seq 100); do
        listening "$port" && return
        kill -0 "$job" 2>/dev/null || break
        sleep 0.1
    done
    cat "$work/$name"/*.log >&2
    fail "$name does not listen on 127.0.0.1:$port"
}

# end_job JOB: ends a server that in_service_root started, if any.
end_job() {
    [ -n "$1" ] || return 0
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

# start_web: nginx serves $www at http://127.0.0.1:$web_port/ (the same port again after
# stop_web).
start_web() {
    [ -n "$web_port" ] || web_port=$(free_port)
    mkdir -p "$work/web"
    cat >"$work/web/nginx.conf" <<NGINX
user www-data;
worker_processes 1;
daemon off;
pid /run/web/nginx.pid;
error_log /run/web/error.log;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    access_log /run/web/access.log;
    server {
        listen 127.0.0.1:$web_port;
        root /srv/www;
    }
}
NGINX
    in_service_root web "$web_port" nginx -c /run/web/nginx.conf -e /run/web/error.log
    web=$job
}
stop_web() { end_job "$web"; web=; }

# start_proxy: apt-cacher-ng at http://127.0.0.1:$proxy_port/, with a cache of its own, passing
# on requests to the web server's port (by default it passes on only those to port 80).
start_proxy() {
    proxy_port=$(free_port)
    mkdir -p "$work/proxy/cache" "$work/proxy/log"
    # apt-cacher-ng runs as its own user.
    chmod 777 "$work/proxy/cache" "$work/proxy/log"
    in_service_root proxy "$proxy_port" apt-cacher-ng -c /etc/apt-cacher-ng ForeGround=1 \
        BindAddress=127.0.0.1 Port="$proxy_port" AllowUserPorts="$web_port" CacheDir=/run/proxy/cache \
        LogDir=/run/proxy/log SocketPath=/run/proxy/socket PidFile=/run/proxy/pid
    proxy=$job
}
stop_proxy() { end_job "$proxy"; proxy=; }
