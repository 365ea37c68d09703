"""scripts/mail_catcher.py as the local run uses it: the server, with mail enabled and pointed at the
catcher, registers a new user; the catcher accepts the server's AUTH without TLS, writes the mail as an
.eml file and prints the confirmation link. Wrong credentials are refused.

Needs the test database (KELT_TEST_DB_*) and Debian's python3 with python3-aiosmtpd; exits 77 (skipped)
without the latter."""

import email
import email.policy
import json
import os
import secrets
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "python"))
from kelt_testing import SKIP, SOURCE_DIR, accepts, free_port, start_server, wait_for  # noqa: E402

SYSTEM_PYTHON = "/usr/bin/python3"
DATABASE = "kelt_t_mail_catcher"


def mariadb(sql=None, database=None, stdin=None):
    """Runs the client against the test server (password through the environment, never the command line);
    returns what it printed, without column names."""
    args = ["mariadb", "--no-defaults", "-N", "-B", "-h", os.environ["KELT_TEST_DB_HOST"], "-P",
            os.environ["KELT_TEST_DB_PORT"], "-u", os.environ["KELT_TEST_DB_USER"]]
    if sql:
        args += ["-e", sql]
    if database:
        args.append(database)
    env = dict(os.environ, MYSQL_PWD=os.environ["KELT_TEST_DB_PASSWORD"])
    done = subprocess.run(args, env=env, stdin=stdin, check=True, stdout=subprocess.PIPE)
    return done.stdout.decode().strip()


class MailCatcher(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kelt-mail-")
        self.mail_dir = os.path.join(self.work, "mail")
        self.user, self.password = "kelt", secrets.token_hex(16)
        self.smtp_port = free_port()
        self.catcher_out = open(os.path.join(self.work, "catcher.log"), "w+b")
        self.catcher = subprocess.Popen(
            [SYSTEM_PYTHON, os.path.join(SOURCE_DIR, "scripts/mail_catcher.py"), str(self.smtp_port), self.mail_dir],
            env={"PATH": os.environ.get("PATH", ""), "MAIL_CATCHER_USER": self.user,
                 "MAIL_CATCHER_PASSWORD": self.password},
            cwd=self.work, stdin=subprocess.DEVNULL, stdout=self.catcher_out, stderr=subprocess.STDOUT)
        wait_for(lambda: accepts(self.smtp_port), "the catcher")

    def tearDown(self):
        self.catcher.terminate()
        self.assertEqual(self.catcher.wait(timeout=30), 0)
        self.catcher_out.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def printed(self):
        self.catcher_out.seek(0)
        return self.catcher_out.read().decode("utf-8", errors="replace")

    def test_the_server_mail_lands_as_a_file_with_its_link_printed(self):
        mariadb(f"DROP DATABASE IF EXISTS {DATABASE}; CREATE DATABASE {DATABASE} CHARACTER SET utf8mb4")
        for name in ("schema.sql", "seed.sql"):
            with open(os.path.join(SOURCE_DIR, "db", name), "rb") as f:
                mariadb(database=DATABASE, stdin=f)
        http_port = free_port()
        settings = {"SERVER_PORT": str(http_port), "SERVER_HOST": "127.0.0.1", "AUTH_JWT_SECRET": secrets.token_hex(32),
                    "AUTH_JWT_EXPIRATION": "900", "AUTH_REFRESH_EXPIRATION": "3600",
                    "DB_HOST": os.environ["KELT_TEST_DB_HOST"], "DB_PORT": os.environ["KELT_TEST_DB_PORT"],
                    "DB_USER": os.environ["KELT_TEST_DB_USER"], "DB_PASSWORD": os.environ["KELT_TEST_DB_PASSWORD"],
                    "DB_NAME": DATABASE, "EMAIL_ENABLED": "true", "EMAIL_SMTP_HOST": "127.0.0.1",
                    "EMAIL_SMTP_PORT": str(self.smtp_port), "EMAIL_SMTP_USER": self.user,
                    "EMAIL_SMTP_PASSWORD": self.password}
        with open(os.path.join(self.work, "server.log"), "wb") as log:
            server = start_server(self.work, settings, log)
            try:
                body = json.dumps({"email": "new.user@example.com", "password": "Secret12345x",
                                   "confirm_password": "Secret12345x", "first_name": "New", "last_name": "User",
                                   "lang": "en"}).encode()
                request = urllib.request.Request(f"http://127.0.0.1:{http_port}/api/v1/public/auth/register",
                                                 data=body, headers={"Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=60) as reply:
                    self.assertEqual(reply.status, 201)
                # The mail goes out after the reply.
                wait_for(lambda: os.path.isdir(self.mail_dir) and os.listdir(self.mail_dir), "the mail file")
            finally:
                server.terminate()
                server.wait(timeout=30)

        files = os.listdir(self.mail_dir)
        self.assertEqual(len(files), 1)
        self.assertTrue(files[0].endswith(".eml"), files[0])
        path = os.path.join(self.mail_dir, files[0])
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as f:
            message = email.message_from_bytes(f.read(), policy=email.policy.default)
        self.assertEqual(message["To"], "new.user@example.com")
        token = mariadb(f"SELECT email_verification_token FROM {DATABASE}.kelt_customers "
                              "WHERE email = 'new.user@example.com'")
        link = f"http://localhost:5173/en/verify-email?token={token}"
        wait_for(lambda: link in self.printed(), "the printed link")
        self.assertIn("Mail to new.user@example.com: ", self.printed())
        self.assertNotIn(self.password, self.printed())

    def test_wrong_credentials_are_refused(self):
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=10) as client:
            client.ehlo()
            self.assertIn("PLAIN", client.esmtp_features.get("auth", ""))
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                client.login(self.user, "wrong")
            client.login(self.user, self.password)


def main():
    if subprocess.run([SYSTEM_PYTHON, "-c", "import aiosmtpd"], capture_output=True).returncode != 0:
        print("skipped: " + SYSTEM_PYTHON + " has no aiosmtpd (Debian's python3-aiosmtpd)")
        return SKIP
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
