"""Reads a TOML file with a real TOML reader and prints what it read as JSON (ASCII only), so that
a test in another language can compare it with what was written.

Usage: read_toml.py FILE [READER]. READER is tomllib, tomli or toml; without it the first of them
that imports (tomllib is Python 3.11 on; Debian's python3-toml serves Python 3.8)."""
import importlib
import json
import sys


def reader(name=None):
    for candidate in [name] if name else ["tomllib", "tomli", "toml"]:
        try:
            return importlib.import_module(candidate)
        except ImportError:
            if name:
                raise
    raise ImportError("no TOML reader: install python3-toml")


def main():
    module = reader(sys.argv[2] if len(sys.argv) > 2 else None)
    with open(sys.argv[1], encoding="utf-8") as f:
        document = module.loads(f.read())
    sys.stdout.write(json.dumps({"reader": module.__name__, "document": document}, ensure_ascii=True))


if __name__ == "__main__":
    main()
