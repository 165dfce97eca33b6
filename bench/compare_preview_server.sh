#!/usr/bin/env bash
# The preview file server beside nginx (Debian's nginx-light, sendfile on) and python3's
# http.server, all on loopback, over one generated project: a page with 100 assets of 1 KB to
# 2 MB and a 200 MB file. For each server, in one run: every asset fetched by 8 parallel curl
# processes, then 500 random single-range reads of the large file, one connection each; wall time of each part and
# the server's peak resident size. Target: within 2x nginx's time and faster than python3's.
#
#   bench/compare_preview_server.sh
#
# Builds an optimised bench_preview_server in build/bench (BUILD_DIR to change it). Needs curl,
# python3 and nginx (nginx-light). Not run by CI.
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

python3 - <<'PY'
import http.client, os, random, socket, subprocess, sys, time

driver, nginx, scratch = os.environ['BENCH_DRIVER'], os.environ['BENCH_NGINX'], os.environ['BENCH_SCRATCH']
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
    running = [subprocess.Popen(['curl', '-sf', '--no-keepalive', '-K', c]) for c in configs]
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
    p = subprocess.Popen([driver, root], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(p.stdout.readline())
    return p, port, lambda: [p.pid], lambda: (p.stdin.close(), p.wait())

def nginx_server():
    port = free_port()
    conf = os.path.join(scratch, 'nginx.conf')
    with open(conf, 'w') as f:
        f.write(f'''daemon off; master_process off; worker_processes 1; pid {scratch}/nginx.pid;
error_log {scratch}/nginx-error.log; events {{ worker_connections 1024; }}
http {{ access_log off; sendfile on; tcp_nopush on; keepalive_timeout 0;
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

print(f'{len(assets)} assets, {total / 1e6:.1f} MB; 500 ranges of up to 64 KB from a {big_size / 1e6:.0f} MB file')
print(f'{"server":<22}{"assets s":>10}{"ranges s":>10}{"total s":>10}{"peak MB":>10}')
results = {}
for name, start in (('brindlemarsh', ours), ('nginx', nginx_server), ('python3 http.server', python_server)):
    p, port, pids, stop = start()
    wait_port(port)
    base = f'http://127.0.0.1:{port}'
    a = fetch_all(base)
    # python3's http.server answers no ranges (each would be the whole 200 MB file): its part is left out.
    r = read_ranges(base) if answers_ranges(base) else None
    peak = peak_kb(pids()) / 1024
    stop()
    results[name] = (a, r)
    ranges_text = f'{r:>10.2f}' if r is not None else f'{"n/a":>10}'
    total_text = f'{a + r:>10.2f}' if r is not None else f'{"n/a":>10}'
    print(f'{name:<22}{a:>10.2f}{ranges_text}{total_text}{peak:>10.1f}')
ours_a, ours_r = results['brindlemarsh']
nginx_a, nginx_r = results['nginx']
python_a, python_r = results['python3 http.server']
if ours_r is None:
    sys.exit('our server answered a range wrongly')
ok = ours_a + ours_r <= 2 * (nginx_a + nginx_r) and ours_a < python_a and (python_r is None or ours_r < python_r)
print('target (within 2x nginx, faster than python3):', 'met' if ok else 'missed')
PY
