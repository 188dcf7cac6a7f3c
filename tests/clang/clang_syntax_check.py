#!/usr/bin/python3
"""Checks that clang accepts the system library and the platform core, as g++ does.

Sanitizer and fuzzing builds use clang. A syntax-only pass over the sources of the
portable code (parsed and instantiated, no code generated) costs a fraction of a
build. Warnings fail g++'s build, not this check: clang warns about other things. Usage: clang_syntax_check.py CLANGXX COMPILE_COMMANDS_JSON SOURCE_DIR
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def syntax_only(entry, clangxx):
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    result = [clangxx, "-fsyntax-only"]
    skip = False
    for argument in arguments[1:]:
        if skip:
            skip = False
        elif argument in ("-o", "-MT", "-MF"):
            skip = True
        elif argument not in ("-MD", "-c", "-Werror"):
            result.append(argument)
    return result


def main():
    clangxx, commands_file, source_dir = sys.argv[1:4]
    source_dir = os.path.realpath(source_dir) + os.sep
    backends = os.path.join(source_dir, "platform") + os.sep
    core = os.path.join(source_dir, "platform", "core") + os.sep

    def portable(entry):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        return path.startswith(source_dir) and (not path.startswith(backends) or path.startswith(core))

    with open(commands_file, encoding="utf-8") as stream:
        entries = [entry for entry in json.load(stream) if portable(entry)]
    if not entries:
        print("no sources of the system library or the platform core in", commands_file)
        return 1

    def check(entry):
        run = subprocess.run(syntax_only(entry, clangxx), cwd=entry["directory"], capture_output=True, text=True)
        return entry["file"], run.returncode, run.stderr

    failed = 0
    workers = max(1, min(4, os.cpu_count() or 1))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for file, returncode, output in pool.map(check, entries):
            if returncode != 0:
                failed += 1
                print(f"clang rejects {file}:\n{output}")
    print(f"{len(entries) - failed} of {len(entries)} sources accepted by {clangxx}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
