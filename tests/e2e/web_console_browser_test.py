#!/usr/bin/env python3
"""The debug web console's page in a real browser (headless Chromium driven
through Selenium): a typed "show info" and Enter shows its output and a new
prompt; the log view shows a new record with its level's class; the
settings table saves nbd_readonly_flag with its check mark (and "/config"
agrees); "echo <b>x</b>" shows the tags as text. The run also takes the
screenshot of the log view with "chromium --headless --screenshot" (copied to
$QNBD_WEB_SCREENSHOT when that is set).

A missing Chromium, driver or Selenium fails the test: setup.sh installs them.
Environment: QNBD_BINARY_DIR (the build tree holding src/opt/qnbd/qnbd)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from qnbd_e2e import Server, env, free_port

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
FLAGS = ["--headless", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
         "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"]


def http_get(port, target):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(f"http://127.0.0.1:{port}{target}", timeout=20) as r:
        return r.read()


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for path in (CHROMIUM, DRIVER):
            if not os.path.exists(path):
                raise AssertionError(f"{path} missing: run scripts/setup.sh")
        from selenium import webdriver  # noqa: F401 - fails the test when missing
        from selenium.webdriver.chrome.service import Service
        cls.tmpdir = tempfile.TemporaryDirectory(prefix="qnbd_web_browser_")
        cls.tmp = cls.tmpdir.name
        cls.srv = Server(cls.tmp, "browser", http_port=free_port())
        if not cls.srv.wait_ready():
            print(cls.srv.log_text(4000), file=sys.stderr)
            raise RuntimeError("qnbd did not start")
        cls.port = cls.srv.http_port
        page = http_get(cls.port, "/")
        cls.token = re.search(rb'id="token" value="([0-9a-f]{32})"', page).group(1).decode()
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for flag in FLAGS + [f"--user-data-dir={os.path.join(cls.tmp, 'profile')}", "--window-size=1200,800"]:
            opts.add_argument(flag)
        cls.driver = webdriver.Chrome(service=Service(DRIVER, env=env()), options=opts)
        cls.driver.set_page_load_timeout(30)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "driver", None) is not None:
            cls.driver.quit()
        if getattr(cls, "srv", None) is not None:
            cls.srv.stop()
        if getattr(cls, "tmpdir", None) is not None:
            cls.tmpdir.cleanup()

    def tearDown(self):
        if any(e for _, e in getattr(self._outcome, "errors", []) if e):
            print(self.srv.log_text(4000), file=sys.stderr)

    def wait(self, cond, timeout=15):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.driver, timeout, poll_frequency=0.1).until(lambda d: cond())

    def open(self, dp):
        self.driver.get(f"http://127.0.0.1:{self.port}/?dp={dp}")
        self.wait(lambda: self.driver.execute_script("return document.readyState") == "complete")

    def type_command(self, line):
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
        box = self.driver.find_element(By.ID, "cmd")
        self.wait(lambda: box.is_enabled())
        before = len(self.driver.find_elements(By.CSS_SELECTOR, "#out pre"))
        box.send_keys(line + Keys.ENTER)
        self.wait(lambda: len(self.driver.find_elements(By.CSS_SELECTOR, "#out pre.resp")) > 0 and
                  len(self.driver.find_elements(By.CSS_SELECTOR, "#out pre")) > before + 1 and box.is_enabled())
        return self.driver.find_elements(By.CSS_SELECTOR, "#out pre")[-1]

    def test_console_runs_a_command_and_shows_markup_as_text(self):
        from selenium.webdriver.common.by import By
        self.open("pconsole")
        self.assertEqual(self.driver.title, "QNBD Web Debug Tool")
        self.assertEqual(self.driver.find_element(By.ID, "prompt").text, "qnbd>")
        out = self.type_command("show info")
        self.assertIn("ver=1.2.6.0", out.text)
        echo = self.driver.find_elements(By.CSS_SELECTOR, "#out pre.echo")[-1]
        self.assertEqual(echo.text, "qnbd> show info")
        # The prompt line is ready for the next command.
        box = self.driver.find_element(By.ID, "cmd")
        self.assertEqual(box.get_attribute("value"), "")
        self.assertEqual(self.driver.switch_to.active_element, box)

        out = self.type_command("echo <b>x</b>")
        self.assertEqual(out.text, "<b>x</b>")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#out b"), [])

    def test_icon_decodes_in_the_browser(self):
        self.open("pconsole")
        size = self.driver.execute_async_script("""
            var done = arguments[arguments.length - 1];
            var img = new Image();
            img.onload = function () { done([img.naturalWidth, img.naturalHeight]); };
            img.onerror = function () { done(null); };
            img.src = '/favicon.ico';""")
        self.assertEqual(size, [32, 32])

    def test_log_view_shows_records_with_their_level(self):
        from selenium.webdriver.common.by import By
        self.open("plog")
        self.assertIn("dp=plog", self.driver.current_url)
        time.sleep(1.5)  # the view has taken what was there before
        http_get(self.port, f"/cmd?token={self.token}&command=call%20tlog")

        def error_line():
            for e in self.driver.find_elements(By.CSS_SELECTOR, "#logview div.error"):
                if "log_error" in e.text:
                    return e
            return None

        line = self.wait(error_line)
        self.assertEqual(line.get_attribute("class"), "log error")
        infos = [e.text for e in self.driver.find_elements(By.CSS_SELECTOR, "#logview div.info")]
        self.assertTrue(any("log_info" in t for t in infos), infos[-5:])

    def test_settings_save_with_check_mark(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import Select
        self.open("psetting")
        row = self.wait(lambda: (self.driver.find_elements(
            By.CSS_SELECTOR, 'tr[data-name="nbd_readonly_flag"]') or [None])[0])
        value = row.find_element(By.CSS_SELECTOR, "td.value")
        self.assertEqual(value.text, "1")
        ActionChains(self.driver).double_click(value).perform()
        select = Select(self.wait(lambda: row.find_element(By.CSS_SELECTOR, "td.value select")))
        self.assertEqual([o.text for o in select.options], ["0", "1"])
        select.select_by_value("0")
        row.find_element(By.CSS_SELECTOR, "button.save").click()
        mark = self.wait(lambda: (row.find_elements(By.CSS_SELECTOR, "span.ok") or [None])[0])
        self.assertEqual(mark.text, "\u2713")
        self.assertEqual(value.text, "0")
        conf = {e["name"]: e["value"] for e in json.loads(http_get(self.port, "/config"))}
        self.assertEqual(conf["nbd_readonly_flag"], "0")
        # The mark goes after three seconds.
        self.wait(lambda: not row.find_elements(By.CSS_SELECTOR, "span.ok"), timeout=8)
        http_get(self.port, f"/update?token={self.token}&name=nbd_readonly_flag&value=1")

    def test_zz_screenshot(self):
        """The README's picture: the log view of a fresh page, records of every level."""
        http_get(self.port, f"/cmd?token={self.token}&command=call%20tlog%3Bshow%20info")
        png = os.path.join(self.tmp, "web_console.png")
        r = subprocess.run([CHROMIUM, *FLAGS, f"--user-data-dir={os.path.join(self.tmp, 'shot')}",
                            "--hide-scrollbars", "--window-size=1100,520", "--virtual-time-budget=4000",
                            f"--screenshot={png}", f"http://127.0.0.1:{self.port}/?dp=plog"],
                           capture_output=True, env=env(), timeout=120)
        self.assertTrue(os.path.exists(png), r.stderr.decode(errors="replace")[-2000:])
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        dest = os.environ.get("QNBD_WEB_SCREENSHOT")
        if dest:
            shutil.copyfile(png, dest)


if __name__ == "__main__":
    unittest.main()
