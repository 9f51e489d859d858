"""Checks that the project's Python runs on Python 3.8 (Ubuntu 20.04's, the oldest a robot in service
runs): the grammar through ast's feature_version, then what parses on 3.8 but fails there when it
runs: builtin generics and `X | Y` evaluated at run time, dicts merged with `|`, and library names
added after 3.8.
Python code run by shell scripts (`python3 -c '...'`, `python3 - <<'PY'`) is checked too.

    python3 tests/support/python_floor.py [file ...]   (default: every Python file git tracks)
Prints one line a problem and exits 1 when there is any. Runs on Python 3.8 itself."""

import ast
import re
import subprocess
import sys
from pathlib import Path
from typing import Iterator, List, Optional, Tuple

FLOOR = (3, 8)
ROOT = Path(__file__).resolve().parents[2]

# Subscripting these at run time needs 3.9 (PEP 585).
BUILTIN_GENERICS = {"list", "dict", "tuple", "set", "frozenset", "type"}
# Names that make `A | B` a type union (3.10, PEP 604) rather than an integer or set operation.
TYPE_NAMES = BUILTIN_GENERICS | {"int", "str", "float", "bool", "bytes", "complex", "object",
                                 "Path", "Any", "Optional", "Union", "List", "Dict", "Tuple"}
# Modules added after 3.8.
NEW_MODULES = {"tomllib": "3.11", "zoneinfo": "3.9", "graphlib": "3.9"}
# Names added to a module after 3.8, with the version that added them.
NEW_NAMES = {
    "functools": {"cache": "3.9"},
    "asyncio": {"timeout": "3.11", "timeout_at": "3.11", "TaskGroup": "3.11", "Runner": "3.11",
                "to_thread": "3.9", "Barrier": "3.11"},
    "math": {"lcm": "3.9", "nextafter": "3.9", "ulp": "3.9", "cbrt": "3.11", "exp2": "3.11",
             "sumprod": "3.12"},
    "itertools": {"pairwise": "3.10", "batched": "3.12"},
    "contextlib": {"chdir": "3.11", "aclosing": "3.10"},
    "random": {"randbytes": "3.9"},
    "os": {"waitstatus_to_exitcode": "3.9", "pidfd_open": "3.9", "process_cpu_count": "3.13"},
    "typing": {"Annotated": "3.9", "TypeAlias": "3.10", "ParamSpec": "3.10", "Concatenate": "3.10",
               "TypeGuard": "3.10", "Self": "3.11", "Never": "3.11", "LiteralString": "3.11",
               "Required": "3.11", "NotRequired": "3.11", "assert_never": "3.11",
               "reveal_type": "3.11", "override": "3.12"},
    "dataclasses": {"KW_ONLY": "3.10"},
    "datetime": {"UTC": "3.11"},
    "enum": {"StrEnum": "3.11", "verify": "3.11"},
    "statistics": {"correlation": "3.10", "covariance": "3.10", "linear_regression": "3.10"},
    "ast": {"unparse": "3.9"},
    "sys": {"platlibdir": "3.9", "orig_argv": "3.10", "stdlib_module_names": "3.10",
            "exception": "3.11"},
}
# Methods added after 3.8 whose names nothing else in the tree uses.
NEW_METHODS = {"removeprefix": "3.9 (str, bytes)", "removesuffix": "3.9 (str, bytes)",
               "bit_count": "3.10 (int)", "is_relative_to": "3.9 (pathlib)",
               "with_stem": "3.9 (pathlib)", "hardlink_to": "3.10 (pathlib)",
               "readlink": "3.9 (pathlib; os.readlink is older)"}
NEW_BUILTINS = {"aiter": "3.10", "anext": "3.10", "ExceptionGroup": "3.11",
                "BaseExceptionGroup": "3.11", "EncodingWarning": "3.10"}
# Keyword arguments added after 3.8, by the function's name.
NEW_KEYWORDS = {("zip", "strict"): "3.10", ("bisect", "key"): "3.10",
                ("bisect_left", "key"): "3.10", ("bisect_right", "key"): "3.10",
                ("insort", "key"): "3.10", ("insort_left", "key"): "3.10",
                ("insort_right", "key"): "3.10", ("dataclass", "slots"): "3.10",
                ("dataclass", "kw_only"): "3.10", ("dataclass", "match_args"): "3.10",
                ("field", "kw_only"): "3.10", ("Popen", "pipesize"): "3.10",
                ("Popen", "process_group"): "3.11", ("run", "process_group"): "3.11"}


class _Checker(ast.NodeVisitor):
    def __init__(self, tree: ast.Module):
        self.found: List[Tuple[int, str]] = []
        self.lazy_annotations = any(
            isinstance(node, ast.ImportFrom) and node.module == "__future__"
            and any(alias.name == "annotations" for alias in node.names) for node in tree.body)
        self._in_function = 0
        self._guarded = 0  # inside a try that catches ImportError
        # Local names bound to modules of NEW_NAMES: `import asyncio as aio` -> {"aio": "asyncio"}
        self.modules = {name: name for name in NEW_NAMES}
        self.strings = {}  # simple `name = "..."` assignments, for `python3 -c name`
        self.embedded: List[Tuple[int, str]] = []

    def problem(self, node: ast.AST, text: str) -> None:
        self.found.append((getattr(node, "lineno", 0), text))

    # --- annotations: evaluated at run time unless lazy or on a local variable -----------------

    def _annotation(self, node: Optional[ast.AST]) -> None:
        if node is None or self.lazy_annotations:
            return
        for sub in ast.walk(node):
            if isinstance(sub, ast.BinOp) and isinstance(sub.op, ast.BitOr):
                self.problem(sub, "`X | Y` in an annotation is evaluated at run time and needs "
                                  "3.10: use typing.Optional/Union or "
                                  "`from __future__ import annotations`")
                break
            if self._builtin_generic(sub):
                self.problem(sub, f"`{sub.value.id}[...]` in an annotation is evaluated at run "
                                  "time and needs 3.9: use typing or "
                                  "`from __future__ import annotations`")
                break

    @staticmethod
    def _builtin_generic(node: ast.AST) -> bool:
        return (isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name)
                and node.value.id in BUILTIN_GENERICS)

    def _arguments(self, args: ast.arguments) -> None:
        for arg in [*args.posonlyargs, *args.args, *args.kwonlyargs,
                    *filter(None, [args.vararg, args.kwarg])]:
            self._annotation(arg.annotation)
        for default in [*args.defaults, *filter(None, args.kw_defaults)]:
            self.visit(default)

    def _function(self, node) -> None:
        for decorator in node.decorator_list:
            self._decorator(decorator)
            self.visit(decorator)
        self._arguments(node.args)
        self._annotation(node.returns)
        self._in_function += 1
        for statement in node.body:
            self.visit(statement)
        self._in_function -= 1

    visit_FunctionDef = visit_AsyncFunctionDef = _function

    def visit_Lambda(self, node: ast.Lambda) -> None:
        self._arguments(node.args)
        self.visit(node.body)

    def visit_ClassDef(self, node: ast.ClassDef) -> None:
        for decorator in node.decorator_list:
            self._decorator(decorator)
        # A class body runs where it stands, annotations included.
        saved, self._in_function = self._in_function, 0
        self.generic_visit(node)
        self._in_function = saved

    def visit_AnnAssign(self, node: ast.AnnAssign) -> None:
        # A local variable's annotation is never evaluated; a module's or class' is.
        if not self._in_function:
            self._annotation(node.annotation)
        if node.value is not None:
            self.visit(node.value)
        self.visit(node.target)

    def _decorator(self, node: ast.AST) -> None:
        # 3.8's grammar: a dotted name, optionally called (any expression needs 3.9).
        target = node.func if isinstance(node, ast.Call) else node
        while isinstance(target, ast.Attribute):
            target = target.value
        if not isinstance(target, ast.Name):
            self.problem(node, "a decorator that is not a dotted name (with a call) needs 3.9")

    # --- expressions that run ----------------------------------------------------------------------

    def visit_Subscript(self, node: ast.Subscript) -> None:
        if self._builtin_generic(node):
            self.problem(node, f"`{node.value.id}[...]` at run time needs 3.9: use typing."
                               f"{node.value.id.capitalize()}")
        index = node.slice
        if isinstance(index, ast.Tuple) and any(isinstance(e, ast.Starred) for e in index.elts):
            self.problem(node, "a starred expression in a subscript needs 3.11")
        self.generic_visit(node)

    def visit_BinOp(self, node: ast.BinOp) -> None:
        if isinstance(node.op, ast.BitOr):
            if self._type_like(node.left) or self._type_like(node.right):
                self.problem(node, "a type union `X | Y` at run time needs 3.10: use typing.Union")
            elif self._dict_like(node.left) or self._dict_like(node.right):
                self.problem(node, "merging dicts with `|` needs 3.9: use {**a, **b}")
        self.generic_visit(node)

    def visit_AugAssign(self, node: ast.AugAssign) -> None:
        if isinstance(node.op, ast.BitOr) and self._dict_like(node.value):
            self.problem(node, "updating a dict with `|=` needs 3.9: use .update()")
        self.generic_visit(node)

    @staticmethod
    def _dict_like(node: ast.AST) -> bool:
        return isinstance(node, (ast.Dict, ast.DictComp)) or (
            isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
            and node.func.id == "dict")

    def _type_like(self, node: ast.AST) -> bool:
        if isinstance(node, ast.Constant) and node.value is None:
            return True
        if isinstance(node, ast.Name) and node.id in TYPE_NAMES:
            return True
        if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
            return self._type_like(node.left) or self._type_like(node.right)
        return self._builtin_generic(node)

    def visit_Attribute(self, node: ast.Attribute) -> None:
        if isinstance(node.value, ast.Name) and node.value.id in self.modules:
            module = self.modules[node.value.id]
            version = NEW_NAMES[module].get(node.attr)
            if version:
                self.problem(node, f"{module}.{node.attr} needs {version}")
        elif node.attr in NEW_METHODS:
            self.problem(node, f".{node.attr}() needs {NEW_METHODS[node.attr]}")
        self.generic_visit(node)

    def visit_Name(self, node: ast.Name) -> None:
        if node.id in NEW_BUILTINS and isinstance(node.ctx, ast.Load):
            self.problem(node, f"the builtin {node.id} needs {NEW_BUILTINS[node.id]}")

    def visit_Call(self, node: ast.Call) -> None:
        func = node.func
        name = func.id if isinstance(func, ast.Name) else \
            func.attr if isinstance(func, ast.Attribute) else None
        for keyword in node.keywords:
            version = NEW_KEYWORDS.get((name, keyword.arg))
            if version:
                self.problem(node, f"{name}({keyword.arg}=...) needs {version}")
        self._python_c(node.args)
        self.generic_visit(node)

    def visit_List(self, node: ast.List) -> None:
        self._python_c(node.elts)
        self.generic_visit(node)

    visit_Tuple = visit_List

    def _python_c(self, elements: List[ast.AST]) -> None:
        """`[python, "-c", code]`: code, a string or a name bound to one, is checked as well."""
        for i, element in enumerate(elements[:-1]):
            if not (isinstance(element, ast.Constant) and element.value == "-c"):
                continue
            before = elements[i - 1] if i else None
            if not (isinstance(before, ast.Constant) and isinstance(before.value, str)
                    and "python" in before.value) and not (
                    isinstance(before, ast.Attribute) and before.attr == "executable"):
                continue
            code = elements[i + 1]
            if isinstance(code, ast.Name):
                code = self.strings.get(code.id, code)
            if isinstance(code, ast.Constant) and isinstance(code.value, str):
                self.embedded.append((code.lineno, code.value))

    def visit_Assign(self, node: ast.Assign) -> None:
        if isinstance(node.value, ast.Constant) and isinstance(node.value.value, str):
            for target in node.targets:
                if isinstance(target, ast.Name):
                    self.strings[target.id] = node.value
        self.generic_visit(node)

    # --- imports -------------------------------------------------------------------------------------

    def visit_Try(self, node: ast.Try) -> None:
        catches = any(self._catches_import_error(h.type) for h in node.handlers)
        self._guarded += catches
        for statement in node.body:
            self.visit(statement)
        self._guarded -= catches
        for rest in [*node.handlers, *node.orelse, *node.finalbody]:
            self.visit(rest)

    @staticmethod
    def _catches_import_error(kind: Optional[ast.AST]) -> bool:
        if kind is None:
            return True
        names = kind.elts if isinstance(kind, ast.Tuple) else [kind]
        return any(isinstance(n, ast.Name) and n.id in ("ImportError", "ModuleNotFoundError",
                                                         "Exception") for n in names)

    def visit_Import(self, node: ast.Import) -> None:
        for alias in node.names:
            top = alias.name.split(".")[0]
            if top in NEW_MODULES and not self._guarded:
                self.problem(node, f"the module {top} needs {NEW_MODULES[top]}: import it in a "
                                   "try with a fallback for 3.8 (for TOML: tests/support/"
                                   "toml_reader.py)")
            if alias.name in NEW_NAMES:
                self.modules[alias.asname or alias.name] = alias.name

    def visit_ImportFrom(self, node: ast.ImportFrom) -> None:
        top = (node.module or "").split(".")[0]
        if top in NEW_MODULES and not self._guarded:
            self.problem(node, f"the module {top} needs {NEW_MODULES[top]}")
        for alias in node.names:
            version = NEW_NAMES.get(node.module or "", {}).get(alias.name)
            if version and not self._guarded:
                self.problem(node, f"{node.module}.{alias.name} needs {version}")


# `with (a as b, c as d):`, which Python 3.9's parser takes whatever feature_version says: an `as`
# inside the parentheses that open a with statement.
_PARENTHESISED_WITH = re.compile(r"^[ \t]*(?:async[ \t]+)?with[ \t]*\((?:[^()]|\([^()]*\))*\bas\b",
                                 re.M)


def check_source(source: str, name: str = "<source>") -> List[str]:
    """The problems of one piece of Python source, as `name:line: text`."""
    for match in _PARENTHESISED_WITH.finditer(source):
        line = source.count("\n", 0, match.start()) + 1
        return [f"{name}:{line}: does not parse as Python 3.8: parenthesised context managers"]
    try:
        tree = ast.parse(source, name, feature_version=FLOOR)
    except SyntaxError as error:
        return [f"{name}:{error.lineno}: does not parse as Python 3.8: {error.msg}"]
    checker = _Checker(tree)
    checker.visit(tree)
    found = [f"{name}:{line}: {text}" for line, text in sorted(set(checker.found))]
    for line, code in checker.embedded:
        found += [f"{name}:{line}: in the code run by `python -c`: " + problem.split(": ", 1)[1]
                  for problem in check_source(code, name)]
    return found


# A shell script's Python: `python3 -c '...'` and `python3 ... <<'TAG'` up to TAG.
_SHELL_C = re.compile(r"python3?\S*\s+-c\s+'([^']*)'", re.S)
_SHELL_HEREDOC = re.compile(r"python3?\S*[^\n]*<<-?\s*'?(\w+)'?[^\n]*\n(.*?)^\s*\1\s*$", re.S | re.M)


def check_shell(text: str, name: str) -> List[str]:
    found = []
    for pattern in (_SHELL_C, _SHELL_HEREDOC):
        for match in pattern.finditer(text):
            code = match.group(match.lastindex)
            first_line = text.count("\n", 0, match.start(match.lastindex)) + 1
            for problem in check_source(code, name):
                where, line, rest = problem.split(":", 2)
                found.append(f"{where}:{first_line + int(line) - 1}:{rest}")
    return found


def project_files(root: Path = ROOT) -> Iterator[Tuple[Path, str]]:
    """(path, "python" or "shell") for every tracked file that is Python or may run Python."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, check=True).stdout
        relatives = set(listed.decode().split("\0")) - {""}
    except (OSError, subprocess.CalledProcessError):
        # A release root holds the source without git: every file of the tree but build output.
        relatives = {str(path.relative_to(root)) for path in root.rglob("*")
                     if path.is_file() and not any(part.startswith((".", "build"))
                                                   for part in path.relative_to(root).parts)}
    for relative in sorted(relatives):
        path = root / relative
        if not path.is_file() or relative.startswith("tests/fuzz/corpus/"):
            continue
        if path.suffix == ".py":
            yield path, "python"
            continue
        try:
            head = path.read_bytes()[:128]
        except OSError:
            continue
        if head.startswith(b"#!") and b"python" in head.split(b"\n")[0]:
            yield path, "python"
        elif (head.startswith(b"#!") and b"sh" in head.split(b"\n")[0]) or path.suffix == ".sh":
            yield path, "shell"


def check_file(path: Path, kind: str) -> List[str]:
    name = _relative(path)
    text = path.read_text(encoding="utf-8")
    return check_source(text, name) if kind == "python" else check_shell(text, name)


def _relative(path: Path) -> str:
    try:
        return str(path.resolve().relative_to(ROOT))
    except ValueError:
        return str(path)


def main(argv: List[str]) -> int:
    files = [(Path(a), "python" if a.endswith(".py") else "shell") for a in argv] \
        or list(project_files())
    problems = [p for path, kind in files for p in check_file(path, kind)]
    for problem in problems:
        print(problem)
    print(f"python_floor: {len(problems)} problem(s) in {len(files)} file(s) for Python "
          f"{FLOOR[0]}.{FLOOR[1]}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
