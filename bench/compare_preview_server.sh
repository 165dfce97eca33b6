#!/usr/bin/env bash
# The preview file server beside nginx (Debian's nginx-light, sendfile on, connections kept
# alive 10 s like ours) and python3's http.server, all on loopback, over one generated project:
# a page with 100 assets of 1 KB to 2 MB and a 200 MB file. Three parts, each server in turn,
# ROUNDS rounds (3 unless given), medians reported:
#   mixed load: every asset fetched by 8 parallel curl processes (each keeps its connection),
#     then 500 random single-range reads of the large file, one connection each;
#   short requests: 8 clients side by side, each sending 2,000 GETs one at a time for the page
#     and its 20 smallest assets (1 to 3 KB) over a kept-alive connection, then one client
#     sending 5,000, through the driver's --load client; the median time from a request's first
#     byte to its answer's last. A server that ends each connection (python3's speaks HTTP/1.0)
#     costs a connect a request.
# Prints wall time of each part and the server's peak resident size, then one RESULT line per
# part (see bench/compare_all.sh). Target: within 1.2x nginx and faster than python3.
#
#   bench/compare_preview_server.sh
#   ROUNDS=5 PREVIEW_SERVER=/path/to/other/bench_preview_server bench/compare_preview_server.sh
#
# Builds an optimised bench_preview_server in build/bench (BUILD_DIR to change it); PREVIEW_SERVER
# serves our side from another build of the driver (an older one, to compare), the load client
# staying this build's. Needs curl, python3 and nginx (nginx-light). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
nginx_bin=${NGINX:-/usr/sbin/nginx}
for tool in curl python3 xargs "$nginx_bin"; do
  command -v "$tool" >/dev/null || { echo "compare_preview_server: $tool is missing (run scripts/setup)" >&2; exit 1; }
done
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target bench_preview_server >/dev/null

scratch=$(mktemp -d)
cleanup() {
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export BENCH_DRIVER=$build/bench/bench_preview_server BENCH_NGINX=$nginx_bin BENCH_SCRATCH=$scratch
export BENCH_SERVER=${PREVIEW_SERVER:-$BENCH_DRIVER} BENCH_ROUNDS=${ROUNDS:-3}

python3 - <<'PY'
import http.client, os, random, socket, statistics, subprocess, sys, time

driver, nginx, scratch = os.environ['BENCH_DRIVER'], os.environ['BENCH_NGINX'], os.environ['BENCH_SCRATCH']
server_bin, rounds = os.environ['BENCH_SERVER'], int(os.environ['BENCH_ROUNDS'])
root = os.path.join(scratch, 'project')
os.makedirs(os.path.join(root, 'assets'))

# 100 assets from 1 KB to 2 MB, spread evenly on a log scale, and the page that names them.
random.seed(50)
names = []
for i in range(100):
    size = int(1024 * (2048 ** (i / 99)))
    name = f'assets/a{i:03d}.bin'
    with open(os.path.join(root, name), 'wb') as f:
        f.write(random.randbytes(size))
    names.append(name)
with open(os.path.join(root, 'index.html'), 'w') as f:
    f.write('<!doctype html>' + ''.join(f'<link rel="preload" href="{n}">' for n in names))
big = os.path.join(root, 'big.bin')
with open(big, 'wb') as f:
    for _ in range(200):
        f.write(random.randbytes(1 << 20))
big_size = os.path.getsize(big)
assets = ['index.html'] + names
small = assets[:21]
total = sum(os.path.getsize(os.path.join(root, n)) for n in assets)
ranges = []
for _ in range(500):
    first = random.randrange(big_size - 65536)
    ranges.append((first, first + random.randrange(1, 65536)))

def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]

def wait_port(port):
    for _ in range(500):
        try:
            socket.create_connection(('127.0.0.1', port), 0.2).close()
            return
        except OSError:
            time.sleep(0.01)
    sys.exit(f'no server on port {port}')

def peak_kb(pids):
    out = 0
    for pid in pids:
        try:
            with open(f'/proc/{pid}/status') as f:
                for line in f:
                    if line.startswith('VmHWM:'):
                        out += int(line.split()[1])
        except OSError:
            pass
    return out

def children(pid):
    try:
        with open(f'/proc/{pid}/task/{pid}/children') as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []

def fetch_all(base):
    # Eight curl processes side by side, each fetching its share of the assets in turn.
    configs = []
    for k in range(8):
        config = os.path.join(scratch, f'assets-{k}')
        with open(config, 'w') as f:
            for n in assets[k::8]:
                f.write(f'url = "{base}/{n}"\noutput = "/dev/null"\n')
        configs.append(config)
    start = time.monotonic()
    running = [subprocess.Popen(['curl', '-sf', '-K', c]) for c in configs]
    if any(p.wait() != 0 for p in running):
        sys.exit(f'{base} did not serve every asset')
    return time.monotonic() - start

def read_ranges(base):
    # One connection a range, as a player seeking through a video makes them.
    port = int(base.rsplit(':', 1)[1])
    start = time.monotonic()
    for a, b in ranges:
        c = http.client.HTTPConnection('127.0.0.1', port)
        c.request('GET', '/big.bin', headers={'Range': f'bytes={a}-{b}'})
        r = c.getresponse()
        body = r.read()
        c.close()
        if r.status != 206 or len(body) != b - a + 1:
            sys.exit(f'{base} answered the range {a}-{b} with {r.status} and {len(body)} bytes')
    return time.monotonic() - start

def answers_ranges(base):
    got = subprocess.run(['curl', '-sf', '-r', '10-19', '--max-filesize', '1000000', f'{base}/big.bin'],
                         capture_output=True).stdout
    with open(big, 'rb') as f:
        f.seek(10)
        return got == f.read(10)

def ours():
    p = subprocess.Popen([server_bin, root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    return p, port, lambda: [p.pid], lambda: (p.stdin.close(), p.wait())

def nginx_server():
    port = free_port()
    conf = os.path.join(scratch, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(f'''daemon off; master_process off; worker_processes 1; pid {scratch}/nginx.pid;
error_log {scratch}/nginx-error.log; events {{ worker_connections 1024; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_timeout 10s; keepalive_requests 100000;
  client_body_temp_path {scratch}/nb; proxy_temp_path {scratch}/np; fastcgi_temp_path {scratch}/nf;
  uwsgi_temp_path {scratch}/nu; scgi_temp_path {scratch}/ns;
  server {{ listen 127.0.0.1:{port}; root {root}; location / {{ add_header Cache-Control no-store; }} }} }}
''')
    p = subprocess.Popen([nginx, '-c', conf, '-p', scratch], stderr=subprocess.DEVNULL)
    return p, port, lambda: [p.pid], lambda: (p.terminate(), p.wait())

def python_server():
    port = free_port()
    p = subprocess.Popen([sys.executable, '-m', 'http.server', str(port), '--bind', '127.0.0.1', '--directory', root],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p, port, lambda: [p.pid], lambda: (p.terminate(), p.wait())

def short_requests(port, clients, requests):
    out = subprocess.run([driver, '--load', str(port), str(clients), str(requests)] + small, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f'the short requests to port {port} failed: {out.stderr.strip()}')
    count, seconds, median_us, p99_us = out.stdout.split()
    return int(count) / float(seconds), float(median_us), float(p99_us)

print(f'{len(assets)} assets, {total / 1e6:.1f} MB; 500 ranges of up to 64 KB from a {big_size / 1e6:.0f} MB file; '
      f'8 x 2,000 and 1 x 5,000 short requests over {len(small)} files; {rounds} rounds, medians')
servers = {}
for name, start in (('brindlemarsh', ours), ('nginx', nginx_server), ('python3 http.server', python_server)):
    p, port, pids, stop = start()
    wait_port(port)
    base = f'http://127.0.0.1:{port}'
    # python3's http.server answers no ranges (each would be the whole 200 MB file): its part is left out.
    servers[name] = dict(port=port, base=base, pids=pids, stop=stop, ranges=answers_ranges(base),
                         a=[], r=[], s=[], s1=[])
for _ in range(rounds):
    for name, srv in servers.items():
        srv['a'].append(fetch_all(srv['base']))
        if srv['ranges']:
            srv['r'].append(read_ranges(srv['base']))
        srv['s'].append(short_requests(srv['port'], 8, 2000))
        srv['s1'].append(short_requests(srv['port'], 1, 5000))

def spread(values):
    return f'{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})'

print(f'{"server":<22}{"assets s":>20}{"ranges s":>20}{"8 x short req/s":>16}{"median us":>11}{"p99 us":>9}'
      f'{"1 x median us":>15}{"peak MB":>9}')
results = {}
for name, srv in servers.items():
    peak = peak_kb(srv['pids']()) / 1024
    srv['stop']()
    a = statistics.median(srv['a'])
    r = statistics.median(srv['r']) if srv['r'] else None
    short = tuple(statistics.median(x[k] for x in srv['s']) for k in range(3))
    one = statistics.median(x[1] for x in srv['s1'])
    results[name] = (a, r, short, one)
    short_text = f'{short[0]:>16.0f}{short[1]:>11.1f}{short[2]:>9.1f}{one:>15.1f}'
    print(f'{name:<22}{spread(srv["a"]):>20}{spread(srv["r"]) if srv["r"] else "n/a":>20}{short_text}{peak:>9.1f}')
ours_a, ours_r, ours_s, ours_1 = results['brindlemarsh']
nginx_a, nginx_r, nginx_s, nginx_1 = results['nginx']
python_a, python_r, python_s, _ = results['python3 http.server']
if ours_r is None:
    sys.exit('our server answered a range wrongly')
mixed, nginx_mixed = ours_a + ours_r, nginx_a + nginx_r
ok = (mixed <= 1.2 * nginx_mixed and ours_s[1] <= 1.2 * nginx_s[1] and ours_1 <= 1.2 * nginx_1 and ours_a < python_a
      and (python_r is None or ours_r < python_r) and ours_s[1] < python_s[1])
print('target (within 1.2x nginx, faster than python3):', 'met' if ok else 'missed')
print(f'RESULT|preview server, mixed load ({len(assets)} assets by 8 curls, 500 ranges)|nginx {nginx_mixed:.2f} s'
      f'|{mixed:.2f} s|{mixed / nginx_mixed:.2f}x')
print(f'RESULT|preview server, short requests (8 kept-alive connections, median)|nginx {nginx_s[1]:.1f} us/request'
      f'|{ours_s[1]:.1f} us/request|{ours_s[1] / nginx_s[1]:.2f}x')
print(f'RESULT|preview server, short requests (one kept-alive connection, median)|nginx {nginx_1:.1f} us/request'
      f'|{ours_1:.1f} us/request|{ours_1 / nginx_1:.2f}x')
PY
