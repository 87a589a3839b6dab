// tervolt-ctl-bench: bus throughput at the real pace of the line through the bus scheduler, as
// tervoltctl drives it, with the default quiet gap after every reply and with none (--gap 0);
// and the one-shot cost of `tervoltctl status` beside the same exchange as a
// pyserial script.
// Prints the figures; exit status 0 when every goal is met.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "link/BusRunner.h"
#include "link/BusTransaction.h"
#include "serial/LinePort.h"
#include "tests/ctl/Program.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 21;

    // The board's COM link goes to a folder of our own.
    std::string dir =
        (std::filesystem::temp_directory_path() / "tervolt-ctl-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);

    // A board at the real pace of the line, and one whose bytes pass at once, so the one-shot
    // figures show the programs' own cost.
    Program board(TERVOLT_BOARD, {"--com", "9", "--line-rate", "--turnaround", "0"});
    Program quick(TERVOLT_BOARD, {"--com", "10"});
    auto announced = [](const std::string& o) { return o.find('\n') != std::string::npos; };
    if (!board.ReadUntil(announced, 10s) || !quick.ReadUntil(announced, 10s)) {
        std::fprintf(stderr, "tervolt-ctl-bench: the boards did not start: %s%s\n",
                     board.err.c_str(), quick.err.c_str());
        return 1;
    }
    const std::string device = board.out.substr(5, board.out.find('\n') - 5);
    const std::string quickDevice = quick.out.substr(6, quick.out.find('\n') - 6);

    // Throughput: status polls back to back through the scheduler, each confirmed by its reply,
    // as tervoltctl sends them: with the default quiet gap, and with none (--gap 0).
    int failed = 0, bareFailed = 0;
    auto throughput = [&](std::chrono::nanoseconds gap, int& failures) {
        LinePort port;
        PortOpenFailure failure;
        if (!port.Open(device, failure)) {
            std::fputs(OpenFailureText(failure).c_str(), stderr);
            return -1.0;
        }
        const BusTiming timing{200ms, 2};
        BusSchedulerSettings settings;
        settings.commandTiming = timing;
        settings.quietGap = gap;
        BusRunner runner(port, settings);
        const BusRequest poll = PollRequest(1);
        int ok = 0;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            const BusOutcome outcome = runner.Run(BusCommand::Raw(poll)).outcome;
            if (outcome == BusOutcome::Ok)
                ++ok;
            else
                ++failures;
        }
        return ok / std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double rate = throughput(kQuietGap, failed);
    const double bareRate = throughput(std::chrono::nanoseconds(0), bareFailed);
    if (rate < 0 || bareRate < 0) return 1;

    // One-shot: whole processes, interleaved, so both see the same machine.
    struct OneShot {
        std::vector<double> ctl, python;
        bool same = true;
    };
    auto oneShot = [&](const std::string& dev, OneShot& o) {
        for (int i = 0; i < runs; ++i) {
            auto start = Clock::now();
            Program c(TERVOLTCTL, {"-p", dev, "--format", "env", "status"});
            const int cs = c.Wait(10s);
            o.ctl.push_back(Ms(Clock::now() - start));
            start = Clock::now();
            Program p("/usr/bin/python3", {STATUS_PY, dev});
            const int ps = p.Wait(10s);
            o.python.push_back(Ms(Clock::now() - start));
            if (cs != 0 || ps != 0) {
                std::fprintf(stderr,
                             "tervolt-ctl-bench: run %d: tervoltctl %d (%s), python %d (%s)\n", i,
                             cs, c.err.c_str(), ps, p.err.c_str());
                return false;
            }
            o.same = o.same && c.out == p.out;
        }
        return true;
    };
    OneShot atOnce, paced;
    if (!oneShot(quickDevice, atOnce) || !oneShot(device, paced)) return 1;
    for (Program* b : {&board, &quick}) {
        b->Signal(SIGTERM);
        b->Wait(5s);
    }
    std::filesystem::remove_all(dir);

    const double line = 9600.0 / 10 / 16;  // transactions a second the line allows
    // ... and with the quiet gap of 3.5 byte times after every reply.
    const double lineWithGap = 9600.0 / 10 / (16 + 3.5);
    const double ctlMs = Median(atOnce.ctl), pyMs = Median(atOnce.python);
    std::printf("| figure | measured | goal |\n|---|---|---|\n");
    std::printf(
        "| confirmed status transactions as tervoltctl sends them, %.0f s, --line-rate "
        "--turnaround 0 | %.1f/s (%.0f%% of the %.1f/s the line allows with the quiet gap; %d "
        "failed) | at least 90%% of that |\n",
        seconds, rate, 100 * rate / lineWithGap, lineWithGap, failed);
    std::printf(
        "| the same with `--gap 0` | %.1f/s (%.0f%% of the line's %.0f/s; %d failed) | at least "
        "55/s |\n",
        bareRate, 100 * bareRate / line, line, bareFailed);
    std::printf("| `tervoltctl status`, whole process, median of %d | %.1f ms | |\n", runs, ctlMs);
    std::printf("| python3-serial script, same exchange, median of %d | %.1f ms | |\n", runs, pyMs);
    std::printf("| ratio | %.2f (1/%.1f) | at most 1/5 |\n", ctlMs / pyMs, pyMs / ctlMs);
    std::printf(
        "| the same two with --line-rate (16.7 ms of line time in each) | %.1f ms, %.1f ms "
        "(1/%.1f) | |\n",
        Median(paced.ctl), Median(paced.python), Median(paced.python) / Median(paced.ctl));
    if (!atOnce.same || !paced.same) std::printf("the two programs printed different states\n");
    return rate >= 0.9 * lineWithGap && bareRate >= 55 && ctlMs * 5 <= pyMs && atOnce.same &&
                   paced.same
               ? 0
               : 1;
}
