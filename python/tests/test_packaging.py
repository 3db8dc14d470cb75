"""`pip install ./python` works without network, and the wheel is well formed."""

import base64
import hashlib
import importlib.util
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

PROJECT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(PROJECT, "build_backend"))
import usbdaq_build  # noqa: E402

from usbdaq import __version__ as VERSION  # noqa: E402

SOURCES = sorted(f"usbdaq/{name}" for name in os.listdir(os.path.join(PROJECT, "usbdaq"))
                 if name.endswith(".py") or name == "py.typed")


class BackendTest(unittest.TestCase):
    def test_wheel_holds_the_package_with_a_matching_record(self):
        with tempfile.TemporaryDirectory() as out:
            name = usbdaq_build.build_wheel(out)
            self.assertEqual(name, f"usbdaq-{VERSION}-py3-none-any.whl")
            with zipfile.ZipFile(os.path.join(out, name)) as wheel:
                files = wheel.namelist()
                self.assertEqual(sorted(f for f in files if f.startswith("usbdaq/")), SOURCES)
                self.assertIn("usbdaq/py.typed", files)  # type checkers read the annotations
                record = wheel.read(f"usbdaq-{VERSION}.dist-info/RECORD").decode().splitlines()
                for line in record:
                    path, digest, size = line.rsplit(",", 2)
                    if path.endswith("RECORD"):
                        continue
                    data = wheel.read(path)
                    expected = base64.urlsafe_b64encode(
                        hashlib.sha256(data).digest()).rstrip(b"=").decode()
                    self.assertEqual((digest, int(size)), ("sha256=" + expected, len(data)))
                self.assertEqual(len(record), len(files))
                metadata = wheel.read(f"usbdaq-{VERSION}.dist-info/METADATA").decode()
                self.assertIn('Requires-Dist: numpy; extra == "numpy"', metadata)

    def test_source_archive_can_build_again(self):
        with tempfile.TemporaryDirectory() as out:
            name = usbdaq_build.build_sdist(out)
            with tarfile.open(os.path.join(out, name)) as tar:
                names = set(tar.getnames())
        for needed in ["pyproject.toml", "README.md", "build_backend/usbdaq_build.py",
                       "PKG-INFO"] + SOURCES:
            self.assertIn(f"usbdaq-{VERSION}/{needed}", names)


class PipInstallTest(unittest.TestCase):
    def test_pip_installs_from_the_source_folder_with_no_index(self):
        with tempfile.TemporaryDirectory() as folder:
            env = os.path.join(folder, "env")
            subprocess.run([sys.executable, "-m", "venv", env], check=True)
            python = os.path.join(env, "Scripts" if os.name == "nt" else "bin", "python")
            # --no-index: any attempt to fetch a build requirement would fail.
            subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet",
                            "--disable-pip-version-check", PROJECT], check=True)
            shown = subprocess.run(
                [python, "-c", "import os, usbdaq; print(usbdaq.__file__); print(usbdaq.__version__); "
                 "print(os.path.isfile(os.path.join(os.path.dirname(usbdaq.__file__), 'py.typed')))"],
                cwd=folder, check=True, capture_output=True, text=True).stdout.split()
        self.assertTrue(shown[0].startswith(env), shown[0])
        self.assertEqual(shown[1:], [VERSION, "True"])


class ReadmeVenvTest(unittest.TestCase):
    """The venv the READMEs tell a user to make sees Debian's numpy and
    matplotlib, which pip cannot fetch here, beside the installed package."""

    @unittest.skipUnless(importlib.util.find_spec("matplotlib") and importlib.util.find_spec("numpy"),
                         "Debian's python3-matplotlib and python3-numpy are not installed")
    def test_the_readme_recipe_sees_the_system_packages(self):
        for readme in (os.path.join(PROJECT, "..", "README.md"), os.path.join(PROJECT, "README.md")):
            with self.subTest(readme=os.path.relpath(readme, PROJECT)):
                with open(readme) as f:
                    recipe = re.search(r"^python3 -m venv (.*?)\s*daq-env", f.read(), re.M)
                self.assertIsNotNone(recipe, "no venv recipe")
                with tempfile.TemporaryDirectory() as folder:
                    env = os.path.join(folder, "daq-env")
                    subprocess.run([sys.executable, "-m", "venv", *recipe.group(1).split(), env], check=True)
                    python = os.path.join(env, "bin", "python")
                    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet",
                                    "--disable-pip-version-check", PROJECT], check=True)
                    shown = subprocess.run(
                        [python, "-c", "import usbdaq, numpy, matplotlib; print(usbdaq.__file__)"],
                        cwd=folder, capture_output=True, text=True)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertTrue(shown.stdout.startswith(env), shown.stdout)


if __name__ == "__main__":
    unittest.main()
