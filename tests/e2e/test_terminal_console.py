# SPDX-License-Identifier: GPL-2.0-only
"""pbxhost -c at a terminal, driven through a pseudo-terminal: leaving with "exit" and "quit"
(which unload the modules) and with "core stop now" and Ctrl-C (which do not), the terminal left
as the console found it, and the history kept in ~/.pbxhost_history from one console to the next.

    test_terminal_console.py PBXHOST TEST_MODULE_DIR

Every step waits for what the host prints (a prompt, a command's output, the end of its output);
the deadline only keeps a broken host from hanging the test.
"""

import fcntl
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import termios
import unittest

PBXHOST = None
TEST_MODULES = None
PROMPT = b"pbxhost*CLI> "
DEADLINE = 60
CTRL_P = b"\x10"  # the line editor's "previous history line"


class Console:
    """One pbxhost -c on a pseudo-terminal; standard error goes to a file."""

    def __init__(self, config_dir, env, cwd):
        self.err_path = os.path.join(config_dir, "stderr.log")
        master, slave = pty.openpty()
        # The terminal's settings before the host touches them, to compare with those it leaves.
        self.settings = termios.tcgetattr(slave)
        with open(self.err_path, "wb") as err:
            # The session's controlling terminal: Ctrl-C typed on it signals the host.
            self.process = subprocess.Popen(
                [PBXHOST, "-C", config_dir, "-M", TEST_MODULES, "-c"],
                stdin=slave, stdout=slave, stderr=err, env=env, cwd=cwd,
                start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.master = master
        self.pending = b""
        self.ended = False

    def _read(self):
        ready, _, _ = select.select([self.master], [], [], DEADLINE)
        if not ready:
            raise AssertionError("no output within %d s; so far: %r" % (DEADLINE, self.pending))
        try:
            data = os.read(self.master, 4096)
        except OSError:  # EIO: every writer of the terminal has closed it
            data = b""
        if not data:
            self.ended = True
        self.pending += data

    def wait_for(self, text):
        """Everything up to and including TEXT; fails when the host ends without printing it."""
        while text not in self.pending:
            if self.ended:
                raise AssertionError("the console ended without printing %r; it printed %r"
                                     % (text, self.pending))
            self._read()
        end = self.pending.index(text) + len(text)
        seen, self.pending = self.pending[:end], self.pending[end:]
        return seen

    def type(self, keys):
        os.write(self.master, keys)

    def wait_for_end(self):
        """The rest of the output and the exit status, once the host has ended."""
        while not self.ended:
            self._read()
        status = self.process.wait(timeout=DEADLINE)
        return self.pending, status

    def settings_left(self):
        """The terminal's settings as the ended host left them."""
        return termios.tcgetattr(self.master)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as err:
            return err.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)


class TerminalConsoleTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pbxhost-terminal-")
        self.addCleanup(shutil.rmtree, self.work)
        self.home = os.path.join(self.work, "home")
        self.config = os.path.join(self.work, "etc")
        self.cwd = os.path.join(self.work, "cwd")
        for folder in (self.home, self.config, self.cwd):
            os.mkdir(folder)
        with open(os.path.join(self.config, "modules.conf"), "w") as conf:
            conf.write("[modules]\nload = test_mod_basic\n")
        self.env = {name: value for name, value in os.environ.items()
                    if name not in ("HOME", "EDITRC", "INPUTRC")}
        self.env.update(HOME=self.home, TERM="dumb")
        self.history = os.path.join(self.home, ".pbxhost_history")

    def console(self, env=None):
        console = Console(self.config, self.env if env is None else env, self.cwd)
        self.addCleanup(console.kill)
        console.wait_for(PROMPT)
        return console

    def version_line(self):
        run = subprocess.run([PBXHOST, "-V"], capture_output=True, check=True)
        return run.stdout.replace(b"\n", b"\r\n")

    def test_each_way_out_stops_the_host_and_leaves_the_terminal_as_it_was(self):
        # (keys, whether the modules are unloaded)
        for keys, unloads in ((b"exit\r", True), (b"quit\r", True),
                              (b"core stop gracefully\r", True), (b"core stop now\r", False),
                              (b"\x03", False)):  # Ctrl-C: SIGINT
            with self.subTest(keys=keys):
                console = self.console()
                console.type(keys)
                rest, status = console.wait_for_end()
                self.assertEqual(status, 0)
                self.assertNotIn(PROMPT, rest, "no prompt after leaving")
                self.assertEqual("test_mod_basic unloaded" in console.stderr(), unloads)
                self.assertEqual(console.settings_left(), console.settings)

    def test_history_is_saved_at_exit_and_recalled_by_the_next_console(self):
        version = self.version_line()
        first = self.console()
        first.type(b"core show version\r")
        first.wait_for(version)
        first.type(b"quit\r")
        _, status = first.wait_for_end()
        self.assertEqual(status, 0)
        self.assertTrue(os.path.isfile(self.history), "history file written at exit")
        self.assertEqual(os.stat(self.history).st_mode & 0o777, 0o600,
                         "typed lines may hold secrets: the owner's only")

        # The line before "quit" is the command; it runs again without being typed.
        second = self.console()
        second.type(CTRL_P + CTRL_P + b"\r")
        second.wait_for(version)
        second.type(b"exit\r")
        _, status = second.wait_for_end()
        self.assertEqual(status, 0)
        self.assertEqual(os.listdir(self.cwd), [], "nothing written in the current directory")

    def test_no_history_file_without_home(self):
        for name, home in (("HOME unset", None), ("HOME empty", "")):
            with self.subTest(name):
                env = dict(self.env)
                env.pop("HOME")
                if home is not None:
                    env["HOME"] = home
                before = os.path.exists("/.pbxhost_history")
                console = self.console(env)
                console.type(b"core show version\r")
                console.wait_for(self.version_line())
                console.type(b"exit\r")
                _, status = console.wait_for_end()
                self.assertEqual(status, 0)
                self.assertEqual(os.listdir(self.cwd), [])
                self.assertEqual(os.listdir(self.home), [])
                self.assertEqual(os.path.exists("/.pbxhost_history"), before)

    def test_no_history_file_when_commands_come_from_a_pipe(self):
        run = subprocess.run([PBXHOST, "-C", self.config, "-M", TEST_MODULES, "-c"],
                             input=b"core show version\nexit\n", capture_output=True,
                             env=self.env, cwd=self.cwd, timeout=DEADLINE, check=False)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, self.version_line().replace(b"\r\n", b"\n"))
        self.assertEqual(os.listdir(self.home), [])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: test_terminal_console.py PBXHOST TEST_MODULE_DIR [unittest options]")
    PBXHOST, TEST_MODULES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
