#!/usr/bin/env python3
"""A load run of the rack console: `hidctl --sim serve` over four emulated units, CLIENTS
clients (keep-alive connections, spread over worker processes) polling the units' status for
SECONDS seconds, some of them reading a value through a unit, and one client downloading to
unit 1 again and again; unit 3 is pulled out through the emulator's control socket a third of
the way in and plugged back at two thirds. It reports p50/p90/p99 latencies, the rate, each
failed request (a failure is one the units did not cause: anything but a 2xx, other than unit
3's 503 while it is out), the downloads, and how long the server took to see unit 3 go and
come back. Exit status 1 when a request failed that the units did not cause, or unit 3 was
not seen down and up again.

usage: load.py BUILD_CLI_DIR [--seconds 60] [--clients 100] [--interval 0.1] [--gets 0.2]
               [--download-kib 4096] [--json FILE] [--markdown]
"""
import argparse
import http.client
import json
import multiprocessing
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server  # noqa: E402

OUT_UNIT = "SIM0003"     # the unit pulled out mid-run
DOWNLOAD_UNIT = "SIM0001"
GET_UNITS = ["SIM0002", "SIM0003", "SIM0004"]  # device reads go to the units not downloading
REQUEST_TIMEOUT = 15     # seconds: a request that takes longer is a failure


def percentile(sorted_values, p):
    if not sorted_values:
        return float("nan")
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def client(number, target, t0, t_end, interval, gets, out, lock):
    """One client: a keep-alive connection, a request every `interval` seconds (at once when
    0). Of every ten requests, round(gets * 10) read 0x1A11 through a unit, the rest poll
    status (the list, or one unit). Appends (start since t0, kind, path, seconds, status)."""
    host, port, hostport, token = target
    headers = {"Host": hostport, "Authorization": "Bearer " + token}
    conn = None
    k = number
    device_every = int(round(gets * 10))
    mine = []
    time.sleep(max(0.0, t0 - time.time()))
    while True:
        now = time.time()
        if now >= t_end:
            break
        k += 1
        if k % 10 < device_every:
            unit = GET_UNITS[(k // 10 + number) % len(GET_UNITS)]
            kind, path = "get", "/api/units/%s/commands/1A11?index=%d" % (unit, k % 256)
        elif k % 2:
            kind, path = "units", "/api/units"
        else:
            unit = "SIM000%d" % (1 + (k // 2 + number) % 4)
            kind, path = "unit", "/api/units/" + unit
        start = time.perf_counter()
        name = None  # the error's name in a refusal's body
        try:
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=REQUEST_TIMEOUT)
            conn.request("GET", path, headers=headers)
            res = conn.getresponse()
            body = res.read()
            status = res.status
            if status >= 300:
                try:
                    name = json.loads(body)["error"]["name"]
                except (ValueError, KeyError, TypeError):
                    name = None
            if (res.getheader("Connection") or "").lower() == "close":
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            status = "%s" % type(e).__name__
            if conn is not None:
                conn.close()
            conn = None
        took = time.perf_counter() - start
        mine.append((now - t0, kind, path, took, status, name))
        if interval > took:
            time.sleep(interval - took)
    if conn is not None:
        conn.close()
    with lock:
        out.extend(mine)


def worker_process(numbers, target, t0, t_end, interval, gets, pipe):
    out, lock = [], threading.Lock()
    threads = [threading.Thread(target=client, args=(n, target, t0, t_end, interval, gets, out, lock))
               for n in numbers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    pipe.send(out)
    pipe.close()


def downloader(server, t0, t_end, size, record):
    """Downloads of `size` bytes to DOWNLOAD_UNIT, one after the other, each followed on its
    event stream to its end."""
    data = bytes((i * 7 + 3) & 0xFF for i in range(size))
    while time.time() < t_end - 1:
        start = time.perf_counter()
        try:
            status, _, body = server.request("POST", "/api/units/%s/download" % DOWNLOAD_UNIT, data,
                                             {"Content-Type": "application/octet-stream"}, timeout=REQUEST_TIMEOUT)
            if status == 409:
                record.append({"at": time.time() - t0, "status": 409})
                time.sleep(0.2)
                continue
            if status != 202:
                record.append({"at": time.time() - t0, "status": status, "body": body[:200].decode(errors="replace")})
                time.sleep(0.2)
                continue
            end = follow_download(server, json.loads(body).get("generation"))
            record.append({"at": time.time() - t0, "status": 202, "seconds": time.perf_counter() - start,
                           "end": end, "bytes": json.loads(body).get("bytes")})
        except (OSError, http.client.HTTPException) as e:
            record.append({"at": time.time() - t0, "status": type(e).__name__})


def follow_download(server, generation):
    """The `end` event's data of the download the server numbered `generation` (None when the
    stream ended without one)."""
    conn = server.connection(timeout=120)
    try:
        query = "?generation=%d" % generation if generation else ""
        conn.request("GET", "/api/units/%s/download/events%s" % (DOWNLOAD_UNIT, query), headers=server.headers())
        res = conn.getresponse()
        if res.status != 200:
            return {"status": res.status}
        event = None
        while True:
            line = res.fp.readline()
            if not line:
                return None
            line = line.decode().rstrip("\r\n")
            if line.startswith("event:"):
                event = line[6:].strip()
            elif line.startswith("data:") and event == "end":
                return json.loads(line[5:])
    finally:
        conn.close()


def unplug_and_plug(server, t0, unplug_at, plug_at, record):
    """Unit OUT_UNIT pulled out at unplug_at and back at plug_at (seconds from t0), each time
    timing how long until the server shows it so."""
    def up():
        try:
            u = server.unit(OUT_UNIT)
            return None if u is None else u["up"]
        except (OSError, http.client.HTTPException, ValueError):
            return None
    for at, line, want, name in [(unplug_at, "unplug 3", False, "down"), (plug_at, "plug 3", True, "up")]:
        time.sleep(max(0.0, t0 + at - time.time()))
        record[name + "_at"] = time.time() - t0
        record[name + "_answer"] = server.control(line)
        started = time.perf_counter()
        seen = server.wait_for(lambda: up() is want, 20, step=0.02)
        record[name + "_seen_after"] = time.perf_counter() - started if seen else None
        record[name + "_seen_at"] = time.time() - t0 if seen else None


def run(args):
    with Server([os.path.join(args.cli_dir, "hidctl"), "--sim"], new_session=True) as server:
        if not server.wait_for(lambda: all(server.unit(u) and server.unit(u)["up"] for u in server.units), 15):
            raise SystemExit("the units never came up: " + server.stderr())
        target = (server.host, server.port, server.hostport, server.token)
        t0 = time.time() + 1.0  # the clients start together
        t_end = t0 + args.seconds
        processes = max(1, min(args.processes, args.clients))
        ctx = multiprocessing.get_context("fork")
        workers = []
        for p in range(processes):
            numbers = list(range(p, args.clients, processes))
            parent, child = ctx.Pipe(duplex=False)
            proc = ctx.Process(target=worker_process,
                               args=(numbers, target, t0, t_end, args.interval, args.gets, child))
            proc.start()
            child.close()
            workers.append((proc, parent))
        downloads = []
        plug = {}
        side = [threading.Thread(target=downloader, args=(server, t0, t_end, args.download_kib * 1024, downloads)),
                threading.Thread(target=unplug_and_plug,
                                 args=(server, t0, args.seconds / 3.0, args.seconds * 2 / 3.0, plug))]
        time.sleep(max(0.0, t0 - time.time()))
        for t in side:
            t.start()
        results = []
        for proc, parent in workers:
            if parent.poll(args.seconds + 60):
                results.extend(parent.recv())
            proc.join(10)
            if proc.is_alive():
                proc.kill()
        for t in side:
            t.join(120)
        metrics_status, _, _ = server.request("GET", "/metrics")
        alive = server.alive()
        errors = server.stderr()
    return summarize(args, results, downloads, plug, alive, errors, metrics_status)


def summarize(args, results, downloads, plug, alive, errors, metrics_status):
    # The window in which OUT_UNIT may fail: from its unplug until a second after it was seen
    # back (its worker takes it up again on its next poll).
    out_from = plug.get("down_at", float("inf"))
    out_to = (plug.get("up_seen_at") or float("inf")) + 1.0
    failures, caused, caused_names = [], 0, {}
    by_kind = {}
    for at, kind, path, took, status, name in results:
        by_kind.setdefault(kind, []).append(took)
        if isinstance(status, int) and 200 <= status < 300:
            continue
        if status == 503 and OUT_UNIT in path and out_from <= at + took and at <= out_to:
            caused += 1
            caused_names[name] = caused_names.get(name, 0) + 1
            continue
        failures.append({"at": round(at, 3), "path": path, "status": status, "name": name,
                         "seconds": round(took, 4)})
    every = sorted(r[3] for r in results)

    def figures(values):
        values = sorted(values)
        return {"requests": len(values), "p50_ms": 1000 * percentile(values, 50),
                "p90_ms": 1000 * percentile(values, 90), "p99_ms": 1000 * percentile(values, 99),
                "max_ms": 1000 * (values[-1] if values else float("nan"))}
    done = [d for d in downloads if d.get("status") == 202]
    good = [d for d in done if d.get("end") and d["end"].get("ok")]
    bad_downloads = ([d for d in downloads if d.get("status") not in (202, 409)]
                     + [d for d in done if not (d.get("end") and d["end"].get("ok"))])
    report = {
        "seconds": args.seconds, "clients": args.clients, "interval_s": args.interval, "gets": args.gets,
        "rate_per_s": len(results) / args.seconds if args.seconds else 0.0,
        "all": figures(every),
        "by_kind": {k: figures(v) for k, v in sorted(by_kind.items())},
        "failed": len(failures), "failures": failures[:20],
        "slowest": [{"at": round(at, 3), "path": path, "status": status, "ms": round(1000 * took, 1)}
                    for at, _, path, took, status, _ in sorted(results, key=lambda r: -r[3])[:8]],
        "over_100ms": sum(1 for t in every if t > 0.1),
        "unit_caused_503": caused, "unit_caused_503_names": caused_names,
        "downloads": {"done": len(good), "kib_each": args.download_kib,
                      "busy_409": sum(1 for d in downloads if d.get("status") == 409),
                      "failed": bad_downloads[:5],
                      "median_s": percentile(sorted(d["seconds"] for d in good), 50) if good else None},
        "unplug": plug,
        "server_alive": alive, "metrics_status": metrics_status,
    }
    report["ok"] = (not failures and not bad_downloads and alive and plug.get("down_seen_after") is not None
                    and plug.get("up_seen_after") is not None and len(good) > 0)
    if not report["ok"] and errors:
        report["server_stderr"] = errors[-2000:]
    return report


def markdown(r):
    lines = ["| requests | rate (req/s) | p50 (ms) | p90 (ms) | p99 (ms) | max (ms) | failed |",
             "|---|---|---|---|---|---|---|"]
    rows = [("all", r["all"])] + list(r["by_kind"].items())
    for name, f in rows:
        lines.append("| %s: %d | %s | %.2f | %.2f | %.2f | %.1f | %s |" % (
            name, f["requests"], "%.0f" % r["rate_per_s"] if name == "all" else "",
            f["p50_ms"], f["p90_ms"], f["p99_ms"], f["max_ms"], r["failed"] if name == "all" else ""))
    p = r["unplug"]
    d = r["downloads"]
    lines += ["",
              "- downloads of %d KiB to %s: %d done, median %.2f s each, %d answered 409 (busy)"
              % (d["kib_each"], DOWNLOAD_UNIT, d["done"], d["median_s"] or float("nan"), d["busy_409"]),
              "- %s unplugged at %.1f s: shown down after %s s; plugged at %.1f s: shown up after %s s; "
              "%d requests answered 503 for it meanwhile (%s: the unit's, not counted as failures)"
              % (OUT_UNIT, p.get("down_at", 0), fmt(p.get("down_seen_after")), p.get("up_at", 0),
                 fmt(p.get("up_seen_after")), r["unit_caused_503"],
                 ", ".join("%s %d" % (n, c) for n, c in sorted(r["unit_caused_503_names"].items(), key=str)))]
    return "\n".join(lines)


def fmt(v):
    return "never" if v is None else "%.2f" % v


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cli_dir")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--interval", type=float, default=0.1, help="seconds between a client's requests (0: none)")
    parser.add_argument("--gets", type=float, default=0.2, help="share of requests that read through a unit")
    parser.add_argument("--download-kib", type=int, default=4096)
    parser.add_argument("--processes", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--markdown", action="store_true", help="print the figures as a Markdown table")
    args = parser.parse_args()
    report = run(args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    print(markdown(report) if args.markdown else json.dumps(report, indent=1))
    if not report["ok"]:
        print("load run FAILED: %d failed requests, downloads failed %s, unit seen down after %s s and up after %s s"
              % (report["failed"], report["downloads"]["failed"], fmt(report["unplug"].get("down_seen_after")),
                 fmt(report["unplug"].get("up_seen_after"))), file=sys.stderr)
        if report.get("server_stderr"):
            print(report["server_stderr"], file=sys.stderr)
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
