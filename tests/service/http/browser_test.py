#!/usr/bin/python3
"""The web page in headless Chromium against the real tervoltd and its HTTP face.

Starts, in a temp folder: two simulated boards (addresses 1 and 2) on a pseudo-terminal, a
mosquitto broker on a free port of 127.0.0.1, tervoltd with [mqtt] and [http] (and
an interlock of relays 9 and 10 of board 1), a GBK name file, and Chromium through chromedriver
at a phone's 390 x 844. Relays are set beforehand through MQTT, as another client would. Some
tests start more for themselves and stop it at their end: nginx (Debian's nginx-light) in front
of the service, or a second bus (its own board on COM2 and a tervoltd with a password file or
read-only).

Environment: TERVOLTD, TERVOLT_BOARD (the programs), TERVOLT_TEST_OUTPUT (a folder that gets
screenshots for people to look at, and the programs' logs of the last run). Run with Debian's
/usr/bin/python3, which has selenium.
"""
import base64
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

TERVOLTD = os.environ.get("TERVOLTD", "")
TERVOLT_BOARD = os.environ.get("TERVOLT_BOARD", "")
OUTPUT = os.environ.get("TERVOLT_TEST_OUTPUT", "")
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
BUS = "rig"
WAIT = 10  # seconds, for anything the service or the page does on its own
PHONE = (390, 844)
DESKTOP = (1280, 800)

# Board 1 has captions that a phone's tile cannot show on one line: pairs that differ only at
# their end (a cut caption shows them alike), and a word longer than a tile is wide.
CAPTIONS = {
    1: {1: "1号水泵", 3: "电机", 9: "正转", 10: "反转",
        13: "Main compressor motor forward", 14: "Main compressor motor reverse",
        21: "Hauptverdichtermotorvorwaertslauf",
        31: "备用电源切换柜第二路进线断路器合闸线圈",
        32: "备用电源切换柜第二路进线断路器分闸线圈"},
    2: {2: "照明/东"},
}

# The README's reverse-proxy configuration, as a user pastes it; only the service's port is put
# in proxy_pass.
README_PROXY = """
    location /rig/ {
        proxy_pass http://127.0.0.1:8080/;
        proxy_set_header Host $http_host;   # with its port: the same-origin rule compares it
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_buffering off;                # events go through as they come
        proxy_read_timeout 1h;
    }
"""
NGINX = "/usr/sbin/nginx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def wait_until(what, condition, timeout=WAIT):
    """Polls `condition` until it gives something true; fails naming `what` at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("no %s within %s s" % (what, timeout))
        time.sleep(0.05)


def bits(*relays):
    value = 0
    for n in relays:
        value |= 1 << (n - 1)
    return value


class Process:
    """A child that ends with the test (parent-death signal) and is always reaped."""

    def __init__(self, name, argv, env, folder, pipe_stdout=False):
        self.name = name
        self.log_path = os.path.join(folder, name + ".log")
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(
            ["/usr/bin/setpriv", "--pdeathsig", "TERM", "--"] + argv, env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE if pipe_stdout else self._log, stderr=self._log)

    def read_line(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        line = b""
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise AssertionError("%s printed no line within %s s: %s"
                                     % (self.name, timeout, self.log()))
            chunk = os.read(fd, 1)
            if not chunk:
                raise AssertionError("%s ended: %s" % (self.name, self.log()))
            line += chunk
        return line.decode().strip()

    def signal(self, number):
        if self.proc.poll() is None:
            self.proc.send_signal(number)

    def stop(self):
        """SIGTERM (and SIGCONT, for one that is stopped), then SIGKILL; reaped either way."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.send_signal(signal.SIGCONT)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
        if self.proc.stdout:
            self.proc.stdout.close()
        self._log.close()
        return self.proc.returncode

    def log(self, lines=60):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""


class Nginx:
    """nginx in front of the service on a port of its own, with the README's location: the page
    is then served below /rig/ and must reach its API and events relative to its own address,
    and the service sees the proxy's port in Host."""

    def __init__(self, rig, target_port):
        self.rig = rig
        self.port = free_port()
        folder = os.path.join(rig.dir, "nginx")
        os.makedirs(folder)
        location = README_PROXY.replace("127.0.0.1:8080", "127.0.0.1:%d" % target_port)
        if location == README_PROXY:
            raise AssertionError("no proxy_pass to 127.0.0.1:8080 in the README's location")
        self.error_log = os.path.join(rig.dir, "nginx-error.log")
        temp = "".join("    %s_temp_path %s;\n" % (kind, os.path.join(folder, kind))
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = rig.write("nginx.conf", (
            "worker_processes 1;\n"
            "pid %s;\n"
            "error_log %s info;\n"
            "%s"
            "events { worker_connections 64; }\n"
            "http {\n"
            "    access_log off;\n%s"
            "    server {\n"
            "        listen 127.0.0.1:%d;\n%s"
            "    }\n"
            "}\n" % (os.path.join(folder, "nginx.pid"), self.error_log,
                      # The workers would become "nobody", who cannot enter our folder.
                      "user root;\n" if os.geteuid() == 0 else "", temp, self.port,
                      location)).encode())
        self.process = rig.start("nginx", [NGINX, "-p", folder, "-c", conf, "-e", self.error_log,
                                           "-g", "daemon off;"])
        try:
            wait_until("nginx on port %d" % self.port, lambda: accepts(self.port)
                       or self.process.proc.poll() is not None)
            if self.process.proc.poll() is not None:
                raise AssertionError("nginx ended with %s" % self.process.proc.returncode)
        except AssertionError as e:
            self.close()
            raise AssertionError("%s: %s %s" % (e, self.process.log(), self.log())) from None

    def log(self):
        try:
            with open(self.error_log, encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def close(self):
        self.process.stop()
        self.rig.processes.remove(self.process)


class SideService:
    """A second bus for one test: its own simulated board (address 1, all relays released) on
    COM2 and its own tervoltd serving it over HTTP alone, with the [http] keys given."""

    def __init__(self, rig, http_keys, user=None):
        self.rig = rig
        self.port = free_port()
        self.base = "http://127.0.0.1:%d/" % self.port
        self.user = user  # (name, password) when the service has a password file
        line = os.path.join(rig.dir, "line-side")
        self.board = rig.start("board-side", [TERVOLT_BOARD, "--com", "2", "--link", line,
                                              "--address", "1"], pipe_stdout=True)
        self.service = None
        try:
            said = self.board.read_line()
            if not said.startswith("COM2 "):
                raise AssertionError("the side board says %r" % said)
            config = rig.write("side.ini", (
                "[serial]\nport = %s\naddresses = 1\nbus = side\n"
                "[http]\nlisten = 127.0.0.1:%d\n%s"
                "[log]\nlevel = debug\n" % (line, self.port, http_keys)).encode())
            self.service = rig.start("tervoltd-side", [TERVOLTD, "--config", config])
            wait_until("the side board answering through HTTP",
                       lambda: self.relays() is not None, timeout=20)
        except BaseException as e:
            log = self.service.log() if self.service else self.board.log()
            self.close()
            raise AssertionError("%s\n%s" % (e, log)) from None

    def boards(self):
        request = urllib.request.Request(self.base + "api/boards")
        if self.user:
            token = base64.b64encode(("%s:%s" % self.user).encode()).decode()
            request.add_header("Authorization", "Basic " + token)
        with urllib.request.urlopen(request, timeout=5) as r:
            return json.load(r)

    def relays(self):
        """Board 1's confirmed relays, or None while it is not online."""
        try:
            board = self.boards()["boards"][0]
        except OSError:
            return None
        return board["relays"] if board["online"] is True else None

    def close(self):
        for p in (self.service, self.board):
            if p is not None:
                p.stop()
                self.rig.processes.remove(p)
        self.service = self.board = None


class Rig:
    """The board, the broker, the service and the browsers of one run."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tervolt-http-page-")
        self.processes = []
        self.drivers = []
        run = os.path.join(self.dir, "run")
        os.makedirs(run, mode=0o700)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "cfg"),
                        XDG_RUNTIME_DIR=run, RUNTIME_DIRECTORY=run, JOURNAL_STREAM="")
        self.board = None
        self.service = None
        self.broker_port = free_port()
        self.http_port = free_port()
        self.base = "http://127.0.0.1:%d/" % self.http_port
        self.line = os.path.join(self.dir, "line")

    # --- processes ---

    def start(self, name, argv, pipe_stdout=False):
        p = Process(name, argv, self.env, self.dir, pipe_stdout)
        self.processes.append(p)
        return p

    def start_board(self):
        # The service's port is the board's plain link: COM1 would lead to the machine's own
        # /dev/ttyS0 while no board is linked as COM1.
        self.board = self.start("board", [TERVOLT_BOARD, "--com", "1", "--link", self.line,
                                          "--address", "1", "--address", "2"], pipe_stdout=True)
        line = self.board.read_line()
        if not line.startswith("COM1 "):
            raise AssertionError("the board says %r" % line)

    def stop_board(self):
        self.board.stop()
        self.processes.remove(self.board)
        self.board = None

    def start_broker(self):
        config = "listener %d 127.0.0.1\npersistence false\nallow_anonymous true\n" \
            % self.broker_port
        if os.geteuid() == 0:
            config += "user root\n"  # else it becomes "mosquitto", who cannot read our files
        path = self.write("mosquitto.conf", config.encode())
        broker = self.start("mosquitto", ["/usr/sbin/mosquitto", "-c", path])
        wait_until("broker on port %d" % self.broker_port, lambda: accepts(self.broker_port))
        return broker

    def write_config(self):
        names = "".join(
            "[地址码%d]\n" % a + "".join("第%d路名称=%s\n" % (n, c) for n, c in sorted(cs.items()))
            for a, cs in sorted(CAPTIONS.items()))
        # GBK, as Windows tools write the panel's file.
        names_path = self.write("name.txt", names.encode("gbk"))
        self.config = self.write("tervoltd.ini", (
            "[serial]\nport = %s\naddresses = 1, 2\nbus = %s\nnames = %s\n"
            "[mqtt]\nhost = 127.0.0.1\nport = %d\n"
            "[homeassistant]\ndiscovery = off\n"
            "[http]\nlisten = 127.0.0.1:%d\n"
            "[interlock]\ngroup = 1: 9, 10\n"
            "[log]\nlevel = debug\n"
            % (self.line, BUS, names_path, self.broker_port, self.http_port)).encode())

    def start_service(self):
        self.service = self.start("tervoltd", [TERVOLTD, "--config", self.config])
        try:
            wait_until("answer of both boards through the HTTP face",
                       lambda: self.all_online(), timeout=20)
        except AssertionError as e:
            raise AssertionError("%s\n%s" % (e, self.service.log())) from None

    def stop_service(self):
        self.service.signal(signal.SIGTERM)
        try:
            status = self.service.proc.wait(timeout=WAIT)
        finally:
            self.service.stop()
            self.processes.remove(self.service)
        if status != 0:
            raise AssertionError("tervoltd ended with %s: %s" % (status, self.service.log()))
        self.service = None

    def all_online(self):
        try:
            boards = self.api_boards()["boards"]
        except OSError:
            return False
        return len(boards) == 2 and all(b["online"] is True for b in boards)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # --- the service from outside the page ---

    def api_boards(self):
        with urllib.request.urlopen(self.base + "api/boards", timeout=5) as r:
            return json.load(r)

    def relays(self, address):
        for b in self.api_boards()["boards"]:
            if b["address"] == address:
                return b["relays"]
        raise AssertionError("no board %d in api/boards" % address)

    def publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(self.broker_port),
                        "-q", "1", "-t", "tervolt/%s/%s" % (BUS, topic), "-m", payload],
                       check=True, timeout=WAIT, stdin=subprocess.DEVNULL)

    def retained(self, topic):
        """The retained payload on a state topic, as an MQTT client sees it."""
        done = subprocess.run(
            ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.broker_port), "-C", "1",
             "-W", str(WAIT), "-t", "tervolt/%s/%s" % (BUS, topic)],
            capture_output=True, timeout=WAIT + 5, stdin=subprocess.DEVNULL)
        return done.stdout.decode().strip()

    def set_board(self, address, bitmap):
        """Sets all 32 relays through MQTT and waits until the service has the board's reply."""
        wait_until("both boards answering", self.all_online)
        self.publish("%d/all/set" % address, str(bitmap))
        want = [(bitmap >> i) & 1 for i in range(32)]
        wait_until("board %d at 0x%08x" % (address, bitmap),
                   lambda: self.relays(address) == want)

    # --- browsers ---

    def browser(self, name, size, mobile):
        profile = os.path.join(self.dir, "chromium-" + name)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--user-data-dir=" + profile, "--window-size=%d,%d" % size,
                    "--no-first-run", "--disable-background-networking"):
            options.add_argument(arg)
        service = Service(CHROMEDRIVER, log_path=os.path.join(self.dir, "chromedriver-%s.log"
                                                              % name))
        driver = webdriver.Chrome(service=service, options=options)
        self.drivers.append(driver)
        driver.set_page_load_timeout(WAIT)
        driver.set_script_timeout(WAIT)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": size[0], "height": size[1], "deviceScaleFactor": 1, "mobile": mobile})
        return driver

    def close_browser(self, driver):
        self.drivers.remove(driver)
        driver.quit()

    def close(self):
        errors = []
        for driver in list(self.drivers):
            try:
                driver.quit()
            except Exception as e:  # the others must still be ended
                errors.append("chromium: %s" % e)
        for p in reversed(self.processes):
            try:
                p.stop()
            except Exception as e:
                errors.append("%s: %s" % (p.name, e))
        if OUTPUT:
            for name in os.listdir(self.dir):
                if name.endswith(".log"):
                    shutil.copy(os.path.join(self.dir, name), OUTPUT)
        shutil.rmtree(self.dir, ignore_errors=True)
        return errors


RIG = None


def setUpModule():
    global RIG
    for path, what in ((TERVOLTD, "TERVOLTD"), (TERVOLT_BOARD, "TERVOLT_BOARD"),
                       (CHROMIUM, "chromium"), (CHROMEDRIVER, "chromedriver")):
        if not path or not os.access(path, os.X_OK):
            raise RuntimeError("%s is not an executable (%r): build the programs, or install "
                               "chromium and chromium-driver (scripts/setup-deps)" % (what, path))
    if OUTPUT:
        os.makedirs(OUTPUT, exist_ok=True)
        for old in os.listdir(OUTPUT):
            if old.endswith((".png", ".log")):
                os.remove(os.path.join(OUTPUT, old))
    RIG = Rig()
    try:
        RIG.start_board()
        RIG.start_broker()
        RIG.write_config()
        RIG.start_service()
        RIG.phone = RIG.browser("phone", PHONE, mobile=True)
    except BaseException:
        tearDownModule()
        raise


def tearDownModule():
    global RIG
    if RIG is None:
        return
    errors = RIG.close()
    RIG = None
    if errors:
        raise RuntimeError("; ".join(errors))


# --- the page, read through the browser ---

TILES_JS = """
return Array.from(document.querySelectorAll('#tiles .tile')).map(function (t) {
  var r = t.getBoundingClientRect(), c = t.querySelector('.c'), w = t.querySelector('.s');
  return {n: Number(t.dataset.relay), cls: t.className, pressed: t.getAttribute('aria-pressed'),
          busy: t.getAttribute('aria-busy'), label: t.getAttribute('aria-label'),
          caption: c ? c.textContent : '', word: w ? w.innerText : '', title: t.title,
          disabled: t.disabled, inert: t.getAttribute('aria-disabled'),
          bg: getComputedStyle(t).backgroundColor,
          left: r.left, top: r.top, right: r.right, bottom: r.bottom,
          width: r.width, height: r.height};
});
"""


def colour(css):
    """green, red or yellow from a computed rgb() colour; anything else as it is."""
    parts = css[css.index("(") + 1:css.index(")")].split(",")
    r, g, b = (int(float(p)) for p in parts[:3])
    if r > 180 and g > 160 and b < 110:
        return "yellow"
    if g > r + 50 and g > b + 50:
        return "green"
    if r > g + 80 and r > b + 80:
        return "red"
    return css


def tiles(driver):
    return driver.execute_script(TILES_JS)


def tile(driver, n):
    return driver.find_element(By.CSS_SELECTOR, '#tiles .tile[data-relay="%d"]' % n)


def shows(t):
    """What a tile shows: on, off or unknown, by its colour, its word (for those who do not
    tell red from green) and its state for screen readers; "pending" while its request is
    out."""
    if t["busy"] == "true" or "pending" in t["cls"].split():
        return "pending"
    c = colour(t["bg"])
    if c == "yellow" and t["word"] == "?":
        return "unknown"
    if c == "green" and t["pressed"] == "true" and t["word"] == "ON":
        return "on"
    if c == "red" and t["pressed"] == "false" and t["word"] == "OFF":
        return "off"
    return "inconsistent: %s, %r, aria-pressed %s" % (c, t["word"], t["pressed"])


def expected(bitmap):
    return ["on" if bitmap >> i & 1 else "off" for i in range(32)]


def wait_page(driver, what, condition, timeout=WAIT):
    try:
        return WebDriverWait(driver, timeout, poll_frequency=0.05).until(
            lambda d: condition(d))
    except TimeoutException:
        shot(driver, "timeout-" + "-".join(what.split()))
        raise AssertionError("no %s within %s s; tiles: %s; status: %r" % (
            what, timeout, [shows(t) for t in tiles(driver)],
            driver.find_element(By.ID, "status").text)) from None


def wait_tiles(driver, states, what, timeout=WAIT):
    wait_page(driver, what, lambda d: [shows(t) for t in tiles(d)] == states, timeout)


def shot(driver, name):
    if OUTPUT:
        driver.save_screenshot(os.path.join(OUTPUT, name + ".png"))


def load(driver, board=None, base=None):
    # From a blank page: a change of the fragment alone would not load the page again.
    driver.get("about:blank")
    driver.get((base or RIG.base) + ("#board-%d" % board if board else ""))
    wait_page(driver, "snapshot", lambda d: d.execute_script(
        "return document.querySelectorAll('#tiles .tile:not([disabled])').length") == 32
        and d.find_element(By.ID, "connection").get_attribute("hidden") is not None)


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


def choose(driver, address):
    driver.find_element(By.CSS_SELECTOR, '#boards button[data-address="%d"]' % address).click()
    wait_page(driver, "board %d chosen" % address, lambda d: d.find_element(
        By.CSS_SELECTOR, '#boards button[data-address="%d"]' % address)
        .get_attribute("aria-pressed") == "true")


class PageTest(unittest.TestCase):
    def setUp(self):
        self.phone = RIG.phone

    def test_tiles_show_each_boards_states_and_captions_on_a_phone(self):
        RIG.set_board(1, bits(2, 5, 17, 32))
        RIG.set_board(2, bits(1))
        load(self.phone)
        wait_tiles(self.phone, expected(bits(2, 5, 17, 32)), "board 1's states")
        self.assertIn("tervoltd", self.phone.find_element(By.TAG_NAME, "h1").text)
        self.assertIn(BUS, self.phone.find_element(By.TAG_NAME, "h1").text)
        self.assertIn(BUS, self.phone.title)

        ts = tiles(self.phone)
        for t in ts:
            caption = CAPTIONS[1].get(t["n"], "")
            self.assertEqual(t["caption"], caption)
            state = "on" if t["n"] in (2, 5, 17, 32) else "off"
            self.assertEqual(t["label"], "Relay %d%s, %s"
                             % (t["n"], ", " + caption if caption else "", state))
        # Four columns of eight, all inside the screen, each big enough for a finger.
        width, height, scroll_width = self.phone.execute_script(
            "return [innerWidth, innerHeight, document.documentElement.scrollWidth]")
        self.assertEqual((width, height), PHONE)
        self.assertLessEqual(scroll_width, width, "the page scrolls sideways")
        self.assertEqual(len({round(t["left"]) for t in ts}), 4)
        self.assertEqual(len({round(t["top"]) for t in ts}), 8)
        for t in ts:
            self.assertGreaterEqual(t["left"], 0)
            self.assertLessEqual(t["right"], width)
            self.assertLessEqual(t["bottom"], height, "relay %d below the screen" % t["n"])
            self.assertGreaterEqual(t["height"], 44)
            self.assertGreaterEqual(t["width"], 44)
        # A long caption makes its row taller, never its tile wider.
        self.assertEqual(len({round(t["width"]) for t in ts}), 1)
        self.assertEqual(tiles(self.phone)[31]["title"], CAPTIONS[1][32])
        shot(self.phone, "phone-board-1")

        # The other board, from the chooser; its address stays in the page's address.
        choose(self.phone, 2)
        wait_tiles(self.phone, expected(bits(1)), "board 2's states")
        self.assertEqual(tiles(self.phone)[1]["caption"], CAPTIONS[2][2])
        self.assertTrue(self.phone.current_url.endswith("#board-2"))
        shot(self.phone, "phone-board-2")
        load(self.phone, board=2)
        wait_tiles(self.phone, expected(bits(1)), "board 2 after a reload")

    def test_every_caption_reads_whole_on_a_phone(self):
        RIG.set_board(1, bits(13, 31))
        load(self.phone)
        wait_tiles(self.phone, expected(bits(13, 31)), "board 1's states")
        seen = self.phone.execute_script("""
            return Array.from(document.querySelectorAll('#tiles .tile')).map(function (t) {
              var c = t.querySelector('.c'), r = c.getBoundingClientRect(),
                  box = t.getBoundingClientRect(), s = getComputedStyle(c);
              return {n: Number(t.dataset.relay), text: c.innerText,
                      scroll: [c.scrollWidth, c.clientWidth, c.scrollHeight, c.clientHeight],
                      inside: r.left >= box.left - 0.5 && r.right <= box.right + 0.5 &&
                              r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5,
                      hidden: s.visibility !== 'visible' || s.textOverflow === 'ellipsis',
                      right: box.right};
            });""")
        width = self.phone.execute_script("return innerWidth")
        for t in seen:
            caption = CAPTIONS[1].get(t["n"], "")
            with self.subTest(relay=t["n"], caption=caption):
                # What is drawn is the whole caption: no box cuts it, no ellipsis stands in.
                self.assertEqual(t["text"], caption)
                sw, cw, sh, ch = t["scroll"]
                self.assertLessEqual(sw, cw, "wider than its box")
                self.assertLessEqual(sh, ch, "taller than its box")
                if caption:
                    self.assertTrue(t["inside"], "outside its tile")
                self.assertFalse(t["hidden"])
                self.assertLessEqual(t["right"], width, "off the screen")
        texts = [t["text"] for t in seen if t["text"]]
        self.assertEqual(len(texts), len(set(texts)), "two tiles' captions look alike")
        shot(self.phone, "phone-long-captions")

    def test_a_tap_is_pending_until_the_board_confirmed_it(self):
        RIG.set_board(1, 0)
        load(self.phone)
        wait_tiles(self.phone, expected(0), "all off")
        # Records each look of the tile: its class, aria, word, and how well its number stands
        # out (WCAG contrast of the number's colour on the tile, and the tile's opacity).
        self.phone.execute_script("""
            var t = document.querySelector('#tiles .tile[data-relay="7"]');
            function luminance(css) {
              var v = css.match(/[\\d.]+/g).slice(0, 3).map(function (x) {
                x = Number(x) / 255;
                return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
              });
              return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
            }
            window.seen = [];
            new MutationObserver(function () {
              var a = luminance(getComputedStyle(t.querySelector('.n')).color),
                  b = luminance(getComputedStyle(t).backgroundColor);
              window.seen.push([t.className, t.getAttribute('aria-busy'),
                                t.getAttribute('aria-pressed'), t.querySelector('.s').innerText,
                                (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05),
                                Number(getComputedStyle(t).opacity)]);
            }).observe(t, {attributes: true, subtree: true, characterData: true,
                           childList: true});""")
        tile(self.phone, 7).click()
        wait_tiles(self.phone, expected(bits(7)), "relay 7 on")
        seen = self.phone.execute_script("return window.seen")
        # While pending the tile says where it is going, and its number stays legible.
        pending = [look for look in seen if "pending" in look[0].split()]
        self.assertTrue(pending, seen)
        for c, busy, pressed, word, contrast, opacity in pending:
            self.assertEqual((busy, word), ("true", "\u2192 ON"), seen)
            self.assertGreaterEqual(contrast, 4.5, seen)
            self.assertEqual(opacity, 1, seen)
        self.assertEqual(RIG.relays(1)[6], 1)
        self.assertEqual(RIG.retained("1/relay/7/state"), "ON")
        self.assertEqual(self.phone.find_element(By.ID, "status").text, "")

        tile(self.phone, 7).click()
        wait_tiles(self.phone, expected(0), "relay 7 off again")
        self.assertEqual(RIG.relays(1)[6], 0)
        self.assertEqual(RIG.retained("1/relay/7/state"), "OFF")

    def test_a_refused_switch_goes_back_and_says_why(self):
        # Relays 9 and 10 of board 1 are interlocked: with 9 on, 10 is refused.
        RIG.set_board(1, bits(9))
        load(self.phone)
        wait_tiles(self.phone, expected(bits(9)), "relay 9 on")
        tile(self.phone, 10).click()
        wait_page(self.phone, "the refusal", lambda d: "release it first" in d.find_element(
            By.ID, "status").text)
        wait_tiles(self.phone, expected(bits(9)), "relay 10 back to off")
        status = self.phone.find_element(By.ID, "status").text
        self.assertIn("relay 9 of board 1 is on", status)
        self.assertIn("Relay 10", status)
        ten = tiles(self.phone)[9]
        self.assertIn("failed", ten["cls"].split())
        self.assertIn("relay 9 of board 1 is on", ten["title"])
        self.assertEqual(RIG.relays(1)[9], 0)
        shot(self.phone, "phone-refused")

        # The next switch that works clears the mark.
        tile(self.phone, 9).click()
        wait_tiles(self.phone, expected(0), "relay 9 off")
        tile(self.phone, 10).click()
        wait_tiles(self.phone, expected(bits(10)), "relay 10 on")
        self.assertNotIn("failed", tiles(self.phone)[9]["cls"].split())
        self.assertEqual(self.phone.find_element(By.ID, "status").text, "")

    def test_a_change_made_elsewhere_shows_without_a_reload(self):
        RIG.set_board(1, 0)
        load(self.phone)
        desktop = RIG.browser("desktop", DESKTOP, mobile=False)
        try:
            load(desktop)
            for d in (self.phone, desktop):
                wait_tiles(d, expected(0), "all off")
                d.execute_script("window.kept = 'this page'")
            # Eight columns of four on a desktop.
            ts = tiles(desktop)
            self.assertEqual(len({round(t["left"]) for t in ts}), 8)
            self.assertEqual(len({round(t["top"]) for t in ts}), 4)

            RIG.publish("1/relay/12/set", "ON")
            RIG.publish("1/relay/3/set", "ON")
            for d in (self.phone, desktop):
                wait_tiles(d, expected(bits(3, 12)), "relays 3 and 12 on through MQTT")
                self.assertEqual(d.execute_script("return window.kept"), "this page")
            shot(desktop, "desktop-board-1")
            RIG.publish("1/relay/12/set", "OFF")
            for d in (self.phone, desktop):
                wait_tiles(d, expected(bits(3)), "relay 12 off through MQTT")
        finally:
            RIG.close_browser(desktop)

    def test_a_silent_board_turns_its_tiles_yellow(self):
        RIG.set_board(1, bits(3, 4))
        load(self.phone)
        wait_tiles(self.phone, expected(bits(3, 4)), "relays 3 and 4 on")
        RIG.board.signal(signal.SIGSTOP)
        try:
            wait_tiles(self.phone, ["unknown"] * 32, "yellow tiles")
            self.assertTrue(visible(self.phone, "silent"))
            self.assertIn("Board 1 does not answer",
                          self.phone.find_element(By.ID, "silent").text)
            labels = [t["label"] for t in tiles(self.phone)]
            self.assertEqual(labels[2], "Relay 3, 电机, on (board silent)")
            self.assertEqual(labels[4], "Relay 5, off (board silent)")
            self.assertIn("silent", self.phone.find_element(
                By.CSS_SELECTOR, '#boards button[data-address="1"]').get_attribute("class"))
            shot(self.phone, "phone-board-silent")
        finally:
            RIG.board.signal(signal.SIGCONT)
        wait_tiles(self.phone, expected(bits(3, 4)), "the states back")
        self.assertFalse(visible(self.phone, "silent"))

    def test_all_on_and_all_off_ask_first(self):
        RIG.set_board(1, bits(9))
        RIG.set_board(2, 0)
        load(self.phone, board=2)
        wait_tiles(self.phone, expected(0), "board 2 all off")
        # Counts the page's requests: a cancelled question must send none.
        self.phone.execute_script("""
            window.sent = 0;
            var fetch0 = window.fetch;
            window.fetch = function () { window.sent++; return fetch0.apply(this, arguments); };""")
        ask = self.phone.find_element(By.ID, "ask")
        for cancel in ("button", "escape"):
            self.phone.find_element(By.ID, "all-on").click()
            wait_page(self.phone, "the question", lambda d: ask.is_displayed())
            self.assertIn("all 32 relays of board 2 on", ask.text)
            if cancel == "button":
                shot(self.phone, "phone-all-on-question")
                self.phone.find_element(By.ID, "ask-cancel").click()
            else:
                ActionChains(self.phone).send_keys(Keys.ESCAPE).perform()
            wait_page(self.phone, "the question gone", lambda d: not ask.is_displayed())
            self.assertEqual(self.phone.execute_script("return window.sent"), 0)
            self.assertEqual([shows(t) for t in tiles(self.phone)], expected(0))
            self.assertEqual(RIG.relays(2), [0] * 32)

        for button, bitmap in (("all-on", 0xFFFFFFFF), ("all-off", 0)):
            self.phone.find_element(By.ID, button).click()
            wait_page(self.phone, "the question", lambda d: ask.is_displayed())
            self.phone.find_element(By.ID, "ask-go").click()
            wait_tiles(self.phone, expected(bitmap), button)
            self.assertEqual(RIG.relays(2), [(bitmap >> i) & 1 for i in range(32)])
        self.assertEqual(self.phone.execute_script("return window.sent"), 2)

        # All on would break board 1's interlock: refused, nothing changes, the reason shown.
        choose(self.phone, 1)
        wait_tiles(self.phone, expected(bits(9)), "board 1")
        self.phone.find_element(By.ID, "all-on").click()
        wait_page(self.phone, "the question", lambda d: ask.is_displayed())
        self.phone.find_element(By.ID, "ask-go").click()
        wait_page(self.phone, "the refusal", lambda d: "interlock" in d.find_element(
            By.ID, "status").text)
        self.assertIn("All on of board 1 failed", self.phone.find_element(By.ID, "status").text)
        wait_tiles(self.phone, expected(bits(9)), "board 1 as it was")
        self.assertEqual(RIG.relays(1), [(bits(9) >> i) & 1 for i in range(32)])

    def test_the_keyboard_switches_the_focused_tile(self):
        RIG.set_board(1, 0)
        load(self.phone)
        wait_tiles(self.phone, expected(0), "all off")
        for _ in range(40):
            ActionChains(self.phone).send_keys(Keys.TAB).perform()
            if self.phone.execute_script("return document.activeElement.dataset.relay") == "3":
                break
        else:
            self.fail("Tab never reached relay 3")
        self.assertTrue(self.phone.execute_script("""
            var e = document.activeElement, s = getComputedStyle(e);
            return e.matches(':focus-visible') && s.outlineStyle !== 'none' &&
                   parseFloat(s.outlineWidth) >= 2;"""), "no visible focus")
        ActionChains(self.phone).send_keys(Keys.ENTER).perform()
        wait_tiles(self.phone, expected(bits(3)), "relay 3 on by Enter")
        shot(self.phone, "phone-keyboard-focus")
        self.assertEqual(RIG.relays(1)[2], 1)
        ActionChains(self.phone).send_keys(Keys.SPACE).perform()
        wait_tiles(self.phone, expected(0), "relay 3 off by Space")
        self.assertEqual(RIG.relays(1)[2], 0)

    def test_a_lost_line_turns_everything_yellow_with_a_banner(self):
        RIG.set_board(1, bits(1))
        load(self.phone)
        wait_tiles(self.phone, expected(bits(1)), "relay 1 on")
        self.assertFalse(visible(self.phone, "line"))
        # The board program ends: its pseudo-terminal, the service's line, is gone.
        RIG.stop_board()
        try:
            wait_tiles(self.phone, ["unknown"] * 32, "yellow tiles")
            wait_page(self.phone, "the line's banner", lambda d: visible(d, "line"))
            self.assertEqual(tiles(self.phone)[0]["label"], "Relay 1, 1号水泵, on (line down)")
            shot(self.phone, "phone-line-down")
        finally:
            RIG.start_board()
        # A new board program starts with every relay released.
        wait_tiles(self.phone, expected(0), "the line back", timeout=20)
        self.assertFalse(visible(self.phone, "line"))
        wait_until("both boards answering", RIG.all_online)

    def test_the_page_works_behind_nginx_with_the_readmes_location(self):
        RIG.set_board(1, bits(2))
        proxy = Nginx(RIG, RIG.http_port)
        try:
            self.phone.get("about:blank")
            self.phone.get("http://127.0.0.1:%d/rig/" % proxy.port)
            wait_tiles(self.phone, expected(bits(2)), "board 1 through nginx")
            tile(self.phone, 8).click()
            wait_tiles(self.phone, expected(bits(2, 8)), "relay 8 on through nginx")
            self.assertEqual(self.phone.find_element(By.ID, "status").text, "")
            self.assertEqual(RIG.relays(1)[7], 1)
            RIG.publish("1/relay/2/set", "OFF")
            wait_tiles(self.phone, expected(bits(8)), "an event through nginx")
            # The tap went below /rig/, not to the root that nginx does not serve.
            asked = self.phone.execute_script(
                "return performance.getEntriesByType('resource').map(function (e) {"
                "  return new URL(e.name).pathname; })")
            self.assertIn("/rig/api/boards/1/relays/8/value", asked)
        finally:
            self.phone.get("about:blank")
            proxy.close()

    def test_a_password_in_the_address_still_switches(self):
        user, password = "anna", "rig pass 1"
        hashed = subprocess.run(["openssl", "passwd", "-6", "-stdin"], input=password.encode(),
                                capture_output=True, check=True, timeout=WAIT).stdout.decode()
        path = RIG.write("web.passwd", ("%s:%s" % (user, hashed)).encode())
        os.chmod(path, 0o600)
        side = SideService(RIG, "password_file = %s\n" % path, user=(user, password))
        try:
            url = "http://%s:%s@127.0.0.1:%d/" % (user, urllib.parse.quote(password),
                                                   side.port)
            load(self.phone, base=url)
            wait_tiles(self.phone, expected(0), "the side board all off")
            tile(self.phone, 5).click()
            wait_tiles(self.phone, expected(bits(5)), "relay 5 on")
            self.assertEqual(self.phone.find_element(By.ID, "status").text, "")
            self.assertEqual(side.relays()[4], 1)
        finally:
            self.phone.get("about:blank")
            side.close()

    def test_a_read_only_face_says_so_before_a_tap(self):
        side = SideService(RIG, "read_only = true\n")
        try:
            load(self.phone, base=side.base)
            wait_tiles(self.phone, expected(0), "the side board all off")
            banner = self.phone.find_element(By.ID, "read-only")
            self.assertTrue(banner.is_displayed())
            self.assertIn("Read-only", banner.text)
            self.assertTrue(self.phone.find_element(By.ID, "all-on").get_attribute("disabled"))
            self.assertTrue(self.phone.find_element(By.ID, "all-off").get_attribute("disabled"))
            self.assertEqual({t["inert"] for t in tiles(self.phone)}, {"true"})
            shot(self.phone, "phone-read-only")
            # A tap sends nothing and changes nothing.
            self.phone.execute_script("""
                window.sent = 0;
                var fetch0 = window.fetch;
                window.fetch = function () {
                  window.sent++;
                  return fetch0.apply(this, arguments);
                };""")
            tile(self.phone, 4).click()
            self.assertEqual(self.phone.execute_script("return window.sent"), 0)
            self.assertEqual([shows(t) for t in tiles(self.phone)], expected(0))
            self.assertEqual(side.relays(), [0] * 32)
        finally:
            self.phone.get("about:blank")
            side.close()
        # The service that switches shows no such banner.
        load(self.phone)
        self.assertFalse(visible(self.phone, "read-only"))
        self.assertEqual({t["inert"] for t in tiles(self.phone)}, {None})

    def test_a_tap_to_a_silent_board_may_still_switch_when_it_wakes(self):
        RIG.set_board(1, 0)
        load(self.phone)
        wait_tiles(self.phone, expected(0), "all off")
        RIG.board.signal(signal.SIGSTOP)
        woke = False
        try:
            wait_page(self.phone, "the silent board's banner", lambda d: visible(d, "silent"))
            # A tile of the last row, with the banner above pushing the tiles down.
            self.phone.execute_script("window.scrollTo(0, 0)")
            tile(self.phone, 30).click()
            status = wait_page(self.phone, "the answer", lambda d: d.find_element(
                By.ID, "status").text)
            self.assertIn("Relay 30 of board 1 not confirmed: the relay may have switched",
                          status)
            t = tiles(self.phone)[29]
            self.assertIn("failed", t["cls"].split())
            self.assertIn("may have switched", t["title"])
            # The line is on the screen with the tile it tells of, and covers no part of it.
            line, cell, height = self.phone.execute_script("""
                return [document.getElementById('status').getBoundingClientRect().toJSON(),
                        document.querySelector('#tiles .tile[data-relay="30"]')
                          .getBoundingClientRect().toJSON(), innerHeight];""")
            self.assertTrue(visible(self.phone, "silent"))
            for box in (line, cell):
                self.assertGreaterEqual(box["top"], 0, box)
                self.assertLessEqual(box["bottom"], height, box)
            self.assertTrue(line["top"] >= cell["bottom"] or line["bottom"] <= cell["top"],
                            (line, cell))
            shot(self.phone, "phone-not-confirmed")
            # The board wakes and carries out what it was sent while it slept.
            RIG.board.signal(signal.SIGCONT)
            woke = True
            wait_tiles(self.phone, expected(bits(30)), "relay 30 on once the board woke")
            wait_page(self.phone, "the mark cleared", lambda d: "failed" not in tiles(d)[29][
                "cls"].split() and d.find_element(By.ID, "status").text == "")
            self.assertEqual(RIG.relays(1)[29], 1)
        finally:
            if not woke:
                RIG.board.signal(signal.SIGCONT)
        wait_until("both boards answering", RIG.all_online)

    def test_a_device_without_network_is_told_apart_from_the_service(self):
        RIG.set_board(1, 0)
        load(self.phone)
        wait_tiles(self.phone, expected(0), "all off")
        self.phone.execute_cdp_cmd("Network.enable", {})
        self.phone.execute_cdp_cmd("Network.emulateNetworkConditions", {
            "offline": True, "latency": 0, "downloadThroughput": -1, "uploadThroughput": -1})
        try:
            tile(self.phone, 6).click()
            status = wait_page(self.phone, "the answer", lambda d: d.find_element(
                By.ID, "status").text)
            self.assertEqual(status, "Relay 6 of board 1 not switched: this device has no "
                             "network connection")
        finally:
            self.phone.execute_cdp_cmd("Network.emulateNetworkConditions", {
                "offline": False, "latency": 0, "downloadThroughput": -1,
                "uploadThroughput": -1})
            self.phone.execute_cdp_cmd("Network.disable", {})
        self.assertEqual(RIG.relays(1)[5], 0)

    def test_a_lost_connection_is_shown_and_retried(self):
        RIG.set_board(1, bits(5))
        load(self.phone)
        wait_tiles(self.phone, expected(bits(5)), "relay 5 on")
        RIG.stop_service()
        try:
            wait_page(self.phone, "the connection's banner",
                      lambda d: visible(d, "connection"))
            self.assertEqual(self.phone.find_element(By.ID, "connection").text,
                             "Connection lost, retrying…")
            # A tap now is told as the service's absence, not as this device's.
            tile(self.phone, 5).click()
            status = wait_page(self.phone, "the answer", lambda d: d.find_element(
                By.ID, "status").text)
            self.assertIn("Relay 5 of board 1 not switched: the service cannot be reached",
                          status)
            shot(self.phone, "phone-connection-lost")
        finally:
            RIG.start_service()
        RIG.set_board(1, bits(6))
        # The page connects again by itself and shows what changed meanwhile.
        wait_page(self.phone, "the connection back",
                  lambda d: not visible(d, "connection"), timeout=40)
        wait_tiles(self.phone, expected(bits(6)), "relay 6 on after the reconnection")


if __name__ == "__main__":
    unittest.main(verbosity=2)
