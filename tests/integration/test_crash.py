"""The crash hook as a whole process: notice, report file, debug mode, colour and exit status.

Drives tests/integration/crash_probe.cpp, which installs the hook and fails in a chosen way.
"""

import os
import pathlib
import pty
import re
import subprocess

import pytest
import toml_reader  # tests/support, on the path through conftest

BUILD_DIR = pathlib.Path(os.environ.get("DALVANE_BUILD_DIR", "build"))
PROBE = BUILD_DIR / "tests" / "crash_probe"

KEYS = ["name", "operating_system", "crate_version", "explanation", "cause", "method", "backtrace"]
REPORT_NAME = re.compile(r"^report-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.toml$")

ENGLISH = (
    "dalvane had a problem and crashed with reason: \n\n{reason}\n"
    "Please check the crash reason to make sure you are using this program correctly.\n\n"
    "You can check the FAQ section on the MAVRELO official documentation site for potential causes.\n\n"
    'Generated report file at "{path}". \n\n'
)
CHINESE = (
    "dalvane 因为下列原因意外退出: \n\n{reason}\n"
    "请检查崩溃原因，确保您正确使用本程序。\n\n"
    "您可以前往 MAVRELO 官方文档网站的 FAQ 部分查看潜在的问题原因。\n\n"
    '生成报告文件于 "{path}". \n\n'
)
NOT_STORED = "<Failed to store file to disk>"


def probe_env(tmpdir, **overrides):
    """The test's own environment without anything that steers the hook, plus overrides.

    A value of None removes the variable; bytes values are passed through as they are.
    """
    env = dict(os.environ)
    for name in ("LANG", "LANGUAGE", "LC_ALL", "OMBRA_PANIC_DEBUG", "TMPDIR",
                 "CLICOLOR", "CLICOLOR_FORCE", "NO_COLOR", "TERM", "CI"):
        env.pop(name, None)
    env["TMPDIR"] = str(tmpdir)
    for name, value in overrides.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def run_probe(args, env, stderr=subprocess.PIPE):
    assert PROBE.exists(), f"{PROBE} is not built"
    return subprocess.run([str(PROBE), *args], env=env, stdout=subprocess.PIPE, stderr=stderr,
                          timeout=120)


def reports_in(directory):
    return sorted(p for p in pathlib.Path(directory).iterdir() if p.name.startswith("report-"))


def keys_in_file_order(text):
    return re.findall(r"^([a-z_]+) = ", text, flags=re.MULTILINE)


def backtrace_heads(backtrace):
    """(number, name) of every entry line of a rendered backtrace, checking the line shapes."""
    heads = []
    for line in backtrace.splitlines():
        head = re.fullmatch(r"( {0,3}\d+): +(0x[0-9a-f]+) - (.*)", line)
        if head:
            assert len(head.group(1)) == 4 and line.index(" - ") == 24, line
            heads.append((int(head.group(1)), head.group(3)))
        else:
            assert re.fullmatch(r" {24}at .+:\d+", line), line
    return heads


def source_line(explanation):
    """The source line an explanation points at."""
    m = re.fullmatch(r"Panic occurred in file '(.+)' at line (\d+)\n", explanation)
    assert m, explanation
    return pathlib.Path(m.group(1)).read_text().splitlines()[int(m.group(2)) - 1]


@pytest.mark.parametrize(
    "lang, language_line, chinese",
    [
        ("en_US.UTF-8", "Setting language to en-US because LANG=en_US.UTF-8", False),
        ("zh_CN.UTF-8", "Setting language to zh-CN because LANG=zh_CN.UTF-8", True),
        ("zh_TW.UTF-8", "Setting language to zh-CN because LANG=zh_TW.UTF-8", True),
        ("zh", "Setting language to zh-CN because LANG=zh", True),
        ("z", "Setting language to en-US because LANG=z", False),
        ("C", "Setting language to en-US because LANG=C", False),
        ("", "Setting language to en-US because LANG=", False),
        (None, "Setting language to en-US because LANG is not set", False),
        (b"zh_CN.\xff", "Setting language to en-US because LANG is not set", False),
    ],
)
def test_notice_language_and_report_file(tmp_path, lang, language_line, chinese):
    reason = "Failed to initialize ROS node"
    result = run_probe(["fatal", reason], probe_env(tmp_path, LANG=lang))
    assert result.returncode == 1
    assert result.stdout.decode() == language_line + "\n"

    [report] = reports_in(tmp_path)
    assert REPORT_NAME.match(report.name), report.name
    template = CHINESE if chinese else ENGLISH
    assert result.stderr.decode() == template.format(reason=reason, path=report)


def test_language_text_from_metadata(tmp_path):
    # The notice language follows the language text handed to install(), not the environment.
    result = run_probe(["--lang=zh_CN.UTF-8", "fatal", "boom"], probe_env(tmp_path, LANG="C"))
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    assert result.stderr.decode() == CHINESE.format(reason="boom", path=report)


def test_report_contents(tmp_path):
    cause = 'quotes " and \'\'\' and """, back\\slash\\, a line\nbreak and 中文'
    result = run_probe(["--lang=en", "fatal", cause], probe_env(tmp_path))
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    text = report.read_text(encoding="utf-8")
    assert keys_in_file_order(text) == KEYS
    doc = toml_reader.loads(text)
    assert list(doc) == KEYS
    assert all(isinstance(v, str) for v in doc.values())
    assert doc["name"] == "dalvane"
    assert doc["crate_version"] == "0.1.0"
    assert doc["method"] == "Panic"
    assert doc["cause"] == cause
    assert "\n" not in doc["operating_system"] and "-bit" in doc["operating_system"]
    assert "crash_report::fatal(" in source_line(doc["explanation"])

    heads = backtrace_heads(doc["backtrace"])
    assert [n for n, _ in heads] == list(range(len(heads)))
    assert heads[0][1].startswith("crash_report::fatal(")
    assert any(name == "main" for _, name in heads)
    assert "crash_probe.cpp:" in doc["backtrace"]


@pytest.mark.parametrize(
    "mode, reason, cause, entry_point, failing_line",
    [
        ("fatal-no-message", "Unknown panic", "Unknown", "crash_report::fatal_without_message(",
         "fatal_without_message()"),
        ("check", "Internal check failed: argc < 0", "Internal check failed: argc < 0",
         "crash_report::fatal(", "DALVANE_CHECK("),
        ("thread-exception", "thrown on a thread", "thrown on a thread",
         "crash_report::fatal_on_terminate()", "throw std::runtime_error(message)"),
        ("thread-throw-int", "Unknown panic", "Unknown", "crash_report::fatal_on_terminate()",
         "throw 42"),
        ("task-exception", "escaped from a task", "escaped from a task",
         "crash_report::fatal_from_exception(",
         "fatal_from_exception(std::current_exception())"),
    ],
)
def test_failure_kinds(tmp_path, mode, reason, cause, entry_point, failing_line):
    args = ["--lang=en", mode]
    if reason != "Unknown panic" and mode != "check":
        args.append(reason)
    result = run_probe(args, probe_env(tmp_path))
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    assert result.stderr.decode() == ENGLISH.format(reason=reason, path=report)
    doc = toml_reader.loads(report.read_text(encoding="utf-8"))
    assert doc["cause"] == cause
    assert failing_line in source_line(doc["explanation"])
    heads = backtrace_heads(doc["backtrace"])
    assert heads[0][0] == 0 and heads[0][1].startswith(entry_point), doc["backtrace"]


@pytest.mark.parametrize("where", ["missing", "not-a-directory", "unwritable"])
def test_report_not_stored(tmp_path, where):
    if where == "missing":
        tmpdir = tmp_path / "does" / "not" / "exist"
    elif where == "not-a-directory":
        tmpdir = tmp_path / "file"
        tmpdir.write_text("")
    elif os.geteuid() == 0:
        tmpdir = pathlib.Path("/sys")  # not even root may create files there
    else:
        tmpdir = tmp_path / "read-only"
        tmpdir.mkdir()
        tmpdir.chmod(0o555)
    result = run_probe(["--lang=en", "fatal", "cannot store"], probe_env(tmpdir))
    assert result.returncode == 1
    stderr = result.stderr.decode()
    notice = ENGLISH.format(reason="cannot store", path=NOT_STORED)
    assert stderr.endswith(notice)
    toml_text = stderr[: -len(notice)]
    assert toml_text.endswith("\n\n")  # the TOML's own last line break, then one more
    doc = toml_reader.loads(toml_text)
    assert list(doc) == KEYS and doc["cause"] == "cannot store"
    assert reports_in(tmp_path) == []


def test_debug_mode_prints_the_report_file(tmp_path):
    result = run_probe(["--lang=zh_CN.UTF-8", "fatal", "debugging"],
                       probe_env(tmp_path, OMBRA_PANIC_DEBUG=""))
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    assert result.stderr.decode() == "Debug panic: " + report.read_text(encoding="utf-8") + "\n"


def test_debug_mode_without_stored_file(tmp_path):
    result = run_probe(["--lang=en", "fatal", "debugging"],
                       probe_env(tmp_path / "missing", OMBRA_PANIC_DEBUG="1"))
    assert result.returncode == 1
    stderr = result.stderr.decode()
    tail = "Debug panic: Failed to store file to disk\n"
    assert stderr.endswith(tail)
    assert toml_reader.loads(stderr[: -len(tail)])["cause"] == "debugging"
    assert "had a problem" not in stderr


def test_debug_switch_not_utf8_gives_the_normal_notice(tmp_path):
    result = run_probe(["--lang=en", "fatal", "not debugging"],
                       probe_env(tmp_path, OMBRA_PANIC_DEBUG=b"\xff\xfe"))
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    assert result.stderr.decode() == ENGLISH.format(reason="not debugging", path=report)


@pytest.mark.parametrize(
    "colour_env, red, green",
    [
        ({}, False, False),
        ({"TERM": "xterm-256color", "CLICOLOR": "1", "CI": "1"}, False, False),  # not a terminal
        ({"CLICOLOR_FORCE": "1"}, True, True),
        ({"NO_COLOR": "1"}, False, False),
        # The two streams follow different rules when both are set.
        ({"NO_COLOR": "1", "CLICOLOR_FORCE": "1"}, False, True),
        ({"NO_COLOR": "", "CLICOLOR_FORCE": "1"}, True, True),
        ({"CLICOLOR_FORCE": "0"}, True, False),
    ],
)
def test_colour_into_files(tmp_path, colour_env, red, green):
    reports = tmp_path / "reports"
    reports.mkdir()
    err_path = tmp_path / "stderr.txt"
    with open(err_path, "wb") as err:
        result = run_probe(["fatal", "colour"], probe_env(reports, LANG="en_US.UTF-8", **colour_env),
                           stderr=err)
    assert result.returncode == 1
    stderr = err_path.read_bytes()
    [report] = reports_in(reports)
    notice = ENGLISH.format(reason="colour", path=report).encode()
    assert stderr == (b"\x1b[31m" + notice + b"\x1b[0m" if red else notice)
    line = b"Setting language to en-US because LANG=en_US.UTF-8"
    assert result.stdout == (b"\x1b[32m" + line + b"\x1b[0m\n" if green else line + b"\n")


@pytest.mark.parametrize("term, red", [("xterm", True), ("dumb", False), (None, False)])
def test_colour_on_a_terminal(tmp_path, term, red):
    master, slave = pty.openpty()
    try:
        result = run_probe(["--lang=en", "fatal", "tty"], probe_env(tmp_path, TERM=term), stderr=slave)
        os.close(slave)
        slave = None
        output = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # EIO once the other side is closed and drained
                break
            if not chunk:
                break
            output += chunk
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    # The terminal turns each line break into CR LF.
    notice = ENGLISH.format(reason="tty", path=report).encode().replace(b"\n", b"\r\n")
    assert output == (b"\x1b[31m" + notice + b"\x1b[0m" if red else notice)


def test_two_threads_failing_together(tmp_path):
    for _ in range(5):
        run_dir = tmp_path / f"run{_}"
        run_dir.mkdir()
        result = run_probe(["--lang=en", "two-threads"], probe_env(run_dir))
        assert result.returncode == 1
        stderr = result.stderr.decode()
        # Exactly one notice, whole, for one of the two failures, naming its own report.
        m = re.fullmatch(re.escape(ENGLISH.format(reason="REASON", path="PATH"))
                         .replace("REASON", "(first failure|second failure)")
                         .replace("PATH", "(.+?)"), stderr)
        assert m, stderr
        path = pathlib.Path(m.group(2))
        assert path.parent == run_dir and path.exists()
        assert toml_reader.loads(path.read_text(encoding="utf-8"))["cause"] == m.group(1)
        # The other thread may or may not have got (part of) its own report out before the end.
        assert 1 <= len(reports_in(run_dir)) <= 2


def test_stderr_unwritable_ends_the_process(tmp_path):
    with open("/dev/full", "wb") as full:
        result = run_probe(["--lang=en", "fatal", "nowhere to write"], probe_env(tmp_path),
                           stderr=full)
    assert result.returncode == 1
    [report] = reports_in(tmp_path)
    assert toml_reader.loads(report.read_text(encoding="utf-8"))["cause"] == "nowhere to write"


def test_fatal_before_install(tmp_path):
    result = run_probe(["before-install", "too early"], probe_env(tmp_path))
    assert result.returncode == 101
    assert "too early" in result.stderr.decode()
    assert reports_in(tmp_path) == []


def test_console_lines_do_not_interleave(tmp_path):
    result = run_probe(["--lang=en", "print-lines"], probe_env(tmp_path, CLICOLOR_FORCE="1"))
    assert result.returncode == 0
    for stream, colour in ((result.stdout, b"32"), (result.stderr, b"33")):
        lines = stream.split(b"\n")
        assert lines.pop() == b""
        assert len(lines) == 8 * 200
        counts = {}
        for line in lines:
            m = re.fullmatch(rb"\x1b\[" + colour + rb"mthread (\d) ([a-h]{200})\x1b\[0m", line)
            assert m, line[:80]
            t = int(m.group(1))
            assert m.group(2) == bytes([ord("a") + t]) * 200
            counts[t] = counts.get(t, 0) + 1
        assert counts == {t: 200 for t in range(8)}
