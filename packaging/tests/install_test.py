"""`cmake --install` from this build tree into temporary directories: every
file it writes lands under the prefix (or DESTDIR) it was given, and the
install manifest lists exactly the files found there."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["DW_BUILD_DIR"]
PROGRAMS = ("driftwire-translator", "driftwire-tail", "driftwire-decode", "driftwire-replay")
# Where a prefix fixed at configure time used to put files whatever the
# prefix given at install time.
OUTSIDE = ("/etc/driftwire", "/usr/local/lib/systemd/system/driftwire-translator.service",
           "/usr/lib/systemd/system/driftwire-translator.service")


def files_under(root):
    found = set()
    for parent, _, names in os.walk(root):
        found.update(os.path.join(parent, name) for name in names)
    return found


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="dw-install-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def install(self, prefix, destdir=None):
        """Installs and returns the files the manifest lists."""
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        if destdir:
            env["DESTDIR"] = destdir
        before = {path: os.path.lexists(path) for path in OUTSIDE}
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], env=env,
                       check=True, capture_output=True, text=True, timeout=120)
        self.assertEqual({path: os.path.lexists(path) for path in OUTSIDE}, before,
                         "written outside the prefix")
        with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
            return {line for line in f.read().splitlines() if line}

    def test_every_file_lands_under_the_prefix(self):
        prefix = os.path.join(self.tmp, "opt", "driftwire")
        manifest = self.install(prefix)
        outside = [p for p in manifest if not p.startswith(prefix + "/")]
        self.assertEqual(outside, [])
        self.assertEqual(files_under(self.tmp), manifest)
        relative = {os.path.relpath(p, prefix) for p in manifest}
        expected = {os.path.join("bin", p) for p in PROGRAMS} | {
            "etc/driftwire/driftwire.toml",
            "lib/systemd/system/driftwire-translator.service",
            "share/doc/driftwire/README.md",
            "share/doc/driftwire/driftwire-dashboard.json",
        }
        self.assertEqual(relative, expected)

    def test_the_prefix_usr_under_destdir_keeps_the_system_layout(self):
        # What the package is built from: the configuration in /etc.
        stage = os.path.join(self.tmp, "stage")
        manifest = self.install("/usr", destdir=stage)
        found = {os.path.relpath(p, stage) for p in files_under(self.tmp)}
        self.assertEqual(found, {p.lstrip("/") for p in manifest})
        self.assertIn("etc/driftwire/driftwire.toml", found)
        self.assertIn("usr/lib/systemd/system/driftwire-translator.service", found)
        self.assertIn("usr/bin/driftwire-translator", found)
        self.assertFalse([p for p in found if p.startswith("usr/etc")], "configuration under /usr")


if __name__ == "__main__":
    unittest.main()
