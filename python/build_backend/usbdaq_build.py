"""Builds the usbdaq wheel and source archive with the standard library alone.

pip builds a package in an isolated environment and first installs the build
backend's own requirements there, from the package index. This backend has
none, so `pip install ./python` works on a machine without network access.
The metadata comes from pyproject.toml's [project] table and the version from
usbdaq/__init__.py.
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "usbdaq"
_TAG = "py3-none-any"
_EPOCH = (1980, 1, 1, 0, 0, 0)  # fixed zip times: the same sources give the same wheel


def _project():
    with open(os.path.join(_ROOT, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    with open(os.path.join(_ROOT, _PACKAGE, "__init__.py"), encoding="utf-8") as f:
        project["version"] = re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)
    return project


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project['description']}",
        f"Requires-Python: {project['requires-python']}",
    ]
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines.extend(f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements)
    readme = project.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(_ROOT, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


# Besides its Python files, the package holds its PEP 561 marker: type
# checkers read its annotations.
_DATA = ("py.typed",)


def _sources():
    """The package's files, as (path in the archive, path on disk)."""
    found = []
    for folder, dirs, files in os.walk(os.path.join(_ROOT, _PACKAGE)):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py") or name in _DATA:
                disk = os.path.join(folder, name)
                found.append((os.path.relpath(disk, _ROOT).replace(os.sep, "/"), disk))
    return found


def _digest(data):
    raw = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def _write_wheel(directory, entries, project):
    """Writes a wheel holding `entries` ((archive path, bytes)) and its metadata."""
    name = f"{project['name']}-{project['version']}"
    info = f"{name}.dist-info"
    entries = list(entries) + [
        (f"{info}/METADATA", _metadata(project).encode()),
        (f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: usbdaq_build\n"
                           f"Root-Is-Purelib: true\nTag: {_TAG}\n").encode()),
        (f"{info}/top_level.txt", f"{_PACKAGE}\n".encode()),
    ]
    record = "".join(f"{path},{_digest(data)},{len(data)}\n" for path, data in entries)
    entries.append((f"{info}/RECORD", (record + f"{info}/RECORD,,\n").encode()))
    filename = f"{name}-{_TAG}.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as zf:
        for path, data in entries:
            zf.writestr(zipfile.ZipInfo(path, _EPOCH), data, zipfile.ZIP_DEFLATED)
    return filename


def _read(path):
    with open(path, "rb") as f:
        return f.read()


# PEP 517 hooks

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    entries = [(path, _read(disk)) for path, disk in _sources()]
    return _write_wheel(wheel_directory, entries, _project())


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # PEP 660: a path file that puts this folder on sys.path.
    entries = [(f"{_PACKAGE}_editable.pth", (_ROOT + "\n").encode())]
    return _write_wheel(wheel_directory, entries, _project())


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    files = ["pyproject.toml", "README.md", "build_backend/usbdaq_build.py"]
    files += [path for path, _ in _sources()]
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        pkg_info = _metadata(project).encode()
        member = tarfile.TarInfo(f"{base}/PKG-INFO")
        member.size = len(pkg_info)
        tar.addfile(member, io.BytesIO(pkg_info))
        for path in files:
            tar.add(os.path.join(_ROOT, path), f"{base}/{path}")
    return filename
