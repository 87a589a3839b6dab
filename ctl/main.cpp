// tervoltctl: the relay board from scripts, test rigs and a terminal.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>

#include "ctl/BrokerClient.h"
#include "ctl/Controller.h"
#include "ctl/Output.h"
#include "link/BusVocabulary.h"
#include "names/ChannelNames.h"
#include "serial/BridgeAnnounce.h"
#include "serial/LinePort.h"
#include "startup/BoundedFile.h"
#include "startup/PasswordFile.h"
#include "startup/StopSignals.h"

namespace {

// Set as the footer of the program's help and of each command's. The numbers must agree with the
// kExit constants that main and the Controller return.
const char* const kExitCodes =
    "Exit status:\n"
    "  0  done, and confirmed by the board's reply\n"
    "  1  the board reports another state than asked (is-on: the relay is released;\n"
    "     run: an expect failed)\n"
    "  2  usage error: bad command line or sequence file; nothing was sent\n"
    "  3  the board is silent, or its replies are garbled\n"
    "  4  the port cannot be opened, or went away; with --broker: the broker cannot be\n"
    "     reached or refuses the login, or the bridge for the bus is offline, does not\n"
    "     answer in time, or refused the request (too late: expired; queue full)\n"
    "  5  the port is held by another program (also once --wait has run out)\n"
    "  6  standard output cannot be written (full disk, closed pipe); what was asked was done\n"
    "  130  interrupted (Ctrl+C; watch and sniff end with 0)\n";

// Shown in the help of run only. The step words are parsed by ParseStep, so a new one has to be
// added in both places.
const char* const kSequenceSteps =
    "Steps, one a line (# starts a comment; durations in ms, s, min or h, up to a day):\n"
    "  on|off|toggle CHANNELS     set BITMAP      pulse CHANNELS 500ms [invert]\n"
    "  cycle CHANNELS 2s (off, wait, on)\n"
    "  wait 1.5s      expect CHANNELS on|off      repeat N ... end\n"
    "The whole file is checked before anything is sent; the run stops at the first failed\n"
    "step and names FILE:LINE.\n";

constexpr std::size_t kLongestSequenceFile = 1 << 20;

// The exit status once the output has been written, or has failed to be: a failed write turns
// an answer (0, 1) into 6, since a script would read what is missing. watch and sniff end when
// their reader goes away; for them that is no failure.
int WithOutputStatus(int rc, int error, bool readerMayGo) {
    // A closed pipe keeps the status of watch and sniff, while for the other commands it is a
    // write error like a full disk.
    if (error == 0 || (error == EPIPE && readerMayGo)) return rc;
    if (error == ECANCELED) {
        // A stop signal came while the reader was not reading: that ends watch and sniff as
        // Ctrl+C does, and anything else as interrupted.
        if (readerMayGo) return rc;
        std::cerr << "tervoltctl: interrupted while writing standard output\n";
        return kExitInterrupted;
    }
    std::cerr << "tervoltctl: cannot write standard output: " << std::strerror(error) << '\n';
    // Only 0 and 1 become 6. A status that already tells of a failure, such as 3 for a silent
    // board, is passed on, though the write error is still printed.
    return rc == kExitOk || rc == kExitMismatch ? kExitOutput : rc;
}

// Help goes through stdio: its write errors show when it is flushed.
int HelpWritten(int rc) {
    // Cleared so that a stale value is not reported. When the flush succeeds but ferror remembers
    // an earlier failed write, errno is still 0 and EIO stands in for the lost reason.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return rc;
    return WithOutputStatus(rc, errno ? errno : EIO, false);
}

// Returns the status so that main can report and leave in one statement. Its calls in main all
// come before the port or the broker is opened, which keeps the promise that a usage error sends
// nothing.
int UsageError(const std::string& text) {
    std::cerr << "tervoltctl: " << text << "\nRun tervoltctl --help for usage.\n";
    return kExitUsage;
}

// Reads a sequence file ("-": standard input), at most 1 MiB of it.
bool ReadSequenceFile(const std::string& path, std::string& content, std::string& error) {
    BoundedFile file = ReadBoundedFile(path, kLongestSequenceFile);
    if (!file.Ok()) {
        error = file.ErrorText();
        // The hint is added for an oversized file only; for the other problems the reader's own
        // text stands alone.
        if (file.problem == BoundedFile::Problem::TooLong) error += "; this is no sequence file";
        return false;
    }
    content = std::move(file.content);
    return true;
}

// When the holder is a tervoltd bridge that announced itself: each way to the same bus that
// it announced, its broker and its web face. Said, never done: the user chooses.
void BridgeHint(const PortOpenFailure& failure, const CLI::App* command) {
    // Says nothing when the holder is not a bridge that announced itself; the caller has already
    // printed the plain failure by then.
    const auto bridge = BridgeHolding(failure);
    if (!bridge) return;
    // These three are the commands main refuses together with --broker, so pointing the user to
    // the broker would lead to a second error. Keep both lists alike.
    const bool line = command->get_name() == "scan" || command->get_name() == "sniff" ||
                      command->get_name() == "address";
    // Built first because two branches use it: as an extra line after the broker hint, or as the
    // only way in when the bridge announced no broker.
    const std::string web =
        bridge->web.empty() ? ""
                            : "the same bus through its web page and HTTP API at " + bridge->web;
    std::cerr << "tervoltctl: tervoltd (PID " << bridge->pid << ") serves this port as bus "
              << bridge->bus;
    if (bridge->mqtt)
        std::cerr << " on the broker " << bridge->brokerHost << ":" << bridge->brokerPort;
    std::cerr << "; ";
    if (line)
        std::cerr << command->get_name() << " needs the line itself: stop the bridge first\n";
    else if (bridge->mqtt)
        std::cerr << "the same bus through it: --broker " << AnnouncedBrokerUrl(*bridge)
                  << " (with USER@ before the host when the broker wants a login)\n"
                  << (web.empty() ? "" : "tervoltctl: " + web + "\n");
    else if (!web.empty())
        std::cerr << web << '\n';
    else
        std::cerr << "it announced no broker and no web page to reach the bus through: stop the "
                     "bridge first\n";
}

// A variable that is set but empty counts as unset, so TERVOLT_PORT= on a command line switches a
// rig's default off. The pointer belongs to the environment and must not be freed.
const char* Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A board address as a person writes it: 0 to 255 in decimal digits.
bool ParseAddress(const std::string& text, int& address) {
    // Three digits at most keep stoi from overflowing, and since a sign is no digit no lower bound
    // needs checking. "007" gives 7. For "256" the result is false, but `address` has been
    // overwritten.
    if (text.empty() || text.size() > 3) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    address = std::stoi(text);
    return address <= 255;
}

// Opens the port. While another program holds it and `wait` allows, tries again, 50 ms apart
// at first and doubling up to a second, so that parallel jobs on one rig queue up rather than
// fail; says once on standard error whom it waits for. A signal on `interruptFd` ends the wait
// (`interrupted`).
bool OpenWaiting(LinePort& port, const std::string& spec, std::chrono::milliseconds wait,
                 int interruptFd, PortOpenFailure& failure, bool& interrupted) {
    using Clock = std::chrono::steady_clock;
    // Taken before the first attempt, so a wait of 0 means exactly one attempt: by the time it has
    // failed, the deadline has passed.
    const Clock::time_point deadline = Clock::now() + wait;
    std::chrono::milliseconds pause{50};
    bool told = false;
    for (;;) {
        if (port.Open(spec, failure)) return true;
        const Clock::time_point now = Clock::now();
        // Only a busy port is worth another try; a bad name or a missing device is returned at
        // once, however much time is left. `failure` then describes the last attempt.
        if (failure.problem != PortOpenFailure::Problem::Busy || now >= deadline) return false;
        if (!told) {
            std::cerr << "tervoltctl: " << spec << " is held by "
                      << (failure.holder ? failure.holder->program + " (PID " +
                                               std::to_string(failure.holder->pid) + ")"
                                         : std::string("another program"))
                      << "; waiting up to " << wait.count() / 1000.0 << " s\n"
                      << std::flush;
            told = true;
        }
        // Rounded up, because the 0.4 ms before a deadline would otherwise become a poll timeout
        // of 0 and the loop would spin without a pause.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd fd{interruptFd, POLLIN, 0};
        // The poll is the pause between attempts, and a signal cuts it short. With a wait of 1 s
        // the attempts start at about 0, 50, 150, 350 and 750 ms; the next pause would be 800 ms
        // but is cut to the 250 ms left, so the last attempt falls on the deadline.
        const int n = ::poll(&fd, 1, static_cast<int>(std::min(pause, left).count()));
        // A timeout or a failed poll just leads to the next attempt; only a descriptor that
        // reports something ends the wait.
        if (n > 0) {
            interrupted = true;
            return false;
        }
        pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    }
}

}  // namespace

// Runs one command in a fixed order: parse the options, fill gaps from the environment, check all
// arguments, take over the signals, open the port or the broker, run the command, close, and turn
// output errors into the exit status. Returns after the signals are taken over must close the
// descriptors themselves.
int main(int argc, char** argv) {
    CLI::App app{
        "Switches, checks and watches Tervolt relay boards on a serial bus (9600 8N1).\n"
        "Data goes to standard output, diagnostics to standard error.",
        "tervoltctl"};
    app.footer(kExitCodes);
    // Exactly one command, which is why the list of parsed commands can be read with front()
    // further down.
    app.require_subcommand(1, 1);
    // Lets the general options stand after the command too, as in "on 3 -p COM2". Commands take
    // this setting over when they are added, so it has to come before them.
    app.fallthrough();
    app.set_help_all_flag("--help-all", "help for every command");
    app.set_version_flag("--version", "tervoltctl " TERVOLT_VERSION, "print the version and exit");

    // These defaults are the last resort: an option wins, then the environment. A value cannot
    // show where it came from, so the option pointers are kept and asked for count() later.
    std::string portSpec = "COM1";
    int address = 1;
    int timeoutMs = 200;
    int retries = 2;
    std::string format = "text";
    auto* portOption = app.add_option(
        "-p,--port", portSpec,
        "COMn (as the panel resolves it) or a device path; default $TERVOLT_PORT, else COM1");
    auto* addressOption = app.add_option("-a,--address", address,
                                         "board address 0..255; default $TERVOLT_ADDRESS, else 1")
                              ->check(CLI::Range(0, 255));
    app.add_option("--timeout", timeoutMs, "milliseconds to wait for one reply; default 200")
        ->check(CLI::Range(1, 60000));
    app.add_option("--retries", retries, "repeats of a request that failed; default 2")
        ->check(CLI::Range(0, 100));
    // Offered in milliseconds with fractions because the default is no whole number: a byte takes
    // 10 bits at 8N1, so 3.5 bytes are 35 bits, and 35 / 9600 s is 3.646 ms. The help text repeats
    // that number and must follow kQuietGap.
    double gapMs = std::chrono::duration<double, std::milli>(kQuietGap).count();
    auto* gapOption = app.add_option("--gap", gapMs,
                                     "milliseconds of quiet after a reply before the next request "
                                     "(0..100); default 3.646, 3.5 byte times")
                          ->check(CLI::Range(0.0, 100.0));
    // Seconds for the user; turned into whole milliseconds just before the port is opened.
    double waitSeconds = 0;
    auto* waitOption =
        app.add_option("--wait", waitSeconds,
                       "seconds to wait for a port another program holds (0..86400); default 0")
            ->check(CLI::Range(0.0, 86400.0));
    bool verify = false;
    app.add_flag("--verify", verify,
                 "after a switch, read the states back with a separate poll (one transaction)");
    std::string brokerText, passwordFile, caFile;
    auto* brokerOption = app.add_option(
        "--broker", brokerText,
        "reach the bus through the tervoltd bridge that serves it:\n"
        "mqtt://[USER@]HOST[:PORT]/BASE/BUS or mqtts://...; default $TERVOLT_BROKER");
    auto* passwordOption = app.add_option(
        "--password-file", passwordFile,
        "the broker password: first line of FILE; default $TERVOLT_MQTT_PASSWORD_FILE");
    auto* caOption =
        app.add_option("--ca-file", caFile, "mqtts: trust the CAs in FILE instead of the system's");
    app.add_option("--format", format, "text (for people), env (CH1=0 lines), json (a line each)")
        ->check(CLI::IsMember({"text", "env", "json"}));

    auto* status = app.add_subcommand("status", "print the 32 relay states read from the board");

    // Shared by on, off, toggle, pulse and cycle. Only one command can be given, so they cannot
    // overwrite each other's text.
    std::string channelsText;
    auto* on = app.add_subcommand("on", "pull in CHANNELS: 5, 1,3,5-8, all, or a caption");
    on->add_option("CHANNELS", channelsText, "channels")->required();
    auto* off = app.add_subcommand("off", "release CHANNELS");
    off->add_option("CHANNELS", channelsText, "channels")->required();
    auto* toggle = app.add_subcommand("toggle", "switch CHANNELS over");
    toggle->add_option("CHANNELS", channelsText, "channels")->required();

    std::string bitmapText;
    auto* set =
        app.add_subcommand("set", "set all 32 at once: hexadecimal (0x0000ffff) or channels");
    set->add_option("BITMAP", bitmapText, "the channels to pull in; the others are released")
        ->required();

    std::string channelText;
    auto* isOn = app.add_subcommand("is-on", "exit 0 when CHANNEL is pulled in, 1 when released");
    isOn->add_option("CHANNEL", channelText, "one channel, number or caption")->required();

    // Has no range check at the option; main compares it with kLongestPulse after parsing, and
    // cycle's --off-ms likewise. The help texts spell the limit out as a number.
    long pulseMs = 0;
    bool invert = false;
    auto* pulse = app.add_subcommand("pulse",
                                     "on, wait --ms, off; both edges confirmed (timed here, or "
                                     "with --broker by the bridge)");
    pulse->add_option("CHANNELS", channelsText, "channels")->required();
    pulse->add_option("--ms", pulseMs, "pulse width in milliseconds, 1 to 86400000 (a day)")
        ->required();
    pulse->add_flag("--invert", invert, "off, wait, on instead");

    long cycleOffMs = 0;
    auto* cycle = app.add_subcommand(
        "cycle", "off, wait --off-ms, on: a power cycle; both edges confirmed (timed as pulse)");
    cycle->add_option("CHANNELS", channelsText, "channels")->required();
    cycle->add_option("--off-ms", cycleOffMs, "time off in milliseconds, 1 to 86400000 (a day)")
        ->required();

    int scanFrom = 0, scanTo = 255;
    auto* scan = app.add_subcommand(
        "scan", "poll every address in a range (not the config address 245), list the boards");
    scan->add_option("--from", scanFrom, "first address; default 0")->check(CLI::Range(0, 255));
    scan->add_option("--to", scanTo, "last address; default 255")->check(CLI::Range(0, 255));
    // Separate from --format json, which applies to every command and prints a line for each
    // record. Either one makes main supply captionsOf.
    bool scanDocument = false;
    scan->add_flag("--json", scanDocument,
                   "one JSON array of every board that answers, with captions, at the end");

    auto* addressCmd = app.add_subcommand("address", "the config-address commands");
    addressCmd->require_subcommand(1, 1);
    // Needs no variable: one of get and set is required, so an address command in which set was
    // not parsed is get.
    addressCmd->add_subcommand("get", "read the address of the board on the bus");
    int newAddress = 0;
    bool yes = false;
    auto* addressSet = addressCmd->add_subcommand(
        "set", "give a new address to EVERY board on the bus that hears it (needs --yes)");
    addressSet->add_option("NEW", newAddress, "the new address 0..255")
        ->required()
        ->check(CLI::Range(0, 255));
    addressSet->add_flag("--yes", yes, "yes, every board on the bus takes the new address");

    // The L suffixes below make the range one of long values, the type of this variable.
    long intervalMs = 100;
    auto* watch = app.add_subcommand(
        "watch", "poll, print a line per change and when the board falls silent or comes back");
    watch->add_option("--interval", intervalMs, "milliseconds from poll to poll (0: back to back)")
        ->check(CLI::Range(0L, 86400000L));

    bool raw = false;
    auto* sniff = app.add_subcommand(
        "sniff", "send nothing; print every frame on the bus, decoded, with its time");
    sniff->add_flag("--raw", raw, "print the bytes as they come, not framed");

    std::string runFile;
    auto* run = app.add_subcommand("run", "run a sequence file of steps (see the man page)");
    run->add_option("FILE", runFile, "the file; - for standard input")->required();

    // The empty filter lists all commands added to the program; without an argument the call would
    // list only those parsed. The get and set below address are not reached by it.
    for (CLI::App* sub : app.get_subcommands({})) sub->footer(kExitCodes);
    // Has to follow the loop, which would otherwise replace this longer footer with the plain one.
    run->footer(std::string(kSequenceSteps) + "\n" + kExitCodes);

    // The help and version exceptions derive from ParseError, so their handlers must come first;
    // otherwise a request for help would end as a usage error. app.exit prints the text and
    // returns the status that HelpWritten may still change.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return HelpWritten(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return HelpWritten(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return HelpWritten(app.exit(e));
    } catch (const CLI::ParseError& e) {
        // A word that named no command is the likelier mistake than the missing command.
        if (app.get_subcommands().empty() && !app.remaining().empty() &&
            app.remaining().front().rfind("-", 0) != 0)
            return UsageError("unknown command \"" + app.remaining().front() + "\"");
        return UsageError(e.what());
    }

    // A rig's defaults from the environment; options win.
    bool portFromEnvironment = false;
    // Read only when --address is missing, so a bad value in the environment does not stop a
    // command that names its board.
    if (addressOption->count() == 0 && Env("TERVOLT_ADDRESS") &&
        !ParseAddress(Env("TERVOLT_ADDRESS"), address))
        return UsageError(std::string("TERVOLT_ADDRESS=\"") + Env("TERVOLT_ADDRESS") +
                          "\" is no board address (0 to 255)");
    // With -p or --broker given, TERVOLT_PORT is not looked at, so the two variables clash only
    // when the command line leaves the choice to them.
    if (portOption->count() == 0 && brokerOption->count() == 0 && Env("TERVOLT_PORT")) {
        if (Env("TERVOLT_BROKER"))
            return UsageError(
                "TERVOLT_PORT and TERVOLT_BROKER both name a way to the bus; unset one, or give -p "
                "or --broker");
        portSpec = Env("TERVOLT_PORT");
        // Used only to put TERVOLT_PORT before a failure message, so that the user knows where the
        // port name came from.
        portFromEnvironment = true;
    }

    // Everything is checked before the port is opened: a usage error sends nothing.
    const auto target = static_cast<std::uint8_t>(address);
    // One entry more than there are channels: channels count from 1 and entry 0 stays unused.
    std::vector<std::string> captions(kChannelCount + 1);
    bool captionsRead = false;
    // The names are read at the first call, for all channels at once, so a command whose arguments
    // never need a caption does not read them here. The lambda holds references to locals of main
    // and must not outlive it.
    const CaptionFn captionOf = [&](int channel) {
        if (!captionsRead) {
            for (int c = 1; c <= kChannelCount; ++c)
                captions[c] = GetChannelName(target, static_cast<std::uint8_t>(c));
            captionsRead = true;
        }
        return captions[channel];
    };
    ChannelChoice channels;
    RelayBitmap bitmap = 0;
    int channel = 0;
    std::vector<SequenceStep> steps;
    std::string error;
    CLI::App* command = app.get_subcommands().front();
    // These five take CHANNELS and share one parse; the kind of switching is chosen only when the
    // command runs.
    if (command == on || command == off || command == toggle || command == pulse ||
        command == cycle) {
        if (!ParseChannels(channelsText, captionOf, channels, error)) return UsageError(error);
    }
    if (command == set && !ParseBitmap(bitmapText, captionOf, bitmap, error))
        return UsageError(error);
    if (command == isOn && !ParseOneChannel(channelText, captionOf, channel, error))
        return UsageError(error);
    // The one longest pulse of both programs without a window.
    const std::string pulseRange =
        " must be 1 to " + std::to_string(kLongestPulse.count()) + " (a day)";
    if (command == pulse && (pulseMs < 1 || pulseMs > kLongestPulse.count()))
        return UsageError("--ms" + pulseRange);
    if (command == cycle && (cycleOffMs < 1 || cycleOffMs > kLongestPulse.count()))
        return UsageError("--off-ms" + pulseRange);
    // Text passes because it is also the default value and cannot be told from an option left out;
    // in practice only env is refused.
    if (command == scan && scanDocument && format != "text" && format != "json")
        return UsageError("scan --json prints JSON; leave out --format " + format);
    if (command == scan && scanFrom > scanTo)
        return UsageError("--from " + std::to_string(scanFrom) + " is above --to " +
                          std::to_string(scanTo));
    // Comes before the check for --yes, so 245 is refused with or without it.
    if (command == addressCmd && addressSet->parsed() && newAddress == CONFIG_ADDRESS)
        return UsageError(
            "245 is the config address, which every board answers: a board set to it cannot be "
            "told apart from every board on the bus, and scan skips it. Choose 0 to 244 or 246 "
            "to 255.");
    if (command == addressCmd && addressSet->parsed() && !yes)
        return UsageError(
            "address set gives the new address to EVERY board on the bus that hears it, not only "
            "to the one at --address.\nConnect only the board to change, then repeat with --yes.");
    // ParseSequence starts its error with the line number, so a message reads like "rig.seq:3:
    // unknown step ...". An error in reading the file has no line and is printed as it is.
    if (command == run) {
        std::string content;
        if (!ReadSequenceFile(runFile, content, error)) return UsageError(error);
        if (!ParseSequence(content, captionOf, steps, error))
            return UsageError(runFile + ":" + error);
    }

    // The broker only when asked: --broker, or $TERVOLT_BROKER unless -p names a port.
    if (brokerOption->count() > 0 && portOption->count() > 0)
        return UsageError("--port and --broker name two ways to the bus; give one");
    // An explicit -p beats TERVOLT_BROKER. From here on a filled brokerText is what selects the
    // broker, and portSpec is then not used.
    if (brokerOption->count() == 0 && portOption->count() == 0 && Env("TERVOLT_BROKER"))
        brokerText = Env("TERVOLT_BROKER");
    std::optional<BrokerClient> broker;
    if (!brokerText.empty()) {
        // Refused before the URL is parsed or a password file is read, so the user hears of the
        // real obstacle first.
        if (command == scan || command == sniff || command == addressCmd)
            return UsageError(command->get_name() +
                              " needs the line itself, not the bridge's broker: run it with -p "
                              "PORT while tervoltd is stopped");
        BrokerUrl url;
        if (!ParseBrokerUrl(brokerText, url, error)) return UsageError(error);
        BrokerLogin login;
        // Read only on the way to a broker, so a rig can export the variable for good and still
        // use -p without an error. The same mistake on the command line is reported in the branch
        // below.
        if (passwordOption->count() == 0 && Env("TERVOLT_MQTT_PASSWORD_FILE"))
            passwordFile = Env("TERVOLT_MQTT_PASSWORD_FILE");
        if (!passwordFile.empty()) {
            // Applies to a password file from the environment as well: with that variable set, a
            // URL without USER@ is a usage error.
            if (url.user.empty())
                return UsageError("a password file needs a user in the broker URL: mqtt://USER@" +
                                  url.host + "/...");
            if (!ReadPasswordFile(passwordFile, login.password, error)) return UsageError(error);
            login.hasPassword = true;
        }
        if (caOption->count() > 0 && !url.tls) return UsageError("--ca-file is for mqtts:// URLs");
        login.caFile = caFile;
        broker.emplace(url, login);
    } else if (passwordOption->count() > 0 || caOption->count() > 0) {
        return UsageError("--password-file and --ca-file go with --broker");
    }
    // Asked by count() and not by value: --wait 0 is refused too, although it would change
    // nothing. --gap is treated the same way.
    if (broker && waitOption->count() > 0)
        return UsageError(
            "--wait is for a port another program holds; through --broker the "
            "bridge queues the commands");
    if (broker && gapOption->count() > 0)
        return UsageError(
            "--gap is for the line itself; through --broker the bridge keeps its "
            "own (quiet_gap in its configuration)");

    ControllerSettings settings;
    settings.address = target;
    settings.timing = {std::chrono::milliseconds(timeoutMs), retries};
    // Rounded and not cut off, since 3.646 held as a double may come out a hair below 3646
    // microseconds.
    settings.quietGap = std::chrono::round<std::chrono::microseconds>(
        std::chrono::duration<double, std::milli>(gapMs));
    settings.format = format == "json"  ? OutputFormat::Json
                      : format == "env" ? OutputFormat::Env
                                        : OutputFormat::Text;
    // Every JSON record of a board carries its captions.
    if (settings.format == OutputFormat::Json ||
        (settings.format == OutputFormat::Text && (command == status || command == run))) {
        // Called for its side effect only: the first call fills all of `captions`, whichever
        // channel is asked for. Without it the copy on the next line could be empty names.
        captionOf(1);
        settings.captions = captions;
    }
    if (settings.format == OutputFormat::Json || scanDocument) {
        // `captions` belongs to the board at --address alone. This one takes the address as an
        // argument and reads the names anew at each call, so it serves boards at other addresses.
        settings.captionsOf = [](int boardAddress) {
            std::vector<std::string> names(kChannelCount + 1);
            for (int c = 1; c <= kChannelCount; ++c)
                names[c] = GetChannelName(static_cast<std::uint8_t>(boardAddress),
                                          static_cast<std::uint8_t>(c));
            return names;
        };
    }
    // Progress is tied to standard error, not standard output: it stays on when the data goes into
    // a pipe and is off when the diagnostics go to a file.
    settings.progress = ::isatty(2) == 1;
    settings.verify = verify;

    // Ctrl+C and termination end a wait on the line instead of the process, so a pulse can
    // still release its relay and watch and sniff end cleanly.
    const int signalFd = OpenStopSignals(error);
    if (signalFd < 0) {
        std::cerr << "tervoltctl: cannot take over Ctrl+C and termination (" << error
                  << "); nothing was sent\n";
        return kExitPort;
    }
    // A reader that goes away (watch | head -1) ends the output with an error, not the process
    // with a signal: the port is then closed properly.
    ::signal(SIGPIPE, SIG_IGN);

    // watch and sniff also end when their reader goes away (watch | head -1), so that the port
    // is let go at once, not at the next line they would print.
    const bool readerMayGo = command == watch || command == sniff;
    // Minus one for the other commands, or when it cannot be made; interruptFd then falls back to
    // signalFd, so watch and sniff still end on Ctrl+C.
    const int readerGoneFd = readerMayGo ? SignalOrReaderGoneFd(signalFd, STDOUT_FILENO) : -1;
    const int interruptFd = readerGoneFd >= 0 ? readerGoneFd : signalFd;

    // Built in both modes but opened only without a broker; the Controller works on one or the
    // other.
    LinePort port;
    if (broker) {
        // Set before Open, which can then report Interrupted instead of sitting out a broker that
        // does not answer.
        broker->SetInterruptFd(interruptFd);
        const BrokerClient::Opened opened = broker->Open(error);
        if (opened != BrokerClient::Opened::Ok) {
            if (readerGoneFd >= 0) ::close(readerGoneFd);
            if (signalFd >= 0) ::close(signalFd);
            if (opened == BrokerClient::Opened::Interrupted) {
                std::cerr << "tervoltctl: interrupted\n";
                return kExitInterrupted;
            }
            std::cerr << "tervoltctl: " << broker->Where() << ": " << error << '\n';
            return kExitPort;
        }
    } else {
        PortOpenFailure failure;
        bool interrupted = false;
        // 1.5 becomes 1500 ms. Anything under half a millisecond becomes 0, which means a single
        // attempt.
        const auto wait = std::chrono::milliseconds(std::llround(waitSeconds * 1000));
        if (!OpenWaiting(port, portSpec, wait, interruptFd, failure, interrupted)) {
            if (readerGoneFd >= 0) ::close(readerGoneFd);
            if (signalFd >= 0) ::close(signalFd);
            if (interrupted) {
                std::cerr << "tervoltctl: interrupted while waiting for " << portSpec << '\n';
                return kExitInterrupted;
            }
            std::cerr << "tervoltctl: " << (portFromEnvironment ? "TERVOLT_PORT: " : "")
                      << OpenFailureText(failure, AdviceForEnvironment(), ServiceUnitName());
            // The order sorts the statuses: a bad port name is a usage error (2), any other
            // trouble but a busy port is 4, and only a busy port gets the bridge hint and 5.
            if (failure.problem == PortOpenFailure::Problem::BadSpec) return kExitUsage;
            if (failure.problem != PortOpenFailure::Problem::Busy) return kExitPort;
            BridgeHint(failure, command);
            if (wait.count() > 0)
                std::cerr << "waited " << waitSeconds << " s; it was not let go\n";
            return kExitBusy;
        }
        // During the opening OpenWaiting polls the descriptor itself; from here on the port needs
        // it for its own waits.
        port.SetInterruptFd(interruptFd);
    }

    // The stream writes through this buffer and the Controller through the stream, so they are
    // declared in this order and destroyed in reverse.
    FdOutput output(STDOUT_FILENO);
    output.SetStopFd(interruptFd);
    std::ostream out(&output);
    // The cast gives both arms the common type BusPort; without it BrokerClient and LinePort would
    // have none.
    Controller controller(broker ? static_cast<BusPort&>(*broker) : port, settings, out, std::cerr);
    if (broker) controller.SetRemote(&*broker);
    // Works on signalFd even where interruptFd is the combined descriptor, so signalFd must stay
    // open until the command has returned.
    controller.SetInterruptReset([signalFd] { TakeSignals(signalFd); });

    // A new command needs a branch in this chain: one that matches none leaves rc at kExitOk and
    // would look like success. The test for address set must stay before the plain address test,
    // which takes whatever is left as get.
    int rc = kExitOk;
    if (command == status)
        rc = controller.Status();
    else if (command == on)
        rc = controller.Switch(SwitchKind::On, channels);
    else if (command == off)
        rc = controller.Switch(SwitchKind::Off, channels);
    else if (command == toggle)
        rc = controller.Switch(SwitchKind::Toggle, channels);
    else if (command == set)
        rc = controller.Set(bitmap);
    else if (command == isOn)
        rc = controller.IsOn(channel);
    else if (command == pulse)
        rc = controller.Pulse(channels, std::chrono::milliseconds(pulseMs), invert);
    else if (command == cycle)
        rc = controller.Cycle(channels, std::chrono::milliseconds(cycleOffMs));
    else if (command == scan)
        rc = controller.Scan(scanFrom, scanTo, scanDocument);
    else if (command == addressCmd && addressSet->parsed())
        rc = controller.AddressSet(static_cast<std::uint8_t>(newAddress));
    else if (command == addressCmd)
        rc = controller.AddressGet();
    else if (command == watch)
        rc = controller.Watch(std::chrono::milliseconds(intervalMs));
    else if (command == sniff)
        rc = controller.Sniff(raw);
    else if (command == run)
        rc = controller.Run(steps, runFile);

    // The bus is let go before the rest of the output is written, so a slow reader does not keep
    // other programs waiting for it.
    port.Close();
    if (broker) broker->Close();
    if (readerGoneFd >= 0) ::close(readerGoneFd);
    if (signalFd >= 0) ::close(signalFd);
    // Must come before Error() is read: text still in the buffer can fail only now, and the
    // command would otherwise report success for output that never arrived.
    out.flush();
    return WithOutputStatus(rc, output.Error(), readerMayGo);
}
