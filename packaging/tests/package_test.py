"""The Debian package as an administrator receives it: built with CPack from
this build tree, inspected with dpkg-deb, unpacked, its program run, its unit
checked by systemd-analyze where systemd is installed."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["DW_BUILD_DIR"]
VERSION = os.environ["DW_VERSION"]
UNIT = "usr/lib/systemd/system/driftwire-translator.service"
CONFIG = "etc/driftwire/driftwire.toml"
HOST_UNITS = "/usr/lib/systemd/system"


def run(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, timeout=300, **kwargs)


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="dw-package-")
        run("cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.tmp)
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-e", cls.deb, cls.control)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "driftwire")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), run("dpkg", "--print-architecture").stdout.strip())
        depends = [d.strip().split(" ")[0] for d in self.field("Depends").split(",")]
        # Worked out from the binaries, plus what the maintainer scripts use.
        for package in ("adduser", "libc6", "libstdc++6", "libssl3", "librocksdb7.8",
                        "libsecp256k1-1"):
            self.assertIn(package, depends)

    def test_file_list(self):
        listing = run("dpkg-deb", "-c", self.deb).stdout
        paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
        for path in ("/usr/bin/driftwire-translator", "/usr/bin/driftwire-tail",
                     "/usr/bin/driftwire-decode", "/usr/bin/driftwire-replay",
                     "/" + CONFIG, "/" + UNIT, "/usr/share/doc/driftwire/README.md",
                     "/usr/share/doc/driftwire/driftwire-dashboard.json"):
            self.assertIn(path, paths)
        self.assertFalse([p for p in paths if p.startswith("/usr/etc")], "configuration under /usr")

    def test_maintainer_scripts_and_conffile(self):
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/" + CONFIG])
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(self.control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            run("sh", "-n", path)  # parses
        with open(os.path.join(self.control, "postinst")) as f:
            text = f.read()
        self.assertIn("addgroup --system", text)
        self.assertIn("adduser --system", text)

    def test_unpacked_program_runs(self):
        out = run(os.path.join(self.root, "usr/bin/driftwire-translator"), "--version").stdout
        self.assertEqual(out, f"driftwire-translator {VERSION}\n")

    def test_unit(self):
        with open(os.path.join(self.root, UNIT)) as f:
            unit = f.read()
        for line in ("ExecStart=/usr/bin/driftwire-translator --config /etc/driftwire/driftwire.toml",
                     "KillSignal=SIGINT", "Restart=always", "User=driftwire", "Group=driftwire",
                     "UMask=0007", "StateDirectory=driftwire", "RuntimeDirectory=driftwire",
                     "RuntimeDirectoryMode=0750", "ProtectSystem=strict", "ProtectHome=yes",
                     "PrivateTmp=yes", "NoNewPrivileges=yes",
                     "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6", "CapabilityBoundingSet=",
                     "SystemCallFilter=@system-service", "LimitNOFILE=65536",
                     "Environment=NO_COLOR=1"):
            self.assertIn(line + "\n", unit)

    @unittest.skipUnless(shutil.which("systemd-analyze") and os.path.isdir(HOST_UNITS),
                         "systemd is not installed")
    def test_unit_verifies(self):
        # The unpacked tree is the root; the targets our unit depends on come
        # from the host's systemd, copied beside it (never over our own unit).
        units = os.path.join(self.root, "usr/lib/systemd/system")
        for name in os.listdir(HOST_UNITS):
            target = os.path.join(units, name)
            if not os.path.lexists(target):
                source = os.path.join(HOST_UNITS, name)
                if os.path.islink(source):
                    os.symlink(os.readlink(source), target)
                elif os.path.isfile(source):
                    shutil.copyfile(source, target)
        result = subprocess.run(
            ["systemd-analyze", "verify", "--root", self.root, "driftwire-translator.service"],
            capture_output=True, text=True, timeout=120)
        # Warnings (an unknown setting, a system call group systemd does not
        # know) leave the status at 0, so the output must be empty as well.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_configuration_paths(self):
        with open(os.path.join(self.root, CONFIG)) as f:
            config = f.read()
        self.assertIn('cursor_path = "/var/lib/driftwire/cursor"', config)
        self.assertIn('ipc_socket_path = "/run/driftwire/driftwire.sock"', config)
        self.assertIn('upstream_url = "wss://', config)


if __name__ == "__main__":
    unittest.main()
