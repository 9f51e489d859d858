"""Every Python file of the project, and the Python that shell scripts run, runs on Python 3.8
(tests/support/python_floor.py says what it checks); and the check itself tells 3.8's Python from
newer Python, case by case."""

import pytest
import python_floor  # tests/support, on the path through conftest

FILES = list(python_floor.project_files())

# (source, what the problem names; None: the source runs on 3.8)
CASES = [
    ("def f(x: int | None = None): pass", "`X | Y` in an annotation"),
    ("def f() -> list[int]: return []", "`list[...]` in an annotation"),
    ("class A:\n    x: dict[str, int] = {}", "`dict[...]` in an annotation"),
    ("Frame = tuple[str, str]", "`tuple[...]` at run time"),
    ("isinstance(1, int | str)", "type union"),
    ("OptionalText = str | None", "type union"),
    ("match x:\n    case 1:\n        pass", "does not parse"),
    ("with (open('a') as a, open('b') as b):\n    pass", "does not parse"),
    ("import tomllib", "tomllib needs 3.11"),
    ("from tomllib import loads", "tomllib needs 3.11"),
    ("'abc'.removeprefix('a')", "removeprefix"),
    ("import functools\n@functools.cache\ndef f(): pass", "functools.cache"),
    ("from functools import cache", "functools.cache"),
    ("import asyncio as aio\naio.timeout(1)", "asyncio.timeout"),
    ("list(zip([1], [2], strict=True))", "zip(strict=...)"),
    ("@buttons[0].connect\ndef f(): pass", "decorator"),
    # Python 3.9's own parser refuses it outright; 3.10's parses it and the check names it.
    ("a[*b]", ("starred", "does not parse")),
    ("merged = {'a': 1} | other", "merging dicts"),
    ("seeds = {k: 1 for k in 'ab'} | {'c': 2}", "merging dicts"),
    ("options |= dict(a=1)", "updating a dict"),
    ("import subprocess\nsubprocess.run(['python3', '-c', 'x: int | None = 1; print(x)'])",
     "python -c"),
    ("def f():\n    code = 'match x:\\n    case 1: pass'\n"
     "    run(['/usr/bin/python3', '-c', code])", "python -c"),
    # What 3.8 runs.
    ("from __future__ import annotations\ndef f(x: int | None = None) -> list[int]: pass", None),
    ("def f():\n    found: list[int] = []\n    self.proc: int | None = None", None),
    ("from typing import List, Optional\nFrames = List[Optional[str]]", None),
    ("try:\n    import tomllib\nexcept ImportError:\n    import toml as tomllib", None),
    ("flags = 0x80000000 | can_id\nmask = a | b", None),
    ("if (n := len(x)) > 3: pass", None),
    ("def f(a, /, b): pass", None),
    ("@pytest.mark.parametrize('a', [1])\ndef test(a): pass", None),
    ("text.lstrip('x')", None),
]


@pytest.mark.parametrize("source, problem", CASES, ids=[str(i) for i in range(len(CASES))])
def test_the_check_tells_3_8_from_newer_python(source, problem):
    found = python_floor.check_source(source)
    if problem is None:
        assert found == []
    else:
        names = problem if isinstance(problem, tuple) else (problem,)
        assert len(found) == 1 and any(name in found[0] for name in names), found


def test_the_check_reads_the_python_of_shell_scripts():
    script = ("#!/usr/bin/env bash\n"
              "python3 -c 'import tomllib'\n"
              "/usr/bin/python3 - \"$x\" <<'PY'\n"
              "import sys\n"
              "print(sys.argv[1].removeprefix('a'))\n"
              "PY\n"
              "echo done\n")
    found = python_floor.check_shell(script, "script")
    assert found == ["script:2: the module tomllib needs 3.11: import it in a try with a "
                     "fallback for 3.8 (for TOML: tests/support/toml_reader.py)",
                     "script:5: .removeprefix() needs 3.9 (str, bytes)"], found


def test_every_kind_of_file_is_found():
    names = {str(path.relative_to(python_floor.ROOT)) for path, _ in FILES}
    kinds = dict((str(path.relative_to(python_floor.ROOT)), kind) for path, kind in FILES)
    assert {"tests/vm/conftest.py", "tests/support/processes.py", "bench/report.py",
            "scripts/demo_drive.py", "tests/fuzz/make_corpus.py"} <= names
    assert kinds.get("scripts/test") == "shell" and kinds.get("scripts/vm/fetch-root") == "shell"


@pytest.mark.parametrize("path, kind", FILES,
                         ids=[str(p.relative_to(python_floor.ROOT)) for p, _ in FILES])
def test_runs_on_python_3_8(path, kind):
    found = python_floor.check_file(path, kind)
    assert found == [], "\n".join(found)
