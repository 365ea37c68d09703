"""The documentation page in headless Chromium with every host but loopback unresolvable: the viewer
served by this server renders the OpenAPI document (the published one, and with API_DOCUMENT=server the
server's own) and lists each of its operations.

Chromium comes from CHROMIUM or the PATH; without it, or without the viewer's fetched files, the test
exits 77 (skipped). The server runs without a database, which the page does not need."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from kelt_testing import SKIP, SOURCE_DIR, find_chromium, free_port, start_server  # noqa: E402

RELEASE = "5.11.0"
VIEWER_FILES = ("swagger-ui.css", "swagger-ui-bundle.js", "swagger-ui-standalone-preset.js")


def operations(document):
    with open(os.path.join(SOURCE_DIR, document), encoding="utf-8") as f:
        paths = json.load(f)["paths"]
    methods = {"get", "put", "post", "delete", "options", "head", "patch", "trace"}
    return [(m.upper(), p) for p, item in paths.items() for m in item if m in methods]


class DocumentationPage(unittest.TestCase):
    chromium = None
    document = "app/api/openapi.json"
    settings = {}

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kelt-browser-")
        self.port = free_port()
        self.log = open(os.path.join(self.work, "server.log"), "wb")
        self.server = start_server(self.work, {"SERVER_PORT": str(self.port), "SERVER_HOST": "127.0.0.1",
                                               "ASSETS_DIR": SOURCE_DIR, "DB_HOST": "127.0.0.1",
                                               "DB_PORT": str(free_port()), "DB_USER": "nobody",
                                               "DB_NAME": "absent", **self.settings}, self.log)

    def tearDown(self):
        self.server.terminate()
        self.server.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def dump_dom(self, url):
        args = [self.chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + os.path.join(self.work, "profile"),
                # Nothing but this server can be reached, as on a machine without internet access.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
                "--virtual-time-budget=30000", "--dump-dom", url]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to start as root with its sandbox
        done = subprocess.run(args, capture_output=True, timeout=180, check=False)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-4000:])
        return done.stdout.decode("utf-8", errors="replace")

    def test_the_viewer_lists_every_operation_offline(self):
        dom = self.dump_dom(f"http://127.0.0.1:{self.port}/swagger/index.html")
        self.assertIn("kelt API", dom)
        expected = operations(self.document)
        self.assertGreater(len(expected), 0)
        for method, path in expected:
            self.assertIn(f'data-path="{path}"', dom, f"{method} {path} not rendered")
        self.assertEqual(dom.count('class="opblock opblock-'), len(expected))
        for method in {m for m, _ in expected}:
            self.assertEqual(dom.count(f'class="opblock-summary-method">{method}<'),
                             sum(1 for m, _ in expected if m == method), method)


class ServerDocumentPage(DocumentationPage):
    """The same page on the document of the server's own routes."""
    document = "app/api/openapi.server.json"
    settings = {"API_DOCUMENT": "server"}


def main():
    chromium = find_chromium()
    if chromium is None:
        print("skipped: no Chromium (set CHROMIUM or install chromium; scripts/setup.sh does)")
        return SKIP
    viewer = os.path.join(SOURCE_DIR, "assets/swagger-ui", RELEASE)
    if not all(os.path.isfile(os.path.join(viewer, f)) for f in VIEWER_FILES):
        print("skipped: the documentation viewer's files were not fetched (scripts/setup.sh fetches them)")
        return SKIP
    DocumentationPage.chromium = chromium
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
