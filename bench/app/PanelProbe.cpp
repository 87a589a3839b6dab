// panel-probe: starts a program and times it to its first painted top-level window; clicks and
// reads pixels of a window, all from outside the program, through Xlib and XTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Goes to stderr with exit status 2 when the arguments are wrong, and to stdout with 0 for --help.
// Status 1 is kept for failures at run time.
const char* const kUsage =
    "Usage: panel-probe launch --title TEXT [--timeout S] [--life S] -- COMMAND [ARGS...]\n"
    "         Runs COMMAND; once a top-level window whose title contains TEXT is mapped and\n"
    "         painted prints \"painted MS PID WINDOW\" (MS from just before exec). Then waits;\n"
    "         SIGTERM/SIGINT, the child's end or --life S (default 600) end it; it then closes\n"
    "         the window (WM_DELETE_WINDOW), and ends the child if it is still running.\n"
    "       panel-probe click WINDOW FX FY         left click at fractions FX, FY of the window\n"
    "       panel-probe pixels WINDOW FX FY [...]  prints RRGGBB per point\n"
    "       panel-probe shot WINDOW FILE.ppm       writes the window's pixels\n"
    "       panel-probe close TEXT                 closes windows whose title contains TEXT\n";

// Seconds on the monotonic clock, so setting the system time moves neither a deadline nor the
// measured start time.
double Now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Ends the program on failure, so callers need no null check. EndChild opens its display directly
// instead, because exiting there would leave the child running.
Display* OpenDisplay() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "panel-probe: cannot open display %s\n", XDisplayName(nullptr));
        std::exit(1);
    }
    return dpy;
}

// A window that went away between two requests must not end the probe.
int IgnoreXErrors(Display*, XErrorEvent*) { return 0; }

// Takes the UTF-8 title first and falls back to the older WM_NAME when that is absent or empty. A
// window with neither gives an empty string.
std::string TitleOf(Display* dpy, Window w) {
    const Atom netName = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length 1024 counts 32-bit units, so at most 4096 bytes of the title are read. A property
    // of another type comes back with a count of 0, which leads to the fallback.
    if (XGetWindowProperty(dpy, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data != nullptr) XFree(data);
    if (title.empty()) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name != nullptr) title = name;
        if (name != nullptr) XFree(name);
    }
    return title;
}

// A window's place in root coordinates, in pixels.
struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// False unless the window is viewable. The position is translated to the root because the
// attributes give it relative to the parent, which may be a window manager's frame. On false, r
// may be partly filled and must not be used.
bool RectOf(Display* dpy, Window w, Rect& r) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return false;
    Window child = None;
    if (!XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &r.x, &r.y, &child))
        return false;
    r.w = a.width;
    r.h = a.height;
    return r.w > 0 && r.h > 0;
}

// A point outside the saved image reads as 0. The mask keeps the low 24 bits, so padding above the
// colour cannot make equal pixels differ.
unsigned long RootPixel(XImage* img, int x, int y) {
    if (x < 0 || y < 0 || x >= img->width || y >= img->height) return 0;
    return XGetPixel(img, x, y) & 0xFFFFFFul;
}

// Painted: most of a grid of points differ from the screen before the start, and not all in
// one colour (a server-filled background would be uniform). Reads one pixel row per grid row,
// so each look costs a few small requests, not a whole screen.
bool LooksPainted(Display* dpy, const Rect& r, XImage* before) {
    constexpr int kGrid = 9;
    int changed = 0, total = 0;
    std::set<unsigned long> colours;
    for (int j = 0; j < kGrid; ++j) {
        // Samples the middle of each grid cell: a height of 180 gives offsets 10, 30, 50 and so on
        // to 170, clear of the borders.
        const int y = r.y + (r.h * (2 * j + 1)) / (2 * kGrid);
        XImage* row = XGetImage(dpy, DefaultRootWindow(dpy), r.x, y, r.w, 1, AllPlanes, ZPixmap);
        // A row that cannot be read counts as not painted yet, and the caller looks again later.
        if (row == nullptr) return false;
        for (int i = 0; i < kGrid; ++i) {
            const int dx = (r.w * (2 * i + 1)) / (2 * kGrid);
            const unsigned long p = XGetPixel(row, dx, 0) & 0xFFFFFFul;
            ++total;
            if (p != RootPixel(before, r.x + dx, y)) ++changed;
            colours.insert(p);
        }
        XDestroyImage(row);
    }
    // Of the 81 points at least 41 must have changed, and they must show two colours or more.
    return changed * 2 > total && colours.size() >= 2;
}

// Looks every 10 ms. True means the child has been collected here, so its pid must not be waited
// for or signalled again.
bool Reaped(pid_t pid, double seconds) {
    const double deadline = Now() + seconds;
    while (Now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
        usleep(10000);
    }
    return false;
}

// This is a request that the program may answer in its own time or ignore. XSync sends it out and
// waits for the server, so an error about a vanished window arrives before the caller goes on.
void SendDelete(Display* dpy, Window window) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &ev);
    XSync(dpy, False);
}

// Asks the window to close as its close box would, so the program tidies up (a serial tool
// removes its lock file in /run/lock); then SIGTERM, then SIGKILL.
void EndChild(pid_t pid, Window window) {
    // kill treats 0 and negative pids as process groups, so these must never get that far.
    if (pid <= 0) return;
    if (window != None) {
        if (Display* dpy = XOpenDisplay(nullptr)) {
            XSetErrorHandler(IgnoreXErrors);
            SendDelete(dpy, window);
            XCloseDisplay(dpy);
            // Up to 3 s for the close request, then up to 5 s for SIGTERM. SIGKILL cannot be
            // caught, so the last wait has no limit.
            if (Reaped(pid, 3.0)) return;
        }
    }
    kill(pid, SIGTERM);
    if (Reaped(pid, 5.0)) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Saves the screen, starts the command, looks for its painted window, prints the result, then
// stays until the child ends, a signal comes or the life is over. Returns 0 after a painted
// window, 1 on failure and 2 on bad arguments.
int Launch(int argc, char** argv) {
    std::string title;
    double timeout = 30, life = 600;
    int i = 0;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (i + 1 >= argc) break;
        // clang-format off
        if (a == "--title") title = argv[++i];
        else if (a == "--timeout") timeout = std::atof(argv[++i]);
        else if (a == "--life") life = std::atof(argv[++i]);
        else break;
        // clang-format on
    }
    // An empty title is refused because it would match every window. With "--title T -- prog" the
    // loop stops at index 2 and the command starts at index 3.
    if (i >= argc || std::string(argv[i]) != "--" || i + 1 >= argc || title.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Shares the tail of main's argv, which ends in the null pointer that execvp needs.
    char** command = argv + i + 1;

    // Signals are taken synchronously, so the child is always ended and reaped.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGCHLD);
    // Blocked before the fork, so an early SIGCHLD stays pending instead of being lost. A SIGTERM
    // sent during the search for the window is likewise acted on only at the sigtimedwait below.
    sigprocmask(SIG_BLOCK, &signals, nullptr);

    Display* dpy = OpenDisplay();
    XSetErrorHandler(IgnoreXErrors);
    fcntl(ConnectionNumber(dpy), F_SETFD, FD_CLOEXEC);
    const Window root = DefaultRootWindow(dpy);
    // Selected before the child starts, so no map is missed. It reports direct children of the
    // root.
    XSelectInput(dpy, root, SubstructureNotifyMask);
    XWindowAttributes rootAttr{};
    XGetWindowAttributes(dpy, root, &rootAttr);
    // The picture LooksPainted compares with; it has to be taken before the child can draw
    // anything.
    XImage* before =
        XGetImage(dpy, root, 0, 0, rootAttr.width, rootAttr.height, AllPlanes, ZPixmap);
    if (before == nullptr) {
        std::fputs("panel-probe: cannot read the screen\n", stderr);
        return 1;
    }
    XSync(dpy, False);

    int execPipe[2];
    // Close-on-exec makes this pipe report the exec: success closes the write end and the parent
    // reads end of file, failure sends the errno through it.
    if (pipe2(execPipe, O_CLOEXEC) != 0) {
        std::perror("panel-probe: pipe");
        return 1;
    }
    const double start = Now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("panel-probe: fork");
        return 1;
    }
    if (pid == 0) {
        // A blocked mask survives exec, so without this the command would start deaf to SIGTERM
        // and SIGINT.
        sigprocmask(SIG_UNBLOCK, &signals, nullptr);
        execvp(command[0], command);
        const int err = errno;
        (void)!write(execPipe[1], &err, sizeof err);
        // Not exit, which would flush the parent's copied stdio buffers a second time.
        _exit(127);
    }
    // The parent's own write end must go first, or the read below would never see end of file.
    close(execPipe[1]);
    int execError = 0;
    if (read(execPipe[0], &execError, sizeof execError) == sizeof execError) {
        std::fprintf(stderr, "panel-probe: cannot run %s: %s\n", command[0],
                     std::strerror(execError));
        waitpid(pid, nullptr, 0);
        return 1;
    }
    close(execPipe[0]);

    const double deadline = start + timeout;
    std::vector<Window> candidates;
    Window found = None;
    double paintedAt = 0;
    while (found == None) {
        const double now = Now();
        if (now >= deadline) {
            std::fprintf(stderr, "panel-probe: no painted window titled \"%s\" within %.0f s\n",
                         title.c_str(), timeout);
            EndChild(pid, None);
            return 1;
        }
        // A command that hands over to another process and exits counts as ended too.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            std::fprintf(stderr, "panel-probe: %s ended before its window was painted\n",
                         command[0]);
            return 1;
        }
        while (XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
            // Override-redirect windows such as menus and tooltips are passed over. The others
            // stay candidates, as title and pixels may come well after the map.
            if (ev.type == MapNotify && !ev.xmap.override_redirect)
                candidates.push_back(ev.xmap.window);
        }
        for (Window w : candidates) {
            Rect r;
            if (TitleOf(dpy, w).find(title) == std::string::npos || !RectOf(dpy, w, r)) continue;
            // Only the part on the screen can be read.
            const int x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
            // Sizes are worked out before r.x and r.y are overwritten. A window at x = -20, 400
            // wide, on a 1920 screen becomes x = 0, width 380.
            r.w = std::min(r.x + r.w, before->width) - x0;
            r.h = std::min(r.y + r.h, before->height) - y0;
            r.x = x0;
            r.y = y0;
            if (r.w <= 0 || r.h <= 0) continue;
            if (LooksPainted(dpy, r, before)) {
                paintedAt = Now();
                found = w;
                break;
            }
        }
        if (found != None) break;
        // Wake on the next X event, or look at the pixels again in 3 ms.
        pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
        // The timeout also covers events that the requests above have already read into Xlib's
        // queue, which poll cannot see.
        poll(&pfd, 1, candidates.empty() ? 20 : 3);
    }
    XDestroyImage(before);
    std::printf("painted %.1f %d 0x%lx\n", (paintedAt - start) * 1000.0, static_cast<int>(pid),
                static_cast<unsigned long>(found));
    // The probe lives on after this line, so a reader on a pipe would otherwise wait for it until
    // the end.
    std::fflush(stdout);
    XCloseDisplay(dpy);

    // The life counts from the painted window, not from the start of the command.
    const double end = Now() + life;
    for (;;) {
        const double left = end - Now();
        if (left <= 0) break;
        // Waits in slices of at most one second and then works out the rest anew; 0.25 s left
        // gives 0 s and 250000000 ns.
        timespec wait{static_cast<time_t>(left > 1 ? 1 : 0),
                      left > 1 ? 0 : static_cast<long>(left * 1e9)};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGCHLD) {
            // SIGCHLD also comes when a child merely stops, so only a collected pid ends the
            // probe.
            if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
            continue;
        }
        if (sig > 0) break;
    }
    EndChild(pid, found);
    return 0;
}

// Base 0 takes the 0x form that launch prints as well as decimal. Trailing characters and window 0
// are refused.
bool ParseWindow(const char* text, Window& w) {
    char* end = nullptr;
    w = std::strtoul(text, &end, 0);
    return end != text && *end == '\0' && w != None;
}

// The range test also turns away "nan", since it fails every comparison.
bool ParseFraction(const char* text, double& f) {
    char* end = nullptr;
    f = std::strtod(text, &end);
    return end != text && *end == '\0' && f >= 0 && f <= 1;
}

// Moves the real pointer and presses there, so the click goes to whatever window is on top at that
// point; the target must not be covered.
int Click(int argc, char** argv) {
    Window w = None;
    double fx = 0, fy = 0;
    if (argc != 3 || !ParseWindow(argv[0], w) || !ParseFraction(argv[1], fx) ||
        !ParseFraction(argv[2], fy)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Display* dpy = OpenDisplay();
    int ev = 0, er = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &ev, &er, &major, &minor)) {
        std::fputs("panel-probe: the X server lacks XTest\n", stderr);
        return 1;
    }
    Rect r;
    if (!RectOf(dpy, w, r)) {
        std::fputs("panel-probe: window not viewable\n", stderr);
        return 1;
    }
    // With a window at x = 100, 400 wide, FX 0.5 gives 300.
    const int x = r.x + static_cast<int>(fx * r.w), y = r.y + static_cast<int>(fy * r.h);
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XSync(dpy, False);
    usleep(50000);  // lets the toolkit see the pointer enter before the press
    XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
    XSync(dpy, False);
    usleep(50000);
    XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return 0;
}

// Null when the window is not viewable; otherwise the caller frees the image with XDestroyImage.
// XGetImage needs the whole window to lie on the screen, and parts under other windows have
// undefined contents.
XImage* WindowImage(Display* dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable) return nullptr;
    return XGetImage(dpy, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
}

int Pixels(int argc, char** argv) {
    Window w = None;
    // The window plus pairs of fractions always makes an odd count.
    if (argc < 3 || argc % 2 != 1 || !ParseWindow(argv[0], w)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Display* dpy = OpenDisplay();
    XImage* img = WindowImage(dpy, w);
    if (img == nullptr) {
        std::fputs("panel-probe: window not viewable\n", stderr);
        return 1;
    }
    int status = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        double fx = 0, fy = 0;
        // Points before the bad one are already printed; the status tells that the list is
        // incomplete.
        if (!ParseFraction(argv[i], fx) || !ParseFraction(argv[i + 1], fy)) {
            status = 2;
            break;
        }
        // Scaling by width - 1 keeps fraction 1 on the last pixel: in a width of 200, 1 gives 199
        // and 0.5 gives 99.
        const int x = static_cast<int>(fx * (img->width - 1));
        const int y = static_cast<int>(fy * (img->height - 1));
        std::printf("%06lx\n", XGetPixel(img, x, y) & 0xFFFFFFul);
    }
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return status;
}

int Shot(int argc, char** argv) {
    Window w = None;
    if (argc != 2 || !ParseWindow(argv[0], w)) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Display* dpy = OpenDisplay();
    XImage* img = WindowImage(dpy, w);
    if (img == nullptr) {
        std::fputs("panel-probe: window not viewable\n", stderr);
        return 1;
    }
    FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        XDestroyImage(img);
        return 1;
    }
    // A binary PPM: this text header, then three bytes per pixel, row by row from the top.
    std::fprintf(f, "P6\n%d %d\n255\n", img->width, img->height);
    for (int y = 0; y < img->height; ++y)
        for (int x = 0; x < img->width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            // Red is taken from the high byte: 0x1A2B3C is written as 1A, 2B, 3C. This expects a
            // visual with 8 bits per colour in that order.
            const unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16),
                                          static_cast<unsigned char>(p >> 8),
                                          static_cast<unsigned char>(p)};
            std::fwrite(rgb, 1, 3, f);
        }
    // fclose writes out what is still buffered, so a full disk may show only here.
    const bool ok = std::fclose(f) == 0;
    XDestroyImage(img);
    XCloseDisplay(dpy);
    return ok ? 0 : 1;
}

// Closes every viewable top-level window whose title contains the text, as its close box
// would (dismisses a message box); prints how many.
int Close(int argc, char** argv) {
    // Empty text would match, and so close, every window.
    if (argc != 1 || argv[0][0] == '\0') {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Display* dpy = OpenDisplay();
    XSetErrorHandler(IgnoreXErrors);
    Window rootReturn = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    int closed = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &rootReturn, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) {
            Rect r;
            if (RectOf(dpy, children[i], r) &&
                TitleOf(dpy, children[i]).find(argv[0]) != std::string::npos) {
                // Counts requests sent, not windows gone. No match prints 0 and still exits with
                // 0, so a script has to read the number.
                SendDelete(dpy, children[i]);
                ++closed;
            }
        }
        if (children != nullptr) XFree(children);
    }
    XCloseDisplay(dpy);
    std::printf("%d\n", closed);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    // Each command gets the arguments after its name, so its argv[0] is its first real argument.
    if (cmd == "launch") return Launch(argc - 2, argv + 2);
    if (cmd == "click") return Click(argc - 2, argv + 2);
    if (cmd == "pixels") return Pixels(argc - 2, argv + 2);
    if (cmd == "shot") return Shot(argc - 2, argv + 2);
    if (cmd == "close") return Close(argc - 2, argv + 2);
    std::fputs(kUsage, cmd == "--help" ? stdout : stderr);
    return cmd == "--help" ? 0 : 2;
}
