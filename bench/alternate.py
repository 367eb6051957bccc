#!/usr/bin/env python3
"""Times whole commands side by side, alternating: each round runs every command once, in an
order that turns with the round, so that a change in the machine's load falls on all of them
alike (hyperfine runs one command's runs all together). Every command runs with this process's
environment and no shell or `env` in between, so that none pays for a process the others do not.
Prints each command's median and quartiles in ms and its ratio to the first command's median.

  bench/alternate.py [--rounds N] [--warmup N] [--json FILE] NAME=COMMAND [NAME=COMMAND ...]

A command that fails stops the run: a figure of a failed command would be no figure.
"""
import argparse
import json
import os
import shlex
import statistics
import sys
import time


def run(argv, devnull):
    start = time.perf_counter_ns()
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    _, status = os.waitpid(pid, 0)
    took = time.perf_counter_ns() - start
    if status != 0:
        sys.exit(f"alternate.py: {shlex.join(argv)} failed (wait status {status})")
    return took / 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--warmup", type=int, default=10)
    parser.add_argument("--json")
    parser.add_argument("commands", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    commands = []
    for text in args.commands:
        name, sep, command = text.partition("=")
        if not sep or not command:
            sys.exit(f"alternate.py: {text!r} is not NAME=COMMAND")
        commands.append((name, shlex.split(command)))
    times = {name: [] for name, _ in commands}
    devnull = os.open(os.devnull, os.O_WRONLY)
    for round_ in range(args.warmup + args.rounds):
        turn = round_ % len(commands)
        for name, argv in commands[turn:] + commands[:turn]:
            took = run(argv, devnull)
            if round_ >= args.warmup:
                times[name].append(took)
    floor = statistics.median(times[commands[0][0]])
    results = {}
    for name, _ in commands:
        median = statistics.median(times[name])
        low, _, high = statistics.quantiles(times[name], n=4)
        results[name] = {"median": median, "q1": low, "q3": high}
        print(f"  {name:44} {median:7.2f} ms  (quartiles {low:.2f} .. {high:.2f})"
              f"  {median / floor:5.2f}x")
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out)


if __name__ == "__main__":
    main()
