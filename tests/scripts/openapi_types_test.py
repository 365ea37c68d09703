"""TypeScript declarations generated from the server's API document let a front end use the replies under
tsc --strict without checks for members the server always sends; those of the published document, whose
reply members are all optional, do not. Without tsc the test exits 77 (skipped)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from kelt_testing import SKIP, SOURCE_DIR  # noqa: E402

# A front end's use of the replies.
SAMPLE = """\
import type { AuthResponse, CurrentUser, LanguageList, Readiness, Settings, Error as ApiError } from "./api";

export function signedIn(data: AuthResponse): string {
  return data.user.email + " " + data.user.user_id.toFixed(0) + " " + data.expires_in.toFixed(0);
}
export function me(data: CurrentUser): string {
  return data.user.first_name.toUpperCase();
}
export function isoCodes(list: LanguageList): string[] {
  return list.items.map((language) => language.iso_code);
}
export function updated(list: LanguageList): (string | undefined)[] {
  return list.items.map((language) => language.updated_at);
}
export function port(settings: Settings): number {
  return settings.items.server.port + (settings.items.features.email_enabled ? 1 : 0);
}
export function ready(reply: Readiness): boolean {
  return reply.status === "ready" && reply.checks.database === "ok";
}
export function failure(reply: ApiError): string {
  return reply.error.trim();
}
"""

# The same use where the published document names the schemas.
PUBLISHED_SAMPLE = """\
import type { AuthResponse } from "./api";

export function signedIn(data: AuthResponse): string {
  return data.user.email;
}
"""


class TypeScriptTypes(unittest.TestCase):
    def compile(self, document, sample):
        """tsc's exit status and output for the sample against the declarations of document."""
        work = tempfile.mkdtemp(prefix="kelt-ts-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        generated = subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "scripts/openapi_types.py"),
                                    os.path.join(SOURCE_DIR, document)], capture_output=True, text=True,
                                   check=True)
        with open(os.path.join(work, "api.ts"), "w", encoding="utf-8") as f:
            f.write(generated.stdout)
        with open(os.path.join(work, "sample.ts"), "w", encoding="utf-8") as f:
            f.write(sample)
        done = subprocess.run([TSC, "--strict", "--noEmit", "--target", "es2017",
                               "api.ts", "sample.ts"], cwd=work, capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def test_server_document_types_compile_strictly(self):
        status, output = self.compile("app/api/openapi.server.json", SAMPLE)
        self.assertEqual(status, 0, output)

    def test_published_document_leaves_every_member_optional(self):
        status, output = self.compile("app/api/openapi.json", PUBLISHED_SAMPLE)
        self.assertNotEqual(status, 0, output)
        self.assertIn("undefined", output)


TSC = shutil.which("tsc")

if __name__ == "__main__":
    if TSC is None:
        print("no tsc on PATH (scripts/setup.sh installs node-typescript)")
        sys.exit(SKIP)
    unittest.main()
