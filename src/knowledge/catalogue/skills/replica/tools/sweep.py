#!/usr/bin/env python3
"""Visits every page of a site reachable by links from a start address (same host only) and
reports each page's status and title, and the pages that fail.

    sweep.py http://localhost:3000 [--limit 200]
"""
import re
import sys
import urllib.parse
import urllib.request


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    start = argv[1]
    limit = int(argv[argv.index("--limit") + 1]) if "--limit" in argv else 200
    host = urllib.parse.urlparse(start).netloc
    seen, queue, failed = set(), [start], []
    while queue and len(seen) < limit:
        url = queue.pop(0).split("#")[0]
        if url in seen:
            continue
        seen.add(url)
        try:
            with urllib.request.urlopen(url, timeout=15) as r:
                body = r.read().decode("utf-8", "replace")
                status = r.status
        except Exception as e:  # an HTTP error or a refused connection is a finding, not a stop
            failed.append((url, str(e)))
            print(f"FAIL {url}: {e}")
            continue
        title = re.search(r"<title>(.*?)</title>", body, re.S | re.I)
        print(f"{status} {url}  {title.group(1).strip() if title else '(no title)'}")
        for href in re.findall(r'href="([^"]+)"', body):
            nxt = urllib.parse.urljoin(url, href)
            if urllib.parse.urlparse(nxt).netloc == host and nxt not in seen:
                queue.append(nxt)
    print(f"{len(seen)} pages, {len(failed)} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
