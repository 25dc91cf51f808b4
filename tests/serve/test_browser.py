#!/usr/bin/env python3
"""The rack console's page in a real browser: headless Chromium (Debian's chromium and
chromium-driver, driven by python3-selenium) against `hidctl --sim serve` with four emulated
units. The page is opened with the token the server prints, shows the four units, sets a value
through a form (read back through the API), refuses out-of-range input without sending it,
shows the set in the live trace, runs a download to 100% and diffs two units; markup in what a
device answers stays text, and a unit pulled out shows as down with the library's error name.

usage: test_browser.py BUILD_CLI_DIR   (the folder holding hidctl and hidctl-sim)
With HIDCTL_SCREENSHOT=FILE (e.g. docs/serve-page.png) it saves a screenshot of the page at the
end. Exit 77 (a skip for ctest) when chromium, chromium-driver or python3-selenium is missing.
"""
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Server  # noqa: E402

CLI_DIR = None
UNITS = ["SIM0001", "SIM0002", "SIM0003", "SIM0004"]
HW_STATUS = 0x12  # every emulated unit's first status byte, from HIDCTL_SIM_CONFIG
# The device's own text (0x1AFF, at most 32 characters), as markup: the page shows it as text.
MARKUP = "<img src=x onerror=alert(1)><b>"
WAIT = 15          # seconds for anything the page shows
START_WAIT = 30    # seconds for the server's URL line
CASE_SECONDS = 120  # a case (or the start, or the end) that takes longer fails: nothing hangs
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def missing():
    """What this test needs and the machine lacks, as Debian package names."""
    lacks = []
    if not os.access(CHROMIUM, os.X_OK):
        lacks.append("chromium")
    if not os.access(CHROMEDRIVER, os.X_OK):
        lacks.append("chromium-driver")
    try:
        import selenium  # noqa: F401
    except ImportError:
        lacks.append("python3-selenium (for %s)" % sys.executable)
    return lacks


def on_alarm(signum, frame):
    raise TimeoutError("more than %d s: the browser or the server stopped answering" % CASE_SECONDS)


def as_int(text):
    """A number as the page shows it: decimal or 0x hex."""
    return int(text.strip(), 0)


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        signal.signal(signal.SIGALRM, on_alarm)
        signal.alarm(CASE_SECONDS)
        cls.tmp = tempfile.TemporaryDirectory()
        cls.server = cls.driver = None
        try:
            cls.server = Server([os.path.join(CLI_DIR, "hidctl"), "--sim"], start_wait=START_WAIT, stop_wait=10,
                                env={"HIDCTL_SIM_CONFIG": "hw=0x%02x,text=%s" % (HW_STATUS, MARKUP)})
            cls.base, cls.token = cls.server.base, cls.server.token

            options = webdriver.ChromeOptions()
            options.binary_location = CHROMIUM
            for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--window-size=1440,1000", "--no-first-run", "--no-default-browser-check",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-extensions",
                         "--user-data-dir=" + os.path.join(cls.tmp.name, "chromium")):
                options.add_argument(flag)
            options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
            cls.driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
            cls.driver.set_page_load_timeout(WAIT)
            cls.driver.set_script_timeout(WAIT)
            cls.driver.get(cls.base + "/?token=" + cls.token)
        except BaseException:
            cls.tearDownClass()
            raise
        signal.alarm(0)

    @classmethod
    def tearDownClass(cls):
        signal.alarm(CASE_SECONDS)
        try:
            if cls.driver is not None:
                shot = os.environ.get("HIDCTL_SCREENSHOT")
                if shot:
                    cls.screenshot(shot)
                cls.driver.quit()
        finally:
            if cls.server is not None:
                cls.server.stop()
            cls.tmp.cleanup()
            signal.alarm(0)

    @classmethod
    def screenshot(cls, path):
        """The whole page, at a width that shows the two columns: SIM0002 chosen, its 1A11
        form read, the trace live over a set, the download and diff as the cases left them."""
        from selenium.webdriver.common.by import By
        driver = cls.driver
        driver.execute_script("""
            const select = document.getElementById("unit-select");
            select.value = "SIM0002";
            select.dispatchEvent(new Event("change"));
            for (const d of document.querySelectorAll("details[open]")) d.open = false;
            const details = document.querySelector('details[data-command="1A11"]');
            details.open = true;
            const commands = document.getElementById("commands");
            commands.scrollTop = details.offsetTop - commands.offsetTop;""")
        form = driver.find_element(By.CSS_SELECTOR, 'form[data-command="1A11"]')
        index = form.find_element(By.CSS_SELECTOR, '[name="index"]')
        index.clear()
        index.send_keys("5")
        driver.find_element(By.ID, "trace-toggle").click()
        time.sleep(1)
        request = urllib.request.Request(
            cls.base + "/api/units/SIM0002/commands/1A11", method="POST",
            data=json.dumps({"index": 5, "value": 0xCAFE0042, "extra": 9}).encode(),
            headers={"Authorization": "Bearer " + cls.token, "Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=WAIT).close()
        form.find_element(By.CSS_SELECTOR, "button.read").click()
        time.sleep(1)
        driver.execute_script("window.scrollTo(0, 0)")
        height, chrome = driver.execute_script(
            "return [document.documentElement.scrollHeight, window.outerHeight - window.innerHeight]")
        driver.set_window_size(1440, min(max(int(height) + int(chrome), 1000), 4000))
        time.sleep(0.5)  # one more poll and chart draw at the new size
        driver.save_screenshot(path)

    # ---- helpers ----

    def api(self, method, path, body=None):
        """A call with the bearer token: (status, JSON answer)."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        request.add_header("Authorization", "Bearer " + self.token)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(request, timeout=WAIT) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def get_1a11(self, unit, index):
        """(value, extra) of 0x1A11 at `index`, read through the API."""
        status, answer = self.api("GET", "/api/units/%s/commands/1A11?index=%d" % (unit, index))
        self.assertEqual(status, 200, answer)
        return answer["values"]["value"], answer["values"]["extra"]

    def start_trace(self):
        """The chosen unit's trace, live; stopped again when the case ends."""
        if self.one("#trace-toggle").text == "Start":
            self.one("#trace-toggle").click()
        self.addCleanup(lambda: self.one("#trace-toggle").text == "Stop" and self.one("#trace-toggle").click())
        self.wait(lambda: self.one("#trace-state").text == "live", "the trace live")

    def wait(self, condition, what, seconds=WAIT):
        from selenium.common.exceptions import TimeoutException
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            return WebDriverWait(self.driver, seconds, poll_frequency=0.1).until(lambda d: condition())
        except TimeoutException:
            self.fail("the page did not show %s within %d s" % (what, seconds))

    def css(self, selector, root=None):
        from selenium.webdriver.common.by import By
        return (root or self.driver).find_elements(By.CSS_SELECTOR, selector)

    def one(self, selector, root=None):
        found = self.css(selector, root)
        self.assertEqual(len(found), 1, "one element for %s" % selector)
        return found[0]

    def choose_unit(self, unit):
        self.wait(lambda: self.css('.card[data-unit="%s"]' % unit), "the card of " + unit)
        self.one('.card[data-unit="%s"]' % unit).click()
        self.wait(lambda: self.one("#unit-select").get_attribute("value") == unit, unit + " chosen")

    def command_form(self, name):
        """The form of a command, opened."""
        self.wait(lambda: self.css('details[data-command="%s"]' % name), "the form of " + name)
        details = self.one('details[data-command="%s"]' % name)
        if details.get_attribute("open") is None:
            self.driver.execute_script("arguments[0].open = true; arguments[0].scrollIntoView()", details)
        return self.one("form", details)

    def fill(self, form, values):
        for name, value in values.items():
            field = self.one('[name="%s"]' % name, form)
            field.clear()
            field.send_keys(value)

    def control(self, line):
        """A line to the emulator's control socket; its answer."""
        return self.server.control(line, WAIT)

    # Answers with these statuses are what a case asked for; the browser logs them as failed
    # loads, which are no fault of the page.
    expected_statuses = ()

    def page_errors(self):
        """Script errors, refused loads and refused content in the browser's console."""
        errors = []
        for entry in self.driver.get_log("browser"):
            message = entry["message"]
            if entry["level"] != "SEVERE":
                continue
            if any("status of %d " % status in message for status in self.expected_statuses):
                continue
            errors.append(message)
        return errors

    def setUp(self):
        signal.alarm(CASE_SECONDS)
        self.addCleanup(signal.alarm, 0)  # the first cleanup runs last

    def tearDown(self):
        if self.driver is not None:
            self.assertEqual(self.page_errors(), [])
            self.expected_statuses = ()

    # ---- the cases ----

    def test_rack_shows_four_units_up(self):
        self.wait(lambda: len(self.css(".card")) == 4, "four cards")
        self.wait(lambda: all(c.get_attribute("data-up") == "true" for c in self.css(".card")), "four units up")
        status, answer = self.api("GET", "/api/units")
        self.assertEqual(status, 200, answer)
        for unit in answer["units"]:
            card = self.one('.card[data-unit="%s"]' % unit["id"])
            self.assertEqual(self.one(".serial", card).text, unit["serial"])
            self.assertEqual(self.one(".path", card).text, unit["path"])
            for register in ("HWStatus", "SysStatus", "MainStatus"):
                shown = self.one('[data-register="%s"] .byte' % register, card).text
                self.assertRegex(shown, r"^0x[0-9a-f]{2}$")
                self.assertEqual(as_int(shown), unit["status"][register], register)
            self.assertEqual(unit["status"]["HWStatus"], HW_STATUS)
        self.assertEqual(sorted(u["serial"] for u in answer["units"]), UNITS)
        self.assertEqual(self.one("#connection").text, "connected")

    def test_set_through_form_reads_back_and_shows_in_trace(self):
        unit = "SIM0002"
        before_other = self.get_1a11("SIM0001", 5)
        self.choose_unit(unit)
        self.start_trace()

        form = self.command_form("1A11")
        self.fill(form, {"index": "5", "value": "0x1234ABCD", "extra": "7"})
        self.one("button.set", form).click()
        result = self.one(".result", form)
        self.wait(lambda: "ok" in result.get_attribute("class").split(), "the set acknowledged")

        self.assertEqual(self.get_1a11(unit, 5), (0x1234ABCD, 7))
        self.assertEqual(self.get_1a11("SIM0001", 5), before_other)

        def trace_row():
            for row in self.css('#trace-table tbody tr[data-command="1A11"][data-dir="out"]'):
                chips = {c.get_attribute("data-field"): c.text.split("=", 1)[1]
                         for c in self.css(".chip", row)}
                if chips.get("index") and as_int(chips["index"]) == 5 and "value" in chips:
                    return chips
            return None
        chips = self.wait(trace_row, "the set of 1A11 in the trace")
        self.assertEqual(as_int(chips["value"]), 0x1234ABCD)
        self.assertEqual(as_int(chips["extra"]), 7)

        # Read fills the form from the unit.
        self.fill(form, {"value": "0", "extra": "0"})
        self.one("button.read", form).click()
        self.wait(lambda: self.css('.values dd[data-field="value"]', form), "the values read")
        self.assertEqual(as_int(self.one('.values dd[data-field="value"]', form).text), 0x1234ABCD)
        self.assertEqual(as_int(self.one('[name="value"]', form).get_attribute("value")), 0x1234ABCD)

    def test_page_refuses_what_the_field_does_not_take(self):
        unit = "SIM0003"
        self.choose_unit(unit)
        before = self.get_1a11(unit, 9)
        cases = [
            # (field, text typed): the other fields are right
            ("value", "4294967296"),   # one past a 32-bit word
            ("value", "0x100000000"),
            ("extra", "256"),
            ("extra", "-1"),
            ("index", "twelve"),
            ("value", ""),
        ]
        form = self.command_form("1A11")
        for field, text in cases:
            with self.subTest(field=field, text=text):
                values = {"index": "9", "value": "1", "extra": "1"}
                values[field] = text
                self.fill(form, values)
                self.one("button.set", form).click()
                result = self.one(".result", form)
                self.wait(lambda: "invalid-input" in result.get_attribute("class").split(),
                          "the refusal of %s=%r" % (field, text))
                self.assertIn(field, result.text)
                self.assertEqual(self.one('[name="%s"]' % field, form).get_attribute("aria-invalid"), "true")
                self.assertEqual(self.get_1a11(unit, 9), before)

        # A field with a few allowed values is a choice of exactly those.
        status, catalogue = self.api("GET", "/api/catalogue")
        self.assertEqual(status, 200, catalogue)
        selector = [f for c in catalogue["commands"] if c["name"] == "1A10"
                    for f in c.get("set_fields", c.get("set", [])) if f["name"] == "selector"][0]
        allowed = selector.get("choices") or [int(x) for x in selector["range"].split("|")]
        form = self.command_form("1A10")
        options = self.css('select[name="selector"] option', form)
        self.assertEqual([int(o.get_attribute("value")) for o in options], allowed)

    def test_text_from_the_device_is_shown_as_text(self):
        self.choose_unit("SIM0001")
        self.start_trace()
        form = self.command_form("1AFF")
        self.one("button.read", form).click()
        self.wait(lambda: self.css('.values dd[data-field="text"]', form), "the text read")
        shown = self.one('.values dd[data-field="text"]', form)
        self.assertEqual(shown.text, MARKUP)
        self.assertEqual(self.css("img, b", shown), [])
        self.assertEqual(self.css("#settings img, #settings b, #trace img, #trace b"), [])

    def test_unplugged_unit_shows_down_and_the_error_name(self):
        unit, number = "SIM0003", 3
        self.choose_unit(unit)
        self.expected_statuses = (503,)
        self.assertEqual(self.control("unplug %d" % number), "ok")
        try:
            card = '.card[data-unit="%s"]' % unit
            self.wait(lambda: self.one(card).get_attribute("data-up") == "false", unit + " down", 5)
            status, answer = self.api("GET", "/api/units/%s/commands/1A11?index=0" % unit)
            self.assertEqual(status, 503, answer)
            self.assertRegex(answer["error"]["name"], r"^HIDLINK_E_[A-Z_]+$")

            # The page's own read of the unit, refused as that one was (the name may be
            # another: a handle that fails, then no device at the reopen).
            form = self.command_form("1A11")
            self.fill(form, {"index": "0"})
            self.one("button.read", form).click()
            result = self.one(".result", form)
            self.wait(lambda: result.get_attribute("data-error-name"), "the read's error")
            name = result.get_attribute("data-error-name")
            self.assertRegex(name, r"^HIDLINK_E_[A-Z_]+$")
            self.assertEqual(self.one(".error-name", result).text, name)
            self.assertIn("[HTTP 503]", result.text)
            self.assertRegex(self.one(".last-error", self.one(card)).text, r"^HIDLINK_E_[A-Z_]+: ")
            others = [c for c in self.css(".card") if c.get_attribute("data-unit") != unit]
            self.assertTrue(all(c.get_attribute("data-up") == "true" for c in others))
        finally:
            self.assertEqual(self.control("plug %d" % number), "ok")
        self.wait(lambda: self.one(card).get_attribute("data-up") == "true", unit + " up again", 10)

    def test_download_reaches_100_percent(self):
        unit = "SIM0004"
        self.choose_unit(unit)
        image = os.path.join(self.tmp.name, "image.bin")
        with open(image, "wb") as f:
            f.write(bytes(range(256)) * 1024)  # 256 KiB
        self.one("#download-file").send_keys(image)
        self.one("#download-start").click()
        result = self.one("#download-result")
        self.wait(lambda: result.get_attribute("data-state") in ("done", "failed"), "the download's end", 60)
        self.assertEqual(result.get_attribute("data-state"), "done", result.text)
        self.assertEqual(float(self.one("#download-bar").get_attribute("value")), 100.0)
        self.assertEqual(self.one("#download-percent").text, "100%")
        self.assertIn(str(256 * 1024), result.text)

    def test_download_that_fails_or_is_refused_shows_why(self):
        unit, number = "SIM0003", 3
        self.choose_unit(unit)
        posts = ("return performance.getEntriesByType('resource')"
                 ".filter((e) => e.name.endsWith('/api/units/%s/download')).length" % unit)
        cases = [
            # (file size, emulator faults, the name shown, whether the page sends the file)
            (0, "", "empty file", False),
            (16 * 1024 * 1024 + 1, "", "too big", False),
            (50000, "error=1+", "HIDLINK_E_DEVICE_ERROR", True),  # every reply refused
        ]
        result = self.one("#download-result")
        for size, faults, name, sent in cases:
            with self.subTest(size=size, faults=faults):
                image = os.path.join(self.tmp.name, "image-%d.bin" % size)
                with open(image, "wb") as f:
                    f.truncate(size)
                self.assertEqual(self.control("faults %d %s" % (number, faults)), "ok")
                try:
                    before = self.driver.execute_script(posts)
                    self.one("#download-file").send_keys(image)
                    self.driver.execute_script("arguments[0].removeAttribute('data-error-name')", result)
                    self.one("#download-start").click()
                    self.wait(lambda: result.get_attribute("data-error-name"), "the download's failure", 30)
                    self.assertEqual(result.get_attribute("data-error-name"), name, result.text)
                    self.assertEqual(self.driver.execute_script(posts) - before, 1 if sent else 0)
                    self.wait(lambda: self.one("#download-start").is_enabled(), "the button again")
                finally:
                    self.assertEqual(self.control("faults %d " % number), "ok")

    def test_diff_of_two_units(self):
        from selenium.webdriver.support.ui import Select
        for unit, value in (("SIM0001", 0x11110000), ("SIM0004", 0x4444)):
            status, answer = self.api("POST", "/api/units/%s/commands/1A11" % unit,
                                      {"index": 3, "value": value, "extra": 0})
            self.assertEqual(status, 200, answer)
        Select(self.one("#diff-a")).select_by_value("SIM0001")
        Select(self.one("#diff-b")).select_by_value("SIM0004")
        result = self.one("#diff-result")
        self.driver.execute_script("arguments[0].removeAttribute('data-state')", result)
        self.one("#diff-run").click()
        self.wait(lambda: result.get_attribute("data-state") in ("done", "failed"), "the diff", 30)
        self.assertEqual(result.get_attribute("data-state"), "done", result.text)
        headers = [th.text for th in self.css("table.diff th", result)]
        self.assertEqual(headers[-2:], ["SIM0001", "SIM0004"])
        rows = {(r.get_attribute("data-index"), r.get_attribute("data-field")):
                (as_int(self.one(".side-a", r).text), as_int(self.one(".side-b", r).text))
                for r in self.css('table.diff tbody tr[data-command="1A11"]', result)}
        self.assertEqual(rows, {("3", "value"): (0x11110000, 0x4444)})


def main():
    global CLI_DIR
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    lacks = missing()
    if lacks:
        print("SKIP: the browser test needs %s (Debian packages)" % ", ".join(lacks))
        sys.exit(77)
    CLI_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
