"""The service's settable variable "nbd_readonly_flag", set through the debug
shell with "-e": a value outside its range "0|1" is refused with a reason and
leaves the setting as it was; a value in the range is taken."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qnbd_e2e as q  # noqa: E402


@unittest.skipUnless(os.path.exists(q.QNBD), "qnbd is not built")
class ReadonlyFlagRange(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qnbd_set_")
        self.server = q.Server(self.tmp, shell_port=q.free_port())
        self.assertTrue(q.wait_port(self.server.shell_port, self.server.proc), self.server.log_text(3000))

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def shell(self, line):
        r = q.run([q.QNBD, "-q", "-c", self.server.ini, "-e", line], timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_values_outside_the_range_are_refused(self):
        self.assertIn("nbd_readonly_flag=1\n", self.shell("show dvar"))
        for bad in ("2", "-1", "01", "yes"):
            with self.subTest(bad):
                out = self.shell(f"set nbd_readonly_flag {bad}")
                self.assertIn(f"error: invalid value [{bad}] for nbd_readonly_flag: one of [0|1]", out)
                self.assertIn("nbd_readonly_flag=1\n", self.shell("show dvar"))
        self.assertEqual(self.shell("set nbd_readonly_flag 0"), "")
        self.assertIn("nbd_readonly_flag=0\n", self.shell("show dvar"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
