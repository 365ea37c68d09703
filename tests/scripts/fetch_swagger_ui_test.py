"""fetch_swagger_ui of scripts/lib.sh with a stand-in npm on PATH: only a tarball whose sha512 is the
pinned one is unpacked, and then only the viewer's files; any other tarball, or no npm, leaves nothing
behind and still succeeds, so the page falls back to the CDN."""

import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from kelt_testing import SOURCE_DIR  # noqa: E402

VERSION = "5.11.0"
# What fetch_swagger_ui and the stand-in run, linked into a directory of their own so that PATH holds no
# real npm.
TOOLS = ("sh", "dirname", "mktemp", "openssl", "base64", "tar", "gzip", "mkdir", "install", "rm", "cp")
VIEWER = {"swagger-ui.css": b"/* css */", "swagger-ui-bundle.js": b"// bundle",
          "swagger-ui-standalone-preset.js": b"// preset", "LICENSE": b"license", "NOTICE": b"notice"}

# Writes the tarball named by FAKE_TARBALL where `npm pack ... --pack-destination DIR` would.
FAKE_NPM = """#!/bin/sh
while [ $# -gt 0 ]; do
    if [ "$1" = --pack-destination ]; then cp "$FAKE_TARBALL" "$2/swagger-ui-dist-%s.tgz"; fi
    shift
done
""" % VERSION


def tarball(files):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, content in files.items():
            info = tarfile.TarInfo("package/" + name)
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    return out.getvalue()


def integrity(data):
    return "sha512-" + base64.b64encode(hashlib.sha512(data).digest()).decode()


class FetchSwaggerUI(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory(prefix="kelt-fetch-")
        self.tools = os.path.join(self.work.name, "tools")
        os.mkdir(self.tools)
        for tool in TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.tools, tool))
        self.bin = os.path.join(self.work.name, "bin")
        os.mkdir(self.bin)
        npm = os.path.join(self.bin, "npm")
        with open(npm, "w") as f:
            f.write(FAKE_NPM)
        os.chmod(npm, 0o755)
        self.dest = os.path.join(self.work.name, "viewer", VERSION)

    def tearDown(self):
        self.work.cleanup()

    def fetch(self, data, pinned, with_npm=True):
        path = os.path.join(self.work.name, "package.tgz")
        with open(path, "wb") as f:
            f.write(data)
        script = '. "$1/scripts/lib.sh"; SWAGGER_UI_INTEGRITY=$2; fetch_swagger_ui "$3"'
        path_dirs = ([self.bin] if with_npm else []) + [self.tools]
        env = {"PATH": os.pathsep.join(path_dirs), "FAKE_TARBALL": path, "TMPDIR": self.work.name}
        return subprocess.run([shutil.which("bash"), "-c", script, "fetch", SOURCE_DIR, pinned, self.dest], env=env,
                              capture_output=True, text=True, timeout=60)

    def test_the_pinned_tarball_is_unpacked_with_only_the_viewer_files(self):
        data = tarball(dict(VIEWER, **{"index.html": b"<p>not served</p>"}))
        done = self.fetch(data, integrity(data))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.dest)), sorted(VIEWER))
        for name, content in VIEWER.items():
            with open(os.path.join(self.dest, name), "rb") as f:
                self.assertEqual(f.read(), content, name)

    def test_anything_else_leaves_nothing_behind(self):
        pinned_data = tarball(VIEWER)
        tampered = tarball(dict(VIEWER, **{"swagger-ui-bundle.js": b"// something else"}))
        for what, data, with_npm in (("a tarball of other bytes", tampered, True), ("no npm", pinned_data, False)):
            with self.subTest(what):
                done = self.fetch(data, integrity(pinned_data), with_npm=with_npm)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("CDN" if not with_npm else "checksum", done.stderr)
                self.assertFalse(os.path.exists(self.dest), what)
                self.assertEqual(sorted(os.listdir(self.work.name)), ["bin", "package.tgz", "tools"], what)


if __name__ == "__main__":
    unittest.main(verbosity=2)
