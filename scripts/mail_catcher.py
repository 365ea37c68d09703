#!/usr/bin/python3
"""A local SMTP server for the development run: it accepts every message, writes it to a directory as an
.eml file and prints its recipient, subject and first link. It listens on loopback only and accepts
AUTH PLAIN without TLS for the one user and password it is given, as the server's mail client does on
loopback. Needs Debian's python3-aiosmtpd (so it runs with the system's python3).

    mail_catcher.py PORT DIRECTORY     (user and password in MAIL_CATCHER_USER, MAIL_CATCHER_PASSWORD)
"""

import email
import email.policy
import hmac
import html
import logging
import os
import re
import signal
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult

# aiosmtpd logs a deprecation of an attribute it sets itself whenever an authenticator is given.
logging.getLogger("mail.log").addFilter(lambda record: "login_data" not in record.getMessage())

LINK = re.compile(r"""https?://[^\s"'<>]+""")


def first_link(message):
    for part in message.walk():
        if part.get_content_maintype() != "text":
            continue
        found = LINK.search(part.get_content())
        if found:
            return html.unescape(found.group(0))
    return None


class Catcher:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            name = time.strftime("%Y%m%d-%H%M%S") + f"-{self.count:04d}.eml"
        path = os.path.join(self.directory, name)
        # The mails carry one-time tokens: readable by this user only.
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "wb") as out:
            out.write(envelope.original_content)
        message = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
        link = first_link(message)
        print(f"Mail to {', '.join(envelope.rcpt_tos)}: {message.get('Subject', '')}", flush=True)
        print(f"  {link or '(no link)'}", flush=True)
        print(f"  saved as {os.path.relpath(path)}", flush=True)
        return "250 OK"


def authenticator(user, password):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (mechanism == "PLAIN" and hmac.compare_digest(auth_data.login, user) and
              hmac.compare_digest(auth_data.password, password))
        # handled=False: aiosmtpd itself answers 235 or 535.
        return AuthResult(success=ok, handled=False)
    return check


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    port, directory = int(sys.argv[1]), sys.argv[2]
    user = os.environ.get("MAIL_CATCHER_USER", "").encode()
    password = os.environ.get("MAIL_CATCHER_PASSWORD", "").encode()
    if not user or not password:
        print("mail_catcher: MAIL_CATCHER_USER and MAIL_CATCHER_PASSWORD must be set", file=sys.stderr)
        return 2
    os.makedirs(directory, mode=0o700, exist_ok=True)
    controller = Controller(Catcher(directory), hostname="127.0.0.1", port=port,
                            authenticator=authenticator(user, password), auth_require_tls=False,
                            auth_exclude_mechanism=["LOGIN"])
    controller.start()
    print(f"Mail catcher on 127.0.0.1:{port}, writing to {os.path.relpath(directory)}/", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
