"""The versions of each Debian release's packages (scripts/package-version) sort as an upgrade
needs them to: Debian 12's before Debian 13's, both before the plain version of the same tree and
that before the next upstream version, as dpkg compares them. And each built package carries its
release's version and depends on that release's packages: each dependency is a package that the
release's own package set holds (by its own name, not only through another package's Provides) in
a version that satisfies it, looked up in the root or sysroot the package was built against.

The second part needs DALVANE_PACKAGE_DIR, the folder with scripts/package's <release>/ folders
(scripts/test sets it once the packages are built); without it, that test is skipped.
DALVANE_PACKAGE_RELEASES names the releases expected there (default: bookworm trixie).
"""

from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import SOURCE_DIR

RELEASES = {"bookworm": 12, "trixie": 13}


def run(*argv: str) -> str:
    done = subprocess.run(list(argv), capture_output=True, text=True, stdin=subprocess.DEVNULL)
    assert done.returncode == 0, f"{argv}: exit {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout.strip()


def package_version(release: str) -> str:
    return run(str(SOURCE_DIR / "scripts" / "package-version"), release)


def dpkg_compare(a: str, op: str, b: str) -> bool:
    done = subprocess.run(["dpkg", "--compare-versions", a, op, b], capture_output=True)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode == 0


def plain_version() -> str:
    first = (SOURCE_DIR / "debian" / "changelog").read_text().split("\n", 1)[0]
    match = re.match(r"^dalvane \(([^)]+)\) ", first)
    assert match, first
    return match.group(1)


def next_upstream(version: str) -> str:
    """0.1.0 -> 0.1.1, 0.2.0-1 -> 0.2.1-1: the next release of the tree."""
    upstream, dash, revision = version.partition("-")
    parts = upstream.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts) + dash + revision


def test_each_release_sorts_before_the_next_and_before_the_plain_version():
    plain = plain_version()
    versions = [package_version(r) for r in sorted(RELEASES, key=RELEASES.get)]
    for release, version in zip(sorted(RELEASES, key=RELEASES.get), versions):
        assert version == f"{plain}~deb{RELEASES[release]}u1", (release, version)
    chain = [*versions, plain, next_upstream(plain)]
    assert len(set(chain)) == len(chain), chain
    for older, newer in zip(chain, chain[1:]):
        assert dpkg_compare(older, "lt", newer), (older, newer)
        assert not dpkg_compare(newer, "le", older), (older, newer)
    # The upgrade the service test makes (version + "+1") stays below the next release's.
    assert dpkg_compare(versions[0] + "+1", "lt", versions[1]), versions


# --- the built packages ---------------------------------------------------------------------------

def parse_status(path: Path) -> dict[str, dict[str, str]]:
    """Installed packages of a dpkg status file: name -> its fields."""
    packages = {}
    for stanza in path.read_text().split("\n\n"):
        fields = dict(re.findall(r"^([A-Za-z-]+): ?(.*)$", stanza, re.M))
        if "Package" in fields and fields.get("Status", "").endswith(" installed"):
            packages[fields["Package"]] = fields
    return packages


def this_release() -> str:
    text = Path("/etc/os-release").read_text()
    match = re.search(r"^VERSION_CODENAME=(\w+)$", text, re.M)
    return match.group(1) if match else ""


def package_set(release: str, arch: str) -> dict[str, dict[str, str]]:
    """What the package was built against: this machine's packages for its own release, the
    release's root (scripts/release-root) for another, the release's sysroot for arm64 on amd64."""
    native = run("dpkg", "--print-architecture")
    if arch == native:
        root = Path("/") if release == this_release() else \
            Path(run(str(SOURCE_DIR / "scripts" / "release-root"), release))
    else:
        root = Path(run(str(SOURCE_DIR / "scripts" / "sysroot"), arch, release))
    return parse_status(root / "var" / "lib" / "dpkg" / "status")


def satisfied(dependency: str, packages: dict[str, dict[str, str]]) -> bool:
    match = re.match(r"^([a-z0-9][a-z0-9+.-]+)(?::\w+)?(?: \((<<|<=|=|>=|>>) ([^)]+)\))?$",
                     dependency.strip())
    assert match, dependency
    name, op, wanted = match.groups()
    if name not in packages:
        return False
    ops = {"<<": "lt", "<=": "le", "=": "eq", ">=": "ge", ">>": "gt"}
    return op is None or dpkg_compare(packages[name]["Version"], ops[op], wanted)


def release_dirs() -> list[tuple[str, Path]]:
    folder = os.environ.get("DALVANE_PACKAGE_DIR")
    if not folder:
        pytest.skip("DALVANE_PACKAGE_DIR is not set (scripts/test runs this test after "
                    "scripts/package)")
    names = os.environ.get("DALVANE_PACKAGE_RELEASES", "bookworm trixie").split()
    return [(name, Path(folder) / name) for name in names]


def test_each_built_package_carries_its_release_s_version_and_dependencies():
    native = run("dpkg", "--print-architecture")
    checked = []
    for release, folder in release_dirs():
        version = package_version(release)
        debs = sorted(folder.glob("*.deb"))
        arches = {deb.name.rsplit("_", 1)[1][:-len(".deb")] for deb in debs}
        assert native in arches, f"no {native} packages for {release} in {folder}: {debs}"
        native_set = package_set(release, native)
        for arch in sorted(arches):
            own = native_set if arch == native else package_set(release, arch)
            for name in ("dalvane", "dalvane-sim"):
                deb = folder / f"{name}_{version}_{arch}.deb"
                assert deb.is_file(), f"{deb} missing: {debs}"
                fields = dict(line.split(": ", 1) for line in
                              run("dpkg-deb", "-f", str(deb), "Version", "Depends").split("\n"))
                assert fields["Version"] == version, (deb, fields)
                for group in fields["Depends"].split(","):
                    if group.strip() == f"dalvane (= {version})":
                        continue
                    # Architecture-independent packages (python3-roslaunch) are not in an arm64
                    # sysroot, which holds the libraries: the release's root of this machine's
                    # architecture has them.
                    alternatives = group.split("|")
                    found = [a for a in alternatives if satisfied(a, own) or (
                        satisfied(a, native_set) and
                        native_set[a.split()[0]].get("Architecture") == "all")]
                    assert found, f"{deb.name} ({release}): {group.strip()} is not in " \
                                  f"Debian {release}'s {arch} packages"
                if name == "dalvane-sim":
                    assert f"dalvane (= {version})" in fields["Depends"], fields
                checked.append(deb.name)
    assert checked
