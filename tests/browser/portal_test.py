"""The portal (web/) in headless Chromium, driven by Playwright's test runner (web/tests/), against the real
server on its own seeded database, a test SMTP server whose mails the tests open, and a stand-in for
Google's OAuth endpoints.

Skipped (exit 77) without Chromium, without node or the portal's installed packages (scripts/setup.sh
installs them), without a built portal in assets/public/dist, or without the test database server of
scripts/test.sh. Screenshots and Playwright's output go to tests/browser/portal/ of the build tree."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support", "python"))
from kelt_testing import BUILD_DIR, SKIP, SOURCE_DIR, accepts, find_chromium, free_port, start_server, wait_for  # noqa: E402

WEB = os.path.join(SOURCE_DIR, "web")
# The development run's mail catcher, on Debian's python3 (which has python3-aiosmtpd), as scripts/run.sh
# starts it: it writes each mail to a directory, where the browser tests read it.
SYSTEM_PYTHON = "/usr/bin/python3"
DATABASE = "kelt_t_portal"
SMTP_USER, SMTP_PASSWORD = "portal", "portal-mail-secret"
GOOGLE_USER = {"id": "2000002", "email": "google.person@example.test", "verified_email": True,
               "name": "Gabriela Google", "given_name": "Gabriela", "family_name": "Google",
               "picture": "https://pictures.example.test/gabriela.png"}


class GoogleStandIn(BaseHTTPRequestHandler):
    """The authorization page agrees at once and sends the browser back with a code; the token and
    user-info endpoints answer for that code."""

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(url.query))
        if url.path == "/o/oauth2/auth":
            back = query["redirect_uri"] + "?" + urllib.parse.urlencode({"state": query["state"], "code": "code-1"})
            self.reply(302, headers=[("Location", back)])
        elif url.path == "/oauth2/v2/userinfo" and self.headers.get("Authorization") == "Bearer google-token":
            self.reply(200, json.dumps(GOOGLE_USER).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(404)

    def do_POST(self):
        form = dict(urllib.parse.parse_qsl(self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()))
        if self.path == "/token" and form.get("code") == "code-1":
            body = {"access_token": "google-token", "token_type": "Bearer", "expires_in": 3600}
            self.reply(200, json.dumps(body).encode(), [("Content-Type", "application/json")])
        else:
            self.reply(400, b'{"error":"invalid_grant"}', [("Content-Type", "application/json")])


def mariadb(sql, database=None):
    """Runs SQL text on the test database server with the mariadb client."""
    args = ["mariadb", "--no-defaults", "-h", os.environ["KELT_TEST_DB_HOST"], "-P", os.environ["KELT_TEST_DB_PORT"],
            "-u", os.environ["KELT_TEST_DB_USER"]] + ([database] if database else [])
    env = dict(os.environ, MYSQL_PWD=os.environ.get("KELT_TEST_DB_PASSWORD", ""))
    subprocess.run(args, input=sql, env=env, check=True)


def create_database():
    mariadb(f"DROP DATABASE IF EXISTS {DATABASE}; "
            f"CREATE DATABASE {DATABASE} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;".encode())
    for name in ("schema.sql", "seed.sql"):
        with open(os.path.join(SOURCE_DIR, "db", name), "rb") as f:
            mariadb(f.read(), DATABASE)


def skip_reason():
    if find_chromium() is None:
        return "no Chromium (set CHROMIUM or install chromium; scripts/setup.sh does)"
    if shutil.which("node") is None or not os.path.isdir(os.path.join(WEB, "node_modules", "@playwright", "test")):
        return "node or the portal's packages are missing (scripts/setup.sh installs them with npm ci)"
    try:
        with open(os.path.join(SOURCE_DIR, "assets/public/dist/index.html"), encoding="utf-8") as f:
            if 'content="kelt-portal"' not in f.read():
                return "the portal is not built (scripts/setup.sh builds it into assets/public/dist)"
    except OSError:
        return "the portal is not built (scripts/setup.sh builds it into assets/public/dist)"
    if subprocess.run([SYSTEM_PYTHON, "-c", "import aiosmtpd"], capture_output=True, check=False).returncode != 0:
        return "Debian's python3-aiosmtpd is missing"
    if not os.environ.get("KELT_TEST_DB_HOST"):
        return "no test database server (scripts/test.sh starts one)"
    return None


def main():
    reason = skip_reason()
    if reason:
        print("skipped: " + reason)
        return SKIP
    output = os.path.join(BUILD_DIR, "tests", "browser", "portal")
    shutil.rmtree(output, ignore_errors=True)
    os.makedirs(output)
    create_database()
    with contextlib.ExitStack() as stack:
        work = tempfile.mkdtemp(prefix="kelt-portal-")
        stack.callback(shutil.rmtree, work, ignore_errors=True)
        mails = os.path.join(work, "mail")

        smtp_port = free_port()
        catcher_log = stack.enter_context(open(os.path.join(output, "mail.log"), "wb"))
        catcher = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(SOURCE_DIR, "scripts", "mail_catcher.py"), str(smtp_port), mails],
            env=dict(os.environ, MAIL_CATCHER_USER=SMTP_USER, MAIL_CATCHER_PASSWORD=SMTP_PASSWORD),
            stdin=subprocess.DEVNULL, stdout=catcher_log, stderr=subprocess.STDOUT)
        stack.callback(stop, catcher)
        wait_for(lambda: accepts(smtp_port), "the mail catcher")

        google = ThreadingHTTPServer(("127.0.0.1", 0), GoogleStandIn)
        threading.Thread(target=google.serve_forever, daemon=True).start()
        stack.callback(google.shutdown)
        google_url = f"http://127.0.0.1:{google.server_address[1]}"

        port = free_port()
        base = f"http://127.0.0.1:{port}"
        settings = {
            "SERVER_HOST": "127.0.0.1", "SERVER_PORT": str(port), "ASSETS_DIR": SOURCE_DIR, "APP_BASE_URL": base,
            "DB_HOST": os.environ["KELT_TEST_DB_HOST"], "DB_PORT": os.environ["KELT_TEST_DB_PORT"],
            "DB_USER": os.environ["KELT_TEST_DB_USER"], "DB_PASSWORD": os.environ.get("KELT_TEST_DB_PASSWORD", ""),
            "DB_NAME": DATABASE, "AUTH_JWT_SECRET": os.urandom(32).hex(), "AUTH_JWT_EXPIRATION": "900",
            "AUTH_REFRESH_EXPIRATION": "3600", "EMAIL_ENABLED": "true", "EMAIL_SMTP_HOST": "127.0.0.1",
            "EMAIL_SMTP_PORT": str(smtp_port), "EMAIL_SMTP_USER": SMTP_USER, "EMAIL_SMTP_PASSWORD": SMTP_PASSWORD,
            "EMAIL_SMTP_TIMEOUT": "20s", "OAUTH_GOOGLE_CLIENT_ID": "portal-client",
            "OAUTH_GOOGLE_CLIENT_SECRET": "portal-secret",
            "OAUTH_GOOGLE_REDIRECT_URL": base + "/api/v1/public/auth/google/callback",
            "OAUTH_GOOGLE_AUTH_URL": google_url + "/o/oauth2/auth", "OAUTH_GOOGLE_TOKEN_URL": google_url + "/token",
            "OAUTH_GOOGLE_USERINFO_URL": google_url + "/oauth2/v2/userinfo",
        }
        log = stack.enter_context(open(os.path.join(output, "server.log"), "wb"))
        server = start_server(work, settings, log)
        stack.callback(stop, server)

        env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "TZ")}
        env.update({"PORTAL_URL": base, "PORTAL_MAIL_DIR": mails, "PORTAL_OUTPUT": output,
                    "CHROMIUM": find_chromium(), "PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD": "1", "CI": "1"})
        cli = os.path.join(WEB, "node_modules", "@playwright", "test", "cli.js")
        done = subprocess.run(["node", cli, "test", "--config", os.path.join(WEB, "playwright.config.ts")],
                              cwd=WEB, env=env, stdin=subprocess.DEVNULL, check=False)
        return 0 if done.returncode == 0 else 1


def stop(process):
    process.terminate()
    process.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
