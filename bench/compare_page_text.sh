#!/usr/bin/env bash
# Our page-to-text conversion beside `lynx -dump -nolist`, `w3m -dump` and html2markdown.py3
# (python3-html2text) on real pages, in one run, by size class (to 100 KB, to 1 MB, to 5 MiB):
# wall time and peak memory summed over the class, and the word-multiset recall and precision
# of our words against each peer's (recall: the share of the peer's words we also give;
# precision: the share of ours the peer also gives). The agreement figures are also given for
# the pages that have no nav, header or footer element, which we leave out on purpose. Ends with
# a RESULT|job|peer|ours|ratio line per class and peer (ratio: our summed time over the peer's).
# Ours runs as a research run reads pages, one program for the whole class (its start counted
# once); each peer is a program per page, as it is used.
#
#   bench/compare_page_text.sh
#   PAGES=/path/to/html/folder bench/compare_page_text.sh
#
# Pages: Debian's python3.11-doc and debian-handbook HTML (scripts/setup installs them) and
# ../shared/testdata/web-pages where present, or PAGES. The 5 MiB class is made of pages joined
# into files of about 5 MiB. Builds an optimised bench_page_text in build/bench (BUILD_DIR to
# change it; DRIVER=path uses one built already). Not run by CI.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build/bench}
jobs=${BRIND_JOBS:-4}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

for tool in lynx w3m html2markdown.py3 python3; do
  command -v "$tool" >/dev/null || { echo "compare_page_text: $tool is missing (run scripts/setup)" >&2; exit 1; }
done

driver=${DRIVER:-}
if [ -z "$driver" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRIND_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$build" -j "$jobs" --target bench_page_text >/dev/null
  driver=$build/bench/bench_page_text
fi

sources=()
if [ -n "${PAGES:-}" ]; then
  sources+=("$PAGES")
else
  for d in /usr/share/doc/python3.11/html /usr/share/doc/debian-handbook/html/en-US ../shared/testdata/web-pages; do
    [ -d "$d" ] && sources+=("$d")
  done
fi
[ ${#sources[@]} -gt 0 ] || { echo "compare_page_text: no pages (run scripts/setup)" >&2; exit 1; }

python3 - "$driver" "$scratch" "${sources[@]}" <<'PY'
import collections, os, re, shutil, subprocess, sys

driver, scratch, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
pages = []
for root in sources:
    for folder, _, files in os.walk(root):
        pages += [os.path.join(folder, f) for f in files if f.endswith(('.html', '.htm'))]
pages.sort()

# The 5 MiB class: pages joined until a file holds about 5 MiB.
joined, size, part, n = [], 0, [], 0
for p in pages:
    part.append(p)
    size += os.path.getsize(p)
    if size >= 5 * 1024 * 1024 - 200 * 1024:
        n += 1
        out = os.path.join(scratch, 'joined-%d.html' % n)
        with open(out, 'wb') as f:
            for q in part:
                f.write(open(q, 'rb').read()[: 5 * 1024 * 1024 - f.tell()])
        joined.append(out)
        part, size = [], 0
        if n == 3:
            break

classes = {'to 100 KB': [], 'to 1 MB': [], 'to 5 MiB': joined}
for p in pages:
    s = os.path.getsize(p)
    if s <= 100 * 1024:
        classes['to 100 KB'].append(p)
    elif s <= 1024 * 1024:
        classes['to 1 MB'].append(p)
classes['to 100 KB'] = classes['to 100 KB'][:: max(1, len(classes['to 100 KB']) // 150)]

tools = {
    'ours': None,  # one run for the whole class, below
    'lynx': lambda p: ['lynx', '-dump', '-nolist', '-display_charset=utf-8', '-assume_charset=utf-8', p],
    'w3m': lambda p: ['w3m', '-dump', '-O', 'UTF-8', '-I', 'UTF-8', '-T', 'text/html', p],
    'html2text': lambda p: ['html2markdown.py3', p, 'utf-8'],
}

def run(cmd):
    r = subprocess.run(['/usr/bin/time', '-f', '%e %M'] + cmd, capture_output=True)
    wall, rss = r.stderr.decode(errors='replace').strip().splitlines()[-1].split()
    return r.stdout.decode('utf-8', errors='replace'), float(wall), int(rss)

word = re.compile(r'\w+', re.UNICODE)
def words(text):
    return collections.Counter(w.lower() for w in word.findall(text))

def agreement(ours, peer):
    common = sum((ours & peer).values())
    return (common / max(1, sum(peer.values())), common / max(1, sum(ours.values())))

boiler = re.compile(rb'<(nav|header|footer)[\s/>]', re.I)
results = []
print('%-10s %-10s %6s %9s %10s %18s %18s' % ('class', 'tool', 'pages', 'wall s', 'peak MiB', 'recall/precision', 'same, no nav'))
for name, members in classes.items():
    if not members:
        continue
    totals = {t: [0.0, 0] for t in tools}
    texts = {t: [] for t in tools}
    plain = [not boiler.search(open(p, 'rb').read()) for p in members]
    # Ours as the product reads pages: one program converts the whole class.
    into = os.path.join(scratch, 'ours')
    shutil.rmtree(into, ignore_errors=True)
    os.mkdir(into)
    _, wall, rss = run([driver, '--into', into] + members)
    totals['ours'] = [wall, rss]
    for i in range(len(members)):
        texts['ours'].append(words(open(os.path.join(into, '%d.txt' % i), encoding='utf-8', errors='replace').read()))
    for p in members:
        for t, cmd in tools.items():
            if t == 'ours':
                continue
            out, wall, rss = run(cmd(p))
            totals[t][0] += wall
            totals[t][1] = max(totals[t][1], rss)
            texts[t].append(words(out))
    for t in tools:
        if t == 'ours':
            fig, fig_plain = '', ''
        else:
            pairs = [agreement(o, q) for o, q in zip(texts['ours'], texts[t])]
            pp = [a for a, k in zip(pairs, plain) if k]
            avg = lambda xs, i: sum(x[i] for x in xs) / max(1, len(xs))
            fig = '%.3f/%.3f' % (avg(pairs, 0), avg(pairs, 1))
            fig_plain = '%.3f/%.3f (%d)' % (avg(pp, 0), avg(pp, 1), len(pp)) if pp else '-'
        print('%-10s %-10s %6d %9.2f %10.1f %18s %18s' % (name, t, len(members), totals[t][0], totals[t][1] / 1024, fig, fig_plain))
    for t in tools:
        if t != 'ours':
            peer, ours = totals[t][0], totals['ours'][0]
            results.append('RESULT|page to text, %d pages %s|%s %.2f s|%.2f s|%s' % (
                len(members), name, t, peer, ours, '%.2fx' % (ours / peer) if peer else '-'))
print('\n'.join(results))
PY
