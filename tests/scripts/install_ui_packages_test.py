#!/usr/bin/python3
"""The page's packages are installed by the pinned npm with the project's configuration only:
an npmrc of the machine's, found in the home folder or named in the environment, changes
nothing.

    install_ui_packages_test.py <source dir> <node> <npm-cli.js>

The project installed here has no dependencies, so npm needs no network; its own install
script shows whether scripts run, and a setting this npm does not know shows whether a file
was read at all.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, NODE, NPM_CLI = sys.argv[1:4]
del sys.argv[1:4]

# What a machine's npmrc could hold: install scripts off, a registry nobody listens on, and a
# setting this npm warns about.
HOSTILE = "ignore-scripts=true\nregistry=http://127.0.0.1:9/\nnodedir=/usr\n"


class InstallUiPackages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="halvenor-ui-packages-test.")
        root = self.dir.name
        os.makedirs(os.path.join(root, "checkout", "scripts"))
        shutil.copy(os.path.join(SOURCE, "scripts", "install-ui-packages"), os.path.join(root, "checkout", "scripts"))
        self.ui = os.path.join(root, "checkout", "ui")
        os.makedirs(self.ui)
        shutil.copy(os.path.join(SOURCE, "ui", ".npmrc"), self.ui)
        marker = "require('fs').writeFileSync('install-script-ran', '')"
        package = {"name": "probe", "version": "1.0.0", "private": True,
                   "scripts": {"postinstall": f'node -e "{marker}"'}}
        lock = {"name": "probe", "version": "1.0.0", "lockfileVersion": 3, "requires": True,
                "packages": {"": {"name": "probe", "version": "1.0.0", "hasInstallScript": True}}}
        for name, content in (("package.json", package), ("package-lock.json", lock)):
            with open(os.path.join(self.ui, name), "w") as f:
                json.dump(content, f)
        self.home = os.path.join(root, "home")
        os.makedirs(self.home)
        self.hostile = os.path.join(root, "hostile-npmrc")
        with open(self.hostile, "w") as f:
            f.write(HOSTILE)

    def tearDown(self):
        self.dir.cleanup()

    def test_the_machines_npmrc_changes_nothing(self):
        cases = [
            ("in the home folder", {}, True),
            ("named as the user's", {"NPM_CONFIG_USERCONFIG": self.hostile}, False),
            ("named as the global one", {"npm_config_globalconfig": self.hostile}, False),
            ("named as the global one, upper case", {"NPM_CONFIG_GLOBALCONFIG": self.hostile}, False),
        ]
        for name, named, in_home in cases:
            with self.subTest(name):
                npmrc = os.path.join(self.home, ".npmrc")
                if in_home:
                    shutil.copy(self.hostile, npmrc)
                elif os.path.exists(npmrc):
                    os.remove(npmrc)
                marker = os.path.join(self.ui, "install-script-ran")
                if os.path.exists(marker):
                    os.remove(marker)
                env = {k: v for k, v in os.environ.items() if not k.lower().startswith("npm_config_")}
                env.update(HOME=self.home, **named)
                done = subprocess.run(
                    [os.path.join(self.dir.name, "checkout", "scripts", "install-ui-packages"), NODE, NPM_CLI],
                    stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240, env=env)
                out = done.stdout + done.stderr
                self.assertEqual(done.returncode, 0, out)
                self.assertTrue(os.path.exists(marker), out)
                self.assertNotIn("npm warn", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
