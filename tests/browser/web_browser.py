#!/usr/bin/python3
"""personnel-web in a real headless Chromium, driven by Selenium: each step
as a clerk takes it, checked through the page as a user sees it.

usage: web_browser.py --web PATH --program PATH

Ends with status 77 (skipped) when Selenium, Chromium or ChromeDriver is not
installed."""

import argparse
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
PERSIAN_NAME = "\u0639\u0644\u06cc"  # Ali in Persian script
ARGS = None


def record(code, name, family, semat):
    """A personnel record's 72 bytes."""

    def text(value, width):
        data = value.encode()
        return data + b"\0" * (width - len(data))

    return struct.pack("<i", code) + text(name, 20) + text(family, 25) + text(semat, 23)


class Server:
    """personnel-web on a free loopback port in a folder of its own."""

    def __init__(self, folder):
        self.process = subprocess.Popen(
            [ARGS.web, "--listen", "127.0.0.1:0", "--dir", folder],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        line = self.process.stdout.readline()
        m = re.fullmatch(r"personnel-web: open (http://127\.0\.0\.1:(\d+))/\?token=([0-9a-f]{32})\n", line)
        if not m:
            raise RuntimeError(f"no open line: {line!r}")
        self.base, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.link = line.split("open ", 1)[1].strip()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=20)


def browser(width=1280, height=900, resolve=None):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"):
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="personnel-chromium-"))
    options.add_argument(f"--window-size={width},{height}")
    if resolve:
        options.add_argument(f"--host-resolver-rules=MAP {resolve} 127.0.0.1")
    # Chromium does not start as root without this; the project's users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(DRIVER), options=options)


class Clerk(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="personnel-web-browser-")
        self.server = Server(self.folder)
        self.drivers = []
        self.driver = self.open_browser()

    def tearDown(self):
        for d in self.drivers:
            d.quit()
        self.assertEqual(self.server.stop(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "temp.dat")))
        shutil.rmtree(self.folder, ignore_errors=True)

    def open_browser(self, **kwargs):
        d = browser(**kwargs)
        self.drivers.append(d)
        return d

    # ---- helpers ---------------------------------------------------------------

    def log_in(self, d=None):
        d = d or self.driver
        d.get(self.server.link)
        self.assertEqual(d.title, "personnel-web")
        self.assertEqual(d.current_url, self.server.base + "/")

    def status(self, d=None):
        d = d or self.driver
        found = d.find_elements(By.CSS_SELECTOR, '[role="status"]')
        return found[0].text if found else ""

    def click_through(self, element, url=None, d=None):
        """Clicks a link or a button and waits for the page that answers, all
        loaded (and at `url`, when given). The old page is marked before the
        click, and the wait asks the browser's current document for the
        mark: no element of the old page is touched once it may be going
        (Chromium refuses a node of a document it is replacing with an
        error of its own, which is no stale element)."""
        d = d or self.driver
        d.execute_script("document.personnelLeft = true")
        element.click()

        def arrived(d):
            fresh = d.execute_script("return !document.personnelLeft && document.readyState === 'complete'")
            return fresh and (url is None or d.current_url == url)

        # A question asked while the document changes may fail: asked again.
        WebDriverWait(d, 20, ignored_exceptions=(WebDriverException,)).until(arrived)

    def fill(self, values, d=None, url=None):
        d = d or self.driver
        for name, value in values.items():
            field = d.find_element(By.ID, name)
            field.clear()
            field.send_keys(value)
        self.click_through(d.find_element(By.CSS_SELECTOR, 'form:not(.user) button[type="submit"]'), url, d)

    def write(self, name, data):
        with open(os.path.join(self.folder, name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(os.path.join(self.folder, name), "rb") as f:
            return f.read()

    # ---- the steps --------------------------------------------------------------

    def test_enter_a_record_of_each_kind_with_a_persian_name(self):
        self.log_in()
        kinds = {
            "persenel": {"code": "1", "name": PERSIAN_NAME, "family": "Rezaei", "semat": "modir"},
            # The salary and the loan are the person's, so that none warns.
            "hoghughi": {"code": "\u06f1", "hoghughPaie": "1,000", "ezafehKari": "5", "padash": "6",
                         "name": PERSIAN_NAME},
            "vamp": {"code": "1", "name": PERSIAN_NAME, "family": "Karimi", "mablaghVam": "700"},
        }
        for kind, values in kinds.items():
            self.click_through(self.driver.find_element(By.CSS_SELECTOR, f'a[href="/{kind}/new"]'),
                               f"{self.server.base}/{kind}/new")
            self.assertTrue(self.driver.title.startswith("INPUT DATA: "))
            self.fill(values, url=f"{self.server.base}/{kind}?page=1")
            self.assertEqual(self.status(), "saved", f"{kind}: {self.driver.page_source[:3000]}")
            cell = self.driver.find_element(By.XPATH, f'//td[@dir="auto" and text()="{PERSIAN_NAME}"]')
            self.assertEqual(self.driver.execute_script("return getComputedStyle(arguments[0]).direction", cell), "rtl")
            self.driver.get(self.server.base + "/")
        self.assertIn("1 records", self.driver.find_element(By.TAG_NAME, "table").text)

    def test_bad_fields_are_named_and_keep_their_values(self):
        self.log_in()
        self.driver.get(self.server.base + "/vamp/new")
        self.fill({"code": "12O", "name": "x" * 25, "family": "a\u202eb", "mablaghVam": "9999999999"})
        self.assertEqual(self.status(), "not saved: 4 fields to mend")
        for name, message in (("code", "not a whole number"), ("name", "too long: 25 letters, at most 19 fit"),
                              ("family", "holds a control character"),
                              ("mablaghVam", "out of range (-2147483648 to 2147483647)")):
            field = self.driver.find_element(By.ID, name)
            self.assertEqual(field.get_attribute("aria-invalid"), "true")
            described = self.driver.find_element(By.ID, field.get_attribute("aria-describedby"))
            self.assertEqual(described.text, message)
        self.assertEqual(self.driver.find_element(By.ID, "code").get_attribute("value"), "12O")
        self.assertEqual(self.driver.find_element(By.ID, "family").get_attribute("value"), "a\u202eb")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "vamp.dat")))

    def test_change_then_delete_with_confirmation(self):
        self.write("persenel.dat", record(1, "Ali", "Ahmadi", "karmand") + record(2, "Sara", "Moradi", "modir"))
        self.log_in()
        self.driver.get(self.server.base + "/persenel")
        # Each write goes back to the list as it was opened.
        list_page = self.server.base + "/persenel"
        self.click_through(self.driver.find_element(By.CSS_SELECTOR, 'a[href^="/persenel/2/edit?"]'),
                           self.server.base + "/persenel/2/edit?return=%2Fpersenel")
        self.assertEqual(self.driver.title, "CHANGE: moshakhasat persenel, record 2")
        self.fill({"name": "Zahra"}, url=list_page)
        self.assertEqual(self.status(), "saved")
        self.assertIn("Zahra", self.driver.find_element(By.TAG_NAME, "tbody").text)
        self.click_through(self.driver.find_element(By.CSS_SELECTOR, 'a[href^="/persenel/1/delete?"]'),
                           self.server.base + "/persenel/1/delete?return=%2Fpersenel")
        self.assertIn("Delete this record?", self.driver.page_source)
        self.click_through(self.driver.find_element(By.CSS_SELECTOR, 'form:not(.user) button[type="submit"]'), list_page)
        self.assertEqual(self.status(), "deleted 1 record")
        self.assertEqual(self.read("persenel.dat"), record(2, "Zahra", "Moradi", "modir"))

    def test_search_by_code_and_by_text(self):
        self.write("persenel.dat", record(5, "Ali", "Ahmadi", "a") + record(6, "Sara", "ALIzadeh", "b") +
                   record(7, "Reza", "Karimi", "c"))
        self.log_in()
        self.driver.get(self.server.base + "/persenel")
        self.fill({"code": "7"})
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "tbody tr")), 1)
        self.driver.get(self.server.base + "/persenel")
        self.fill({"q": "ali"})
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "tbody tr")), 2)
        self.driver.get(self.server.base + "/persenel")
        self.fill({"q": "nobody"})
        self.assertEqual(self.status(), "no matching records")

    def test_page_through_120_records(self):
        self.write("persenel.dat", b"".join(record(i, f"n{i}", "f", "s") for i in range(1, 121)))
        self.log_in()
        self.driver.get(self.server.base + "/persenel")
        seen = []
        while True:
            seen += [r.find_element(By.CSS_SELECTOR, "td").text for r in self.driver.find_elements(By.CSS_SELECTOR, "tbody tr")]
            nexts = self.driver.find_elements(By.LINK_TEXT, "next")
            if not nexts:
                break
            self.click_through(nexts[0])
        self.assertEqual(seen, [str(i) for i in range(1, 121)])
        self.assertIn("page 3 of 3", self.driver.page_source)

    def test_a_stored_script_shows_as_text_and_runs_nothing(self):
        self.write("persenel.dat", record(1, "<script>document.title='x'</script>"[:19], "<img src=x onerror=alert(1)>"[:24], "s"))
        self.log_in()
        self.driver.get(self.server.base + "/persenel")
        self.assertEqual(self.driver.title, "moshakhasat persenel")
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "tbody img"), [])
        self.assertIn("<script>", self.driver.find_element(By.TAG_NAME, "tbody").text)

    def test_no_session_no_csrf_and_a_wrong_host_are_refused(self):
        self.driver.get(self.server.base + "/persenel")
        self.assertIn("Open the link that personnel-web printed when it started.", self.driver.page_source)
        self.log_in()
        self.driver.get(self.server.base + "/persenel/new")
        self.driver.execute_script("document.querySelector('form:not(.user) input[name=csrf]').remove()")
        self.fill({"code": "1"})
        self.assertIn("This form has expired: reload the page and try again.", self.driver.page_source)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "persenel.dat")))
        other = self.open_browser(resolve="rebound.test")
        other.get(f"http://rebound.test:{self.server.port}/?token={self.server.token}")
        self.assertIn("wrong Host", other.page_source)
        self.assertEqual(other.get_cookies(), [])

    def test_two_browsers_change_the_same_record(self):
        self.write("persenel.dat", record(1, "Ali", "Ahmadi", "karmand"))
        second = self.open_browser()
        self.log_in()
        self.log_in(second)
        for d in (self.driver, second):
            d.get(self.server.base + "/persenel/1/edit")
        self.fill({"name": "First"})
        self.assertEqual(self.status(), "saved")
        self.fill({"name": "Second"}, second)
        self.assertEqual(self.status(second), "This record was changed meanwhile; here it is now")
        self.assertEqual(self.read("persenel.dat"), record(1, "First", "Ahmadi", "karmand"))

    def test_a_console_delete_between_the_view_and_the_save(self):
        self.write("persenel.dat", record(1, "Ali", "a", "b") + record(2, "Sara", "c", "d"))
        self.log_in()
        self.driver.get(self.server.base + "/persenel/2/edit")
        done = subprocess.run([ARGS.program], input="3\n1\n1\n4\n", text=True, cwd=self.folder,
                              stdout=subprocess.DEVNULL, start_new_session=True)
        self.assertEqual(done.returncode, 1)
        self.fill({"name": "Late"})
        self.assertTrue(self.status().startswith("This record was changed meanwhile"))
        self.assertEqual(self.read("persenel.dat"), record(2, "Sara", "c", "d"))

    def test_the_360_px_layout(self):
        self.write("vamp.dat", b"".join(struct.pack("<i", i) + b"n" * 19 + b"\0" + b"f" * 27 + b"\0" +
                                        struct.pack("<i", 10 ** 9) for i in range(1, 4)))
        narrow = self.open_browser(width=360, height=800)
        self.log_in(narrow)
        for path in ("/", "/vamp", "/vamp/new", "/vamp/1/edit", "/vamp/1/delete"):
            narrow.get(self.server.base + path)
            wide = narrow.execute_script(
                "return document.documentElement.scrollWidth > window.innerWidth")
            self.assertFalse(wide, f"{path} scrolls sideways at 360 px")
            for element in narrow.find_elements(By.CSS_SELECTOR, "input:not([type=hidden]), button"):
                right = narrow.execute_script("return arguments[0].getBoundingClientRect().right", element)
                self.assertLessEqual(right, narrow.execute_script("return window.innerWidth"), path)

    def test_every_rows_change_and_delete_are_on_a_360_px_screen_in_both_languages(self):
        # The longest texts the fields hold, with no blank to break them at.
        self.write("vamp.dat", b"".join(struct.pack("<i", 10 ** 9 + i) + b"n" * 19 + b"\0" + b"f" * 27 + b"\0" +
                                        struct.pack("<i", -2 * 10 ** 9) for i in range(1, 8)))
        self.write("persenel.dat", b"".join(record(i, "N" * 19, "F" * 24, "S" * 22) for i in range(1, 8)))
        narrow = self.open_browser(width=360, height=800)
        self.log_in(narrow)
        for language in ("en", "fa"):
            narrow.get(self.server.base + "/language?set=" + language + "&return=/")
            self.assertEqual(narrow.find_element(By.TAG_NAME, "html").get_attribute("lang"), language)
            for path in ("/vamp", "/persenel"):
                narrow.get(self.server.base + path)
                width = narrow.execute_script("return window.innerWidth")
                self.assertFalse(narrow.execute_script(
                    "return document.documentElement.scrollWidth > window.innerWidth"), path)
                links = narrow.find_elements(By.CSS_SELECTOR, 'a[href*="/edit?"], a[href*="/delete?"]')
                self.assertEqual(len(links), 14, path)
                for link in links:
                    box = narrow.execute_script(
                        "const r = arguments[0].getBoundingClientRect(); return [r.left, r.right];", link)
                    self.assertGreaterEqual(box[0], 0, f"{language} {path} {link.get_attribute('href')}")
                    self.assertLessEqual(box[1], width, f"{language} {path} {link.get_attribute('href')}")
        # At 1920 px the list is still a table, its column heads shown.
        wide = self.open_browser(width=1920, height=1000)
        self.log_in(wide)
        wide.get(self.server.base + "/vamp")
        self.assertEqual(wide.execute_script(
            "return getComputedStyle(document.querySelector('table.records')).display"), "table")
        self.assertTrue(wide.find_element(By.CSS_SELECTOR, "table.records thead th").is_displayed())

    def test_a_persian_days_work_at_1920_and_at_360_px(self):
        """In Persian: a person with a salary and two loans, the salary corrected and a loan deleted, each
        page right to left with its numbers in Persian digits, and each row's Change and Delete on a
        360 px screen."""
        digits = str.maketrans("0123456789", "\u06f0\u06f1\u06f2\u06f3\u06f4\u06f5\u06f6\u06f7\u06f8\u06f9")

        def fa(text):
            return text.translate(digits).replace(",", "\u066c")

        for width in (1920, 360):
            with self.subTest(width=width):
                for name in ("persenel.dat", "hoghughi.dat", "vamp.dat"):
                    if os.path.exists(os.path.join(self.folder, name)):
                        os.remove(os.path.join(self.folder, name))
                d = self.open_browser(width=width, height=900)
                self.log_in(d)
                d.get(self.server.base + "/language?set=fa&return=/")

                def reads_right_to_left(path):
                    self.assertEqual(d.find_element(By.TAG_NAME, "html").get_attribute("dir"), "rtl", path)
                    self.assertEqual(d.execute_script("return getComputedStyle(document.body).direction"), "rtl")
                    text = d.find_element(By.TAG_NAME, "main").text
                    self.assertFalse(re.search("[0-9]", text), f"{path}: {text}")
                    links = d.find_elements(By.CSS_SELECTOR, 'a[href*="/edit?"], a[href*="/delete?"]')
                    for link in links:
                        box = d.execute_script(
                            "const r = arguments[0].getBoundingClientRect(); return [r.left, r.right];", link)
                        self.assertGreaterEqual(box[0], 0, f"{path} {link.get_attribute('href')}")
                        self.assertLessEqual(box[1], d.execute_script("return window.innerWidth"), path)
                    return text

                steps = [
                    ("persenel", {"code": fa("1202"), "name": "علی", "family": "رضایی", "semat": "کارمند"}),
                    ("hoghughi", {"code": fa("1202"), "hoghughPaie": fa("185,000,000"), "ezafehKari": fa("0"),
                                  "padash": fa("0"), "name": "علی"}),
                    ("vamp", {"code": fa("1202"), "name": "علی", "family": "رضایی", "mablaghVam": fa("500,000")}),
                    ("vamp", {"code": fa("1202"), "name": "علی", "family": "رضایی", "mablaghVam": fa("700,000")}),
                ]
                for kind, values in steps:
                    d.get(f"{self.server.base}/{kind}/new")
                    reads_right_to_left(f"/{kind}/new")
                    self.fill(values, d=d, url=f"{self.server.base}/{kind}?page=1")
                    self.assertEqual(self.status(d), "ذخیره شد", d.page_source[:2000])
                    text = reads_right_to_left(f"/{kind}")
                    self.assertIn(values.get("hoghughPaie", values.get("mablaghVam", fa("1202"))), text)
                # The salary corrected.
                d.get(self.server.base + "/hoghughi/1/edit")
                reads_right_to_left("/hoghughi/1/edit")
                self.assertEqual(d.find_element(By.ID, "hoghughPaie").get_attribute("value"), fa("185000000"))
                self.fill({"hoghughPaie": fa("190,000,000")}, d=d, url=self.server.base + "/hoghughi?page=1")
                self.assertIn(fa("190,000,000"), reads_right_to_left("/hoghughi"))
                # A loan deleted.
                d.get(self.server.base + "/vamp/1/delete")
                reads_right_to_left("/vamp/1/delete")
                self.click_through(d.find_element(By.CSS_SELECTOR, 'form:not(.user) button[type="submit"]'),
                                   self.server.base + "/vamp?page=1", d)
                text = reads_right_to_left("/vamp")
                self.assertNotIn(fa("500,000"), text)
                self.assertIn(fa("700,000"), text)
                d.get(self.server.base + "/people")
                self.assertIn(fa("190,000,000"), reads_right_to_left("/people"))
                self.assertEqual(struct.unpack("<ii", self.read("hoghughi.dat")[:8]), (1202, 190000000))
                vamp = self.read("vamp.dat")
                self.assertEqual(len(vamp), 56)
                self.assertEqual(struct.unpack("<i", vamp[52:56]), (700000,))


    def test_a_person_entered_found_and_deleted_from_the_person_page_in_persian(self):
        """In Persian: a person entered from their page, with a salary and two loans from its links,
        found by name with the search box, then deleted with all their records."""
        d = self.driver
        self.log_in()
        d.get(self.server.base + "/language?set=fa&return=/")
        person = self.server.base + "/person/1202"
        d.get(person)
        self.assertIn("\u06f1\u06f2\u06f0\u06f2", self.status() + d.find_element(By.TAG_NAME, "main").text)
        steps = [
            ('a[href^="/persenel/new?code=1202"]', {"name": "علی", "family": "رضایی", "semat": "کارمند"}),
            ('a[href^="/hoghughi/new?code=1202"]', {"hoghughPaie": "۱۸۵٬۰۰۰٬۰۰۰", "ezafehKari": "۰", "padash": "۰"}),
            ('a[href^="/vamp/new?code=1202"]', {"mablaghVam": "۵۰۰٬۰۰۰"}),
            ('a[href^="/vamp/new?code=1202"]', {"mablaghVam": "۷۰۰٬۰۰۰"}),
        ]
        for link, values in steps:
            self.click_through(d.find_element(By.CSS_SELECTOR, link))
            # The code, and the person's name (and family for a loan), come filled in.
            self.assertEqual(d.find_element(By.ID, "code").get_attribute("value"), "\u06f1\u06f2\u06f0\u06f2")
            if "name" not in values:
                self.assertEqual(d.find_element(By.ID, "name").get_attribute("value"), "علی")
            self.fill(values)
            self.assertEqual(d.current_url, person, d.page_source[:3000])
            self.assertEqual(self.status(), "ذخیره شد", d.page_source[:3000])
        text = d.find_element(By.TAG_NAME, "main").text
        for shown in ("۱۸۵٬۰۰۰٬۰۰۰", "۵۰۰٬۰۰۰", "۷۰۰٬۰۰۰", "۱٬۲۰۰٬۰۰۰"):
            self.assertIn(shown, text)
        # Found by name, from another page.
        d.get(self.server.base + "/")
        d.find_element(By.ID, "find-q").send_keys("رضایی")
        self.click_through(d.find_element(By.CSS_SELECTOR, 'form[action="/find"] button'), person)
        # Deleted, every record of the code in the three kinds.
        self.click_through(d.find_element(By.CSS_SELECTOR, 'a[href="/person/1202/delete"]'),
                           person + "/delete")
        self.assertEqual(len(d.find_elements(By.CSS_SELECTOR, 'input[name="fingerprint"]')), 4)
        self.click_through(d.find_element(By.CSS_SELECTOR, 'form:not(.user) button[type="submit"]'))
        self.assertIn("حذف شد", d.find_element(By.TAG_NAME, "main").text)
        for name in ("persenel.dat", "hoghughi.dat", "vamp.dat"):
            self.assertEqual(self.read(name), b"", name)


class Accounts(unittest.TestCase):
    """Named logins: a clerk sees no salaries and logs out; payroll changes one; admin sees who did."""

    PASSWORD = "a long password"

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="personnel-web-accounts-")
        os.chmod(self.folder, 0o700)
        self.accounts = os.path.join(self.folder, "accounts")
        for name, role in (("carl", "clerk"), ("pat", "payroll"), ("ada", "admin")):
            subprocess.run([ARGS.web, "account", "add", name, "--role", role, "--accounts", self.accounts],
                           input=self.PASSWORD + "\n", text=True, check=True)
        with open(os.path.join(self.folder, "hoghughi.dat"), "wb") as f:
            f.write(struct.pack("<iiii", 1, 1000, 10, 1) + b"x" * 19 + b"\0")
        # The salary's person, so that its change warns of nothing.
        with open(os.path.join(self.folder, "persenel.dat"), "wb") as f:
            f.write(record(1, "Ali", "Ahmadi", "karmand"))
        self.process = subprocess.Popen(
            [ARGS.web, "--listen", "127.0.0.1:0", "--dir", self.folder, "--accounts", self.accounts],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        m = re.fullmatch(r"personnel-web: open (http://127\.0\.0\.1:\d+)/\n", line)
        if not m:
            raise RuntimeError(f"no open line: {line!r}")
        self.base = m.group(1)
        self.driver = browser()

    def tearDown(self):
        self.driver.quit()
        self.process.send_signal(signal.SIGTERM)
        self.assertEqual(self.process.wait(timeout=20), 0)
        shutil.rmtree(self.folder, ignore_errors=True)

    def log_in(self, name, path):
        d = self.driver
        d.get(self.base + path)
        self.assertEqual(d.title, "Log in")
        d.find_element(By.ID, "name").send_keys(name)
        d.find_element(By.ID, "password").send_keys(self.PASSWORD)
        d.find_element(By.CSS_SELECTOR, 'form:not(.user) button[type="submit"]').click()
        WebDriverWait(d, 10).until(lambda _: d.title != "Log in")

    def test_a_clerk_sees_no_salaries_and_payroll_changes_one(self):
        d = self.driver
        self.log_in("carl", "/")
        self.assertIn("carl (clerk)", d.page_source)
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, 'a[href="/hoghughi"]'), [])
        d.get(self.base + "/hoghughi")
        self.assertIn("Your account may not do this.", d.page_source)
        self.assertNotIn("1000", d.page_source)
        d.find_element(By.CSS_SELECTOR, 'form.user button[type="submit"]').click()
        WebDriverWait(d, 10).until(lambda _: d.title == "Log in")
        d.get(self.base + "/persenel")
        self.assertEqual(d.title, "Log in")
        self.log_in("pat", "/hoghughi/1/edit")
        self.assertEqual(d.current_url, self.base + "/hoghughi/1/edit")
        field = d.find_element(By.ID, "hoghughPaie")
        field.clear()
        field.send_keys("2000")
        d.find_element(By.CSS_SELECTOR, 'form:not(.user) button[type="submit"]').click()
        WebDriverWait(d, 10).until(lambda _: "/hoghughi?" in d.current_url)
        with open(os.path.join(self.folder, "hoghughi.dat"), "rb") as f:
            self.assertEqual(struct.unpack("<ii", f.read(8)), (1, 2000))
        # The admin sees the change on the journal, newest first: payroll's
        # change of the base salary, from 1000 to 2000, marked.
        d.find_element(By.CSS_SELECTOR, 'form.user button[type="submit"]').click()
        WebDriverWait(d, 10).until(lambda _: d.title == "Log in")
        self.log_in("ada", "/journal")
        self.assertEqual(d.current_url, self.base + "/journal")
        rows = d.find_elements(By.CSS_SELECTOR, "table.journal > tbody > tr")
        newest = [row for row in rows if "change" in row.text][0]
        self.assertIn("pat", newest.text)
        self.assertIn("hoghughi", newest.text)
        marked = newest.find_elements(By.CSS_SELECTOR, "tr.changed")
        self.assertEqual(len(marked), 1, newest.get_attribute("innerHTML"))
        cells = [c.text for c in marked[0].find_elements(By.TAG_NAME, "td")]
        self.assertEqual(cells[-2:], ["1000", "2000"], cells)
        self.assertIn("hoghughPaie", marked[0].text)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--web", required=True)
    parser.add_argument("--program", required=True)
    ARGS, rest = parser.parse_known_args()
    if webdriver is None or not os.access(CHROMIUM, os.X_OK) or not os.access(DRIVER, os.X_OK):
        print("skipped: Selenium, Chromium or ChromeDriver is not installed (scripts/install-deps.sh installs them)")
        return 77
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
