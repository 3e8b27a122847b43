"""The real quenmar-miner in a real terminal, with a shell that does job control
(tmux, a server of its own per test): stopped with Ctrl-Z and continued in the
foreground or the background, ended by a signal or by the terminal going away.
The terminal must be left as the shell had it, the keys must work whenever the
miner is in the foreground, and the miner must end as a terminal program does.

Two shells, because they differ in what they do to the terminal: bash (without
line editing, so its own modes are a line mode with echo) sets its modes back
when a job stops or dies of a signal, and leaves the modes alone when it
continues one; dash never touches them, so whatever the miner leaves is what
the user gets.
"""

import os
import signal
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support"))
import miner_harness as h  # noqa: E402
from miner_texts import FAILED_SPAWN, KEY_SHARES, line_re  # noqa: E402

BASH = "bash --norc --noprofile --noediting -i"
DASH = "dash -i"


class JobControl(unittest.TestCase):

    def setUp(self):
        if not os.access(h.MINER, os.X_OK):
            raise unittest.SkipTest("QUENMAR_MINER is not an executable: %r" % h.MINER)
        self.pool = h.start_pool(self, serve=True, job_interval=0)

    def start_in(self, shell):
        """A terminal running shell, and in its foreground a miner just started."""
        terminal = h.Terminal(self, shell)
        terminal.wait_modes(terminal.echoes, "the shell's line mode", h.T_START)
        return terminal, terminal.start_miner(h.pool_args(h.address_of(self.pool), 1, "terminale"))

    def miner_in(self, shell):
        """A terminal running shell, and in its foreground a miner in keys mode."""
        terminal, pid = self.start_in(shell)
        terminal.wait_modes(terminal.in_key_mode, "the miner's keys mode", h.T_START)
        return terminal, pid

    def stop(self, terminal, pid):
        """Ctrl-Z: the miner stops, and the shell gets its terminal back as it was."""
        terminal.keys("C-z")
        h.wait_state(pid, h.STOPPED, h.T_QUICK, "stopped by Ctrl-Z")
        terminal.wait_modes(terminal.echoes, "the shell's line mode after Ctrl-Z")

    def test_continued_in_the_background_it_ends_on_sigterm(self):
        started = [(shell,) + self.start_in(shell) for shell in (BASH, DASH)]   # side by side
        for shell, terminal, pid in started:
            with self.subTest(shell=shell):
                terminal.wait_modes(terminal.in_key_mode, "the miner's keys mode", h.T_START)
                self.stop(terminal, pid)
                terminal.type_line("bg")
                h.wait_state(pid, h.RUNNING, h.T_QUICK, "continued by bg")
                # Typed at the shell while the miner runs in the background: it must
                # neither read it nor be stopped by the terminal on its way out.
                terminal.type_line("kill -TERM %d" % pid)
                h.wait_state(pid, h.ENDED, h.T_QUICK, "ended by SIGTERM in the background")
                self.assertTrue(terminal.echoes(), terminal.screen())
                terminal.close()

    def test_ctrl_backslash_leaves_the_terminal_as_it_was(self):
        terminal, pid = self.miner_in(DASH)
        terminal.keys("C-\\")
        h.wait_state(pid, h.ENDED, h.T_QUICK, "ended by Ctrl-\\")
        self.assertTrue(terminal.echoes(), terminal.screen())

    def test_keys_work_again_after_fg(self):
        terminal, pid = self.miner_in(BASH)
        self.stop(terminal, pid)
        terminal.type_line("fg")
        h.wait_state(pid, h.RUNNING, h.T_QUICK, "continued by fg")
        terminal.wait_modes(terminal.in_key_mode, "the miner's keys mode after fg")
        terminal.keys("s")
        number = "[0-9]+"
        terminal.wait_screen(line_re(KEY_SHARES, number, number, number, number))
        os.kill(pid, signal.SIGTERM)
        h.wait_state(pid, h.ENDED, h.T_QUICK, "ended by SIGTERM")
        self.assertTrue(terminal.echoes(), terminal.screen())

    @unittest.skipIf(os.environ.get("QUENMAR_SANITIZE"), "sanitizers reserve far more address space than the limit")
    def test_an_internal_failure_leaves_the_terminal_as_it_was(self):
        # The keys mode is set at the start; the workers are spawned once the pool
        # answers, and with 2 GiB of address space a thousand of them cannot be:
        # the miner ends with status 1 on a quick exit, which must restore the
        # terminal (dash would leave it without echo).
        terminal = h.Terminal(self, DASH)
        terminal.wait_modes(terminal.echoes, "the shell's line mode", h.T_START)
        pid = terminal.start_miner(h.pool_args(h.address_of(self.pool), 1000, "terminale"),
                                   limits=("-v 2097152",))
        terminal.wait_screen(line_re(FAILED_SPAWN, ".*"), h.T_START)
        h.wait_state(pid, h.ENDED, h.T_QUICK, "ended by the failed spawn")
        self.assertTrue(terminal.echoes(), terminal.screen())

    def test_closing_the_terminal_ends_the_miner(self):
        terminal, pid = self.miner_in(BASH)
        terminal.kill_session()
        h.wait_state(pid, h.ENDED, h.T_QUICK, "ended with its terminal")


if __name__ == "__main__":
    unittest.main()
