#!/usr/bin/env python3
"""Runs the tests of a build tree as ctest lists them and prints each one's wall and processor time.

ctest reports the wall time of a test only; on a loaded machine that says little about its cost. This
runs the same commands, in the same folders and with the same environment (the tests' ENVIRONMENT
property over the caller's), JOBS at once, and reads the processor time (user + system) of each test's
whole process tree from the kernel when it ends (gmsh runs and the suites' own processes included).

    scripts/test-times.py build [--jobs 3] [-L core] [-LE example] [-R Regex]

One JSON object per test as it ends, then the totals with the load average; the costliest tests first
in a last summary. Run it under the same thread settings as scripts/test.sh (OMP_NUM_THREADS,
OPENBLAS_NUM_THREADS) to see the costs of a test pass. A failing test is reported, not retried.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import time


def listed_tests(build, label, label_exclude, regex):
    listing = json.loads(subprocess.check_output(["ctest", "--test-dir", build, "--show-only=json-v1"]))
    tests = []
    for test in listing["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        labels = properties.get("LABELS", [])
        if label and not any(re.search(label, l) for l in labels):
            continue
        if label_exclude and any(re.search(label_exclude, l) for l in labels):
            continue
        if regex and not re.search(regex, test["name"]):
            continue
        environment = dict(os.environ)
        environment.update(e.split("=", 1) for e in properties.get("ENVIRONMENT", []))
        tests.append(dict(name=test["name"], command=test["command"], environment=environment,
                          folder=properties.get("WORKING_DIRECTORY", build), cost=float(properties.get("COST", 0))))
    # The costliest first, as ctest orders them.
    return sorted(tests, key=lambda t: -t["cost"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("-L", dest="label")
    parser.add_argument("-LE", dest="label_exclude")
    parser.add_argument("-R", dest="regex")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error(f"--jobs must be at least 1, not {args.jobs}")
    if not os.path.isfile(os.path.join(args.build, "CTestTestfile.cmake")):
        parser.error(f"{args.build} is not a build tree with tests (no CTestTestfile.cmake)")
    queue = listed_tests(args.build, args.label, args.label_exclude, args.regex)
    if not queue:
        parser.error("no test matches")
    running, results, start = {}, [], time.time()
    while queue or running:
        while queue and len(running) < args.jobs:
            test = queue.pop(0)
            process = subprocess.Popen(test["command"], cwd=test["folder"], env=test["environment"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The Popen object is kept: one dropped while its process runs would be reaped by the next
            # Popen (subprocess's clean-up of abandoned children), and its times lost to wait4 below.
            running[process.pid] = (test["name"], time.time(), process)
        pid, status, usage = os.wait4(-1, 0)
        if pid not in running:
            continue
        name, began, process = running.pop(pid)
        process.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        result = dict(test=name, wall=round(time.time() - began, 2),
                      processor=round(usage.ru_utime + usage.ru_stime, 2),
                      status=process.returncode)
        results.append(result)
        print(json.dumps(result), flush=True)
    failed = [r["test"] for r in results if r["status"] != 0]
    print(json.dumps(dict(tests=len(results), jobs=args.jobs, wall=round(time.time() - start, 1),
                          processor=round(sum(r["processor"] for r in results), 1), failed=failed,
                          load_average=open("/proc/loadavg").read().split()[:3])))
    for r in sorted(results, key=lambda r: -r["processor"])[:20]:
        print(f"{r['processor']:9.1f} s processor {r['wall']:9.1f} s wall  {r['test']}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
