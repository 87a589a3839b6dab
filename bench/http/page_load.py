#!/usr/bin/python3
"""Time from navigation to tervoltd's page showing all 32 relays in a confirmed state.

Headless Chromium (Debian's chromium and chromium-driver, driven by python3-selenium) opens
the page N times, each a fresh navigation from about:blank with the cache disabled. An
observer put in before the page's own script notes performance.now() (ms since navigation
start) the first time all 32 relay tiles show a confirmed state: on or off, none still unknown
(yellow) and none busy. The page itself is not changed.

Usage: /usr/bin/python3 page_load.py URL [--runs N] [--timeout S] [--expect 0xBITMAP]
Prints one line per navigation and a summary; exit status 0 when every navigation was
measured (and showed the expected states), 1 when not, 2 on bad arguments.
"""
import argparse
import signal
import statistics
import sys
import time

from selenium import webdriver
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.chrome.service import Service

# A tile is a button in #tiles (the board chooser's buttons carry aria-pressed too). Its state
# is the class "on" or "off"; "unknown" while the board is silent, the line down or the state
# never read; aria-busy while a command of the page's own is out.
OBSERVER = r"""
(function () {
  if (location.protocol !== "http:" && location.protocol !== "https:") return;
  var marks = { shown: null, frame: null, created: null, open: null, snapshot: null };
  window.__tervoltBench = marks;
  // Where the time after the page's bytes goes: the page's script opening its event stream,
  // the stream open, the snapshot in. Listeners added here run before the page's own.
  var Native = window.EventSource;
  if (Native) {
    var Watched = function (url, init) {
      var source = new Native(url, init);
      if (marks.created === null) marks.created = performance.now();
      source.addEventListener("open", function () {
        if (marks.open === null) marks.open = performance.now();
      });
      source.addEventListener("snapshot", function () {
        if (marks.snapshot === null) marks.snapshot = performance.now();
      });
      return source;
    };
    Watched.prototype = Native.prototype;
    ["CONNECTING", "OPEN", "CLOSED"].forEach(function (k) { Watched[k] = Native[k]; });
    window.EventSource = Watched;
  }
  function confirmed() {
    var tiles = document.querySelectorAll("#tiles button[aria-pressed]");
    if (tiles.length !== 32) return false;
    for (var i = 0; i < tiles.length; i++) {
      var t = tiles[i];
      var pressed = t.getAttribute("aria-pressed");
      if (pressed !== "true" && pressed !== "false") return false;
      if (t.getAttribute("aria-busy") === "true") return false;
      if (t.classList.contains("unknown")) return false;
      if (!t.classList.contains(pressed === "true" ? "on" : "off")) return false;
    }
    return true;
  }
  var observer = new MutationObserver(function () {
    if (marks.shown !== null || !confirmed()) return;
    marks.shown = performance.now();
    observer.disconnect();
    requestAnimationFrame(function () { marks.frame = performance.now(); });
  });
  observer.observe(document, { childList: true, subtree: true, attributes: true,
                               attributeFilter: ["class", "aria-pressed", "aria-busy"] });
})();
"""

READ_MARKS = r"""
var m = window.__tervoltBench;
if (!m || m.shown === null || m.frame === null) return null;
var nav = performance.getEntriesByType("navigation")[0];
var on = Array.prototype.map.call(document.querySelectorAll("#tiles button[aria-pressed]"),
  function (t) { return t.classList.contains("on") ? 1 : 0; });
return { shown: m.shown, frame: m.frame, first: nav ? nav.responseStart : -1,
         answered: nav ? nav.responseEnd : -1,
         dom: nav ? nav.domContentLoadedEventEnd : -1, on: on,
         created: m.created === null ? -1 : m.created, open: m.open === null ? -1 : m.open,
         snapshot: m.snapshot === null ? -1 : m.snapshot };
"""

# What the browser shows when the states did not come, for the error.
SEEN = r"""
var tiles = document.querySelectorAll("#tiles button[aria-pressed]");
var count = function (test) { return Array.prototype.filter.call(tiles, test).length; };
return { title: document.title, tiles: tiles.length,
         unknown: count(function (t) { return t.classList.contains("unknown"); }),
         busy: count(function (t) { return t.getAttribute("aria-busy") === "true"; }) };
"""


def stop_on_term(signum, frame):
    # The caller's deadline ends this script with SIGTERM: the browser is still closed.
    raise SystemExit(1)


def bitmap_of(on):
    value = 0
    for n, state in enumerate(on):
        if state:
            value |= 1 << n
    return value


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=10.0,
                        help="seconds each navigation may take to show all 32 states")
    parser.add_argument("--expect", help="board 1's relays as the page must show them, 0x...")
    args = parser.parse_args()
    if args.runs < 1 or args.timeout <= 0:
        parser.error("--runs and --timeout must be positive")
    expect = None
    if args.expect is not None:
        try:
            expect = int(args.expect, 16)
        except ValueError:
            parser.error("--expect takes a bitmap as hex, such as 0x5555aaaa")

    signal.signal(signal.SIGTERM, stop_on_term)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1280,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(flag)
    try:
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    except WebDriverException as error:
        print(f"page_load.py: cannot start headless Chromium through /usr/bin/chromedriver: "
              f"{error.msg} (are Debian's chromium and chromium-driver installed?)",
              file=sys.stderr)
        return 1
    shown = []
    try:
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": OBSERVER})
        for run in range(1, args.runs + 1):
            driver.get("about:blank")
            driver.get(args.url)
            deadline = time.monotonic() + args.timeout
            marks = None
            while marks is None and time.monotonic() < deadline:
                marks = driver.execute_script(READ_MARKS)
                if marks is None:
                    time.sleep(0.02)
            if marks is None:
                seen = driver.execute_script(SEEN)
                print(f"navigation {run}: the 32 tiles did not all show a confirmed state "
                      f"within {args.timeout:g} s of {args.url} (the browser shows "
                      f"\"{seen['title']}\" with {seen['tiles']} tiles, {seen['unknown']} of them "
                      f"unknown and {seen['busy']} busy; is the service there and the boards "
                      f"answering?)", file=sys.stderr)
                return 1
            if expect is not None and bitmap_of(marks["on"]) != expect:
                print(f"navigation {run}: the tiles show 0x{bitmap_of(marks['on']):08x}, "
                      f"board 1 confirmed 0x{expect:08x}", file=sys.stderr)
                return 1
            print(f"navigation {run}: all 32 shown at {marks['shown']:.1f} ms, next frame "
                  f"{marks['frame']:.1f} ms, first byte at {marks['first']:.1f} ms, page "
                  f"answered at {marks['answered']:.1f} ms, "
                  f"DOMContentLoaded {marks['dom']:.1f} ms, stream asked at "
                  f"{marks['created']:.1f} ms, open at {marks['open']:.1f} ms, snapshot at "
                  f"{marks['snapshot']:.1f} ms", flush=True)
            shown.append(marks["shown"])
    except WebDriverException as error:
        print(f"page_load.py: the browser failed while measuring {args.url}: {error.msg}",
              file=sys.stderr)
        return 1
    finally:
        driver.quit()
    print(f"{len(shown)} navigations: all 32 shown p50 {statistics.median(shown):.1f} ms, "
          f"max {max(shown):.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
