#!/usr/bin/python3
"""Runs the browser suite: every tests/browser/test_*.py against one freshly installed vorkel
server. Screenshots of failed tests and the server's log go to the output folder.

    tests/browser/run.py --binary build/test/vorkel --out build/test/browser

The test MariaDB comes from VORKEL_TEST_MYSQL_HOST, _PORT, _USER and _PASSWORD.
"""

import argparse
import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


class ScreenshotResult(unittest.TextTestResult):
    """Saves the browser's view of every failed or broken test."""

    def _shoot(self, test):
        take = getattr(test, "screenshot", None)
        if take is None or getattr(test, "driver", None) is None:
            return
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", test.id())
        try:
            path = take(name)
            self.stream.writeln("screenshot: %s" % path)
        except Exception as e:  # a dead browser must not hide the failure itself
            self.stream.writeln("screenshot failed: %s" % e)

    def addFailure(self, test, err):
        self._shoot(test)
        super().addFailure(test, err)

    def addError(self, test, err):
        self._shoot(test)
        super().addError(test, err)


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt("signal %d" % signum)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True, help="the vorkel executable")
    parser.add_argument("--out", required=True, help="folder for screenshots and the server log")
    parser.add_argument("pattern", nargs="?", default="test_*.py")
    args = parser.parse_args()

    os.makedirs(args.out, exist_ok=True)
    # A time-out or Ctrl-C still ends the server and drops the database.
    signal.signal(signal.SIGTERM, raise_interrupt)
    server = harness.Server(args.binary, args.out)
    ok = False
    try:
        server.start()
        harness.BrowserTestCase.server = server
        harness.BrowserTestCase.out_dir = args.out
        here = os.path.dirname(os.path.abspath(__file__))
        suite = unittest.defaultTestLoader.discover(here, pattern=args.pattern, top_level_dir=here)
        runner = unittest.TextTestRunner(verbosity=2, resultclass=ScreenshotResult)
        ok = runner.run(suite).wasSuccessful()
    except KeyboardInterrupt as e:
        print("browser: interrupted (%s)" % e, file=sys.stderr)
    except Exception as e:
        print("browser: %s" % e, file=sys.stderr)
    finally:
        server.stop()
    if not ok:
        print("browser: server log in %s" % server.log_path, file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
