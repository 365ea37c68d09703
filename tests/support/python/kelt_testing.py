"""Shared pieces of the Python tests: the checkout and build tree, loopback ports, and the server binary
started with a clean environment."""

import os
import shutil
import socket
import subprocess
import time

SKIP = 77  # the exit status ctest reports as "skipped"
SOURCE_DIR = os.environ.get("KELT_SOURCE_DIR") or os.environ["KELT_DEFAULT_SOURCE_DIR"]
BUILD_DIR = os.environ.get("KELT_BUILD_DIR") or os.environ["KELT_DEFAULT_BUILD_DIR"]


def find_chromium():
    """Chromium named by CHROMIUM, else the first on PATH; None when there is none."""
    configured = os.environ.get("CHROMIUM")
    if configured:
        return shutil.which(configured)
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"):
        found = shutil.which(name)
        if found:
            return found
    return None


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_for(condition, what, limit=60.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def start_server(work_dir, settings, log):
    """Starts the build tree's kelt-server in work_dir with only these settings (plus PATH, TZ and the
    sanitizer options) and waits until it listens on SERVER_PORT."""
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    env.update(settings)
    server = subprocess.Popen([os.path.join(BUILD_DIR, "app/cmd/kelt-server")], cwd=work_dir, env=env,
                              stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    port = int(settings["SERVER_PORT"])

    def listening():
        if server.poll() is not None:
            raise AssertionError(f"kelt-server exited with status {server.returncode}")
        return accepts(port)

    wait_for(listening, "kelt-server")
    return server
