/*
 * Carries out the tool's commands on a relay board and turns each result into printed output and
 * an exit status. Requests go out on the line through the runner or, when m_remote is set, through
 * the bridge. A switching command sends its requests, remembers the state the board reported,
 * optionally reads it back, and then prints it. m_lastState and m_knowState hold that reported
 * state across steps. Inner methods print their own failures and return a nonzero status to pass
 * on, but an interruption is only flagged in m_interrupted, for the outer command to report once.
 */
#include "ctl/Controller.h"

#include <algorithm>
#include <bit>
#include <ctime>
#include <nlohmann/json.hpp>

#include "ctl/BusSniffer.h"

// Keys in the order written, so lines read the same every time.
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Ascending order matters beyond printing: toggles and pulses are sent in the order of this list.
std::vector<int> ChannelsOf(RelayBitmap bitmap) {
    std::vector<int> channels;
    for (int c = 1; c <= kChannelCount; ++c)
        if (bitmap & ChannelBit(c)) channels.push_back(c);
    return channels;
}

// tervoltctl polls nothing on its own: the scheduler only keeps the line's rules for the
// requests it is given.
BusSchedulerSettings SchedulerSettings(const BusTiming& timing, std::chrono::nanoseconds gap) {
    BusSchedulerSettings settings;
    settings.commandTiming = timing;
    settings.quietGap = gap;
    return settings;
}

// Writes one line without indentation. The replace handler puts a substitute character where a
// caption or file text is not valid UTF-8; the default handler would throw there.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Element 0 is channel 1, unlike the caption lists in the settings, which are indexed by channel
// number.
std::vector<int> StatesOf(RelayBitmap bitmap) {
    std::vector<int> states;
    for (int c = 1; c <= kChannelCount; ++c) states.push_back((bitmap & ChannelBit(c)) ? 1 : 0);
    return states;
}

// One record for a board, whatever printed it: status, the switching commands, scan and watch.
// The bitmap is a number, as in the bridge's state payload; without a state (the board silent
// or garbled) bitmap, on and channels are null.
json BoardRecord(int address, const char* link, const RelayBitmap* bitmap,
                 const std::vector<std::string>& names) {
    json j{{"address", address}, {"link", link}};
    j["bitmap"] = bitmap ? json(*bitmap) : json(nullptr);
    j["on"] = bitmap ? json(ChannelsOf(*bitmap)) : json(nullptr);
    j["channels"] = bitmap ? json(StatesOf(*bitmap)) : json(nullptr);
    j["names"] = names;
    return j;
}

// A diagnostic as a record carries it: without the program's name.
std::string WithoutName(const std::string& line) {
    const std::string name = "tervoltctl: ";
    // rfind with position 0 can match only at the very start, so the name is left alone when it
    // turns up later in the text.
    return line.rfind(name, 0) == 0 ? line.substr(name.size()) : line;
}

}  // namespace

// Diagnostics pass through m_errKept so that RunSteps can put the latest one into its JSON record.
// m_runner is built from m_settings, not from the moved-from parameter, so m_settings must stay
// declared before it.
Controller::Controller(BusPort& port, ControllerSettings settings, std::ostream& out,
                       std::ostream& err)
    : m_port(port),
      m_settings(std::move(settings)),
      m_out(out),
      m_errKept(err),
      m_errStream(&m_errKept),
      m_err(m_errStream),
      m_runner(port, SchedulerSettings(m_settings.timing, m_settings.quietGap)) {}

std::string Controller::Caption(int channel) const {
    return channel < static_cast<int>(m_settings.captions.size()) ? m_settings.captions[channel]
                                                                  : std::string();
}

// Gives exactly 32 names, element 0 for channel 1, with empty strings where the captions run
// short. The selected board uses the captions already in the settings if there are any; other
// addresses, as met in a scan, are asked for through captionsOf.
std::vector<std::string> Controller::Names(int address) const {
    std::vector<std::string> captions;
    if (address == m_settings.address && !m_settings.captions.empty())
        captions = m_settings.captions;
    else if (m_settings.captionsOf)
        captions = m_settings.captionsOf(address);
    std::vector<std::string> names;
    for (int c = 1; c <= kChannelCount; ++c)
        names.push_back(c < static_cast<int>(captions.size()) ? captions[c] : std::string());
    return names;
}

// The bus clock has no calendar, so the age of the moment is subtracted from the present wall
// time: bytes read 0.25 s ago, printed at 12:00:10, show 12:00:09.750000. The seconds and the
// fraction come from one microsecond count, so they cannot disagree.
std::string Controller::WallTime(BusClock::time_point at, bool iso) const {
    const auto wall =
        std::chrono::system_clock::now() -
        std::chrono::duration_cast<std::chrono::system_clock::duration>(m_port.Now() - at);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm tm{};
    char text[64];
    if (iso) {
        gmtime_r(&seconds, &tm);
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    } else {
        localtime_r(&seconds, &tm);
        std::strftime(text, sizeof text, "%H:%M:%S", &tm);
    }
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld%s", static_cast<long long>(micros % 1000000),
                  iso ? "Z" : "");
    return std::string(text) + fraction;
}

void Controller::PrintLine(const std::string& line) {
    // Lines leave at once, so a reader on a pipe sees each as it happens.
    m_out << line << '\n' << std::flush;
}

// perChannel matters for text only; the Env and Json forms list every channel regardless.
void Controller::PrintState(RelayBitmap bitmap, bool perChannel) {
    const int address = m_settings.address;
    switch (m_settings.format) {
        case OutputFormat::Text: {
            PrintLine("address " + std::to_string(address) + ": on " + FormatChannelList(bitmap) +
                      " (" + FormatBitmap(bitmap) + ")");
            if (!perChannel) return;
            for (int c = 1; c <= kChannelCount; ++c) {
                char line[32];
                // The padding lines the captions up whatever the width of the number and state.
                // Without a caption the padding after "on" is trimmed again, so the line has no
                // trailing blanks.
                std::snprintf(line, sizeof line, "CH%-3d %-3s", c,
                              (bitmap & ChannelBit(c)) ? "on" : "off");
                const std::string caption = Caption(c);
                std::string text = line;
                if (caption.empty())
                    text.erase(text.find_last_not_of(' ') + 1);
                else
                    text += " " + caption;
                PrintLine(text);
            }
            return;
        }
        case OutputFormat::Env: {
            // The 32 assignments are gathered and flushed once, rather than once for each line as
            // PrintLine would do.
            std::string lines;
            for (int c = 1; c <= kChannelCount; ++c)
                lines += "CH" + std::to_string(c) + ((bitmap & ChannelBit(c)) ? "=1\n" : "=0\n");
            m_out << lines << std::flush;
            return;
        }
        case OutputFormat::Json:
            PrintLine(Dump(BoardRecord(address, "ok", &bitmap, Names(address))));
            return;
    }
}

// Gives the status for a board without a usable answer. A pulse the scheduler refuses and a
// request left unfinished end with the same status.
int Controller::Failure(const std::string& what) {
    m_err << "tervoltctl: " << what << '\n' << std::flush;
    return kExitSilent;
}

int Controller::LineGone(const std::string& what) {
    // Through the bridge the local port is not what failed, so the reason has to come from
    // m_remote.
    if (m_remote) {
        m_err << "tervoltctl: " << what << ": " << m_remote->GoneWhy() << '\n' << std::flush;
        return kExitPort;
    }
    // The port knows which call failed and why; a line that cannot say gets the bare fact.
    const std::string why = m_port.ErrorText();
    m_err << "tervoltctl: " << what << ": the line went away: "
          << (why.empty() ? std::string("device unplugged or closed") : why) << '\n'
          << std::flush;
    return kExitPort;
}

// For the outermost command only. The steps below it return kExitInterrupted without a word, which
// keeps this to one message per run; sequences print their own line, naming the step.
int Controller::Interrupted() {
    m_err << "tervoltctl: interrupted\n" << std::flush;
    return kExitInterrupted;
}

// Talks to the line directly, whatever m_remote is. The returned reference is m_last itself, which
// the next request overwrites, so take what is needed from it before sending again.
const BusRunResult& Controller::RunRequest(const BusRequest& request, const BusTiming& timing) {
    BusCommand command = BusCommand::Raw(request);
    command.timing = timing;
    m_last = m_runner.Run(command);
    return m_last;
}

// Sends one request, records the state that came back and returns an exit status, with any failure
// already printed. Callers only need to pass a nonzero status on.
int Controller::Transact(const BusRequest& request, const std::string& what) {
    // The same request on the line itself or through the bridge's broker: the same outcomes,
    // the same exit statuses.
    BusOutcome outcome = BusOutcome::Pending;
    std::string why;
    std::optional<RelayBitmap> state;
    if (m_remote) {
        RemoteAnswer answer = m_remote->Run(request);
        outcome = answer.outcome;
        why = std::move(answer.why);
        state = answer.state;
    } else {
        const BusRunResult& result = RunRequest(request, m_settings.timing);
        outcome = result.outcome;
        why = result.why;
        // Only a status reply carries relay states. Taking the bitmap of another reply, such as
        // the one to an address request, would put a false state into m_lastState.
        if (result.hasReply && ClassifyReply(result.reply) == ReplyKind::Status)
            state = result.bitmap;
    }
    // Kept even when the outcome is a mismatch, so the record of a failed sequence step can show
    // what the board did report.
    if (state) {
        m_lastState = *state;
        m_knowState = true;
    }
    return Settle(outcome, why, what);
}

// The one place where a request's outcome becomes an exit status. Every failure is printed here
// except an interruption, which only sets the flag the outer command looks at.
int Controller::Settle(BusOutcome outcome, const std::string& why, const std::string& what) {
    switch (outcome) {
        case BusOutcome::Ok:
            return kExitOk;
        case BusOutcome::Mismatch:
            m_err << "tervoltctl: " << what << ": " << why << '\n' << std::flush;
            return kExitMismatch;
        case BusOutcome::Silent:
        case BusOutcome::Garbled:
            return Failure(what + ": " + why);
        case BusOutcome::Interrupted:
            m_interrupted = true;
            return kExitInterrupted;
        case BusOutcome::Gone:
            if (!m_remote) return LineGone(what);
            // The broker, the bridge or its answer is missing: the port's status.
            m_err << "tervoltctl: " << what << ": " << why << '\n' << std::flush;
            return kExitPort;
        case BusOutcome::Expired:
            // The bridge refused it as too late: this end had given up, or was about to.
            m_err << "tervoltctl: " << what << ": " << why << '\n' << std::flush;
            return kExitPort;
        case BusOutcome::Pending:
            break;
    }
    // Reached by Pending, a request that ended with no verdict. It is treated as a failure so that
    // it cannot pass for success.
    return Failure(what + ": " + (why.empty() ? std::string("unfinished") : why));
}

// bitmap is written on failure too, and then holds whatever state was known before. Use it only
// when the result is kExitOk.
int Controller::ReadState(RelayBitmap& bitmap, const std::string& what) {
    const int rc = Transact(PollRequest(m_settings.address), what);
    bitmap = m_lastState;
    return rc;
}

// With setAll one frame carries the state of all 32 relays and mask is not looked at. Otherwise
// only the channels in mask are commanded, and the first failure ends the run, leaving the
// channels before it switched.
int Controller::Apply(RelayBitmap mask, RelayBitmap bits, bool setAll, const std::string& what) {
    if (setAll) return Transact(SetAllRequest(m_settings.address, bits), what);
    // One channel command each, so channels not named stay as they are; each reply must
    // show every channel done so far as asked.
    RelayBitmap done = 0;
    for (int c = 1; c <= kChannelCount; ++c) {
        if (!(mask & ChannelBit(c))) continue;
        // done grows by one channel per request. Switching on 1 and 5, the first reply must show
        // channel 1 on (done 0x01) and the second both 1 and 5 on (done 0x11), so a relay that
        // falls back in between is noticed.
        done |= ChannelBit(c);
        BusRequest request = ChannelRequest(m_settings.address, c, bits & ChannelBit(c));
        request.expect = BusExpect::Channels(done, bits);
        if (const int rc = Transact(request, what)) return rc;
    }
    return kExitOk;
}

// Works out the wanted bits and leaves the sending to Apply. On wants every named channel set, off
// wants none, and toggle on the line itself has to read the board first.
int Controller::SwitchState(SwitchKind kind, const ChannelChoice& channels,
                            const std::string& what) {
    if (kind == SwitchKind::Toggle && m_remote) return ToggleRemote(channels, what);
    RelayBitmap bits = kind == SwitchKind::On ? channels.mask : 0;
    if (kind == SwitchKind::Toggle) {
        RelayBitmap now = 0;
        if (const int rc = ReadState(now, what)) return rc;
        // Inverts the state within the named channels only. With 0x01 on and mask 0x11 the result
        // is 0x10: channel 1 goes off and channel 5 on.
        bits = ~now & channels.mask;
    }
    // Only the word all gives the single frame for every relay. "1-32" has the same mask but all
    // stays false, so it is sent as 32 channel commands.
    return Apply(channels.mask, bits, channels.all, what);
}

int Controller::ToggleRemote(const ChannelChoice& channels, const std::string& what) {
    // Never read here and written after: two toggles at once would then both send the same.
    for (const int channel : channels.all ? std::vector<int>{0} : ChannelsOf(channels.mask)) {
        // Channel 0 stands for all relays together, here and in the pulse methods.
        const RemoteAnswer answer = m_remote->Toggle(m_settings.address, channel);
        if (answer.state) {
            m_lastState = *answer.state;
            m_knowState = true;
        }
        // An answer that is not Ok ends the loop; channels toggled before it stay toggled.
        if (const int rc = Settle(answer.outcome, answer.why, what)) return rc;
    }
    return kExitOk;
}

// Call it after a command that succeeded, while m_lastState still holds that command's reply. The
// reply's state is copied first because ReadState overwrites m_lastState. Differences outside mask
// are ignored, since this command did not ask for them.
int Controller::Verify(RelayBitmap mask, const std::string& what) {
    if (!m_settings.verify) return kExitOk;
    // A board can confirm a command in its reply and not switch; only a fresh read tells.
    const RelayBitmap claimed = m_lastState;
    RelayBitmap now = 0;
    if (const int rc = ReadState(now, what + " (verify)")) return rc;
    if ((now & mask) == (claimed & mask)) return kExitOk;
    // XOR leaves the bits in which the two states differ. If the reply claimed 0x11 and the read
    // shows 0x01, 0x10 remains and channel 5 is named. The test below for a second set bit chooses
    // between "channel" and "channels".
    const RelayBitmap astray = (now ^ claimed) & mask;
    m_err << "tervoltctl: " << what << ": the board's reply confirmed it, but a separate read "
          << "shows on " << FormatChannelList(now) << " (" << FormatBitmap(now)
          << "): " << ((astray & (astray - 1)) ? "channels " : "channel ")
          << FormatChannelList(astray) << " did not follow\n"
          << std::flush;
    return kExitMismatch;
}

int Controller::Status() {
    RelayBitmap bitmap = 0;
    if (const int rc = ReadState(bitmap, "status")) return m_interrupted ? Interrupted() : rc;
    PrintState(bitmap, true);
    return kExitOk;
}

int Controller::Switch(SwitchKind kind, const ChannelChoice& channels) {
    const char* verb = kind == SwitchKind::On    ? "on "
                       : kind == SwitchKind::Off ? "off "
                                                 : "toggle ";
    const std::string what =
        verb + (channels.all ? std::string("all") : FormatChannelList(channels.mask));
    int rc = SwitchState(kind, channels, what);
    if (rc == kExitOk) rc = Verify(channels.mask, what);
    if (rc) return m_interrupted ? Interrupted() : rc;
    // After a verify this is the separate read, not the command's own reply.
    PrintState(m_lastState, false);
    return kExitOk;
}

int Controller::Set(RelayBitmap bitmap) {
    const std::string what = "set " + FormatBitmap(bitmap);
    int rc = Apply(kAllChannels, bitmap, true, what);
    // The frame sets every relay, so every relay is compared.
    if (rc == kExitOk) rc = Verify(kAllChannels, what);
    if (rc) return m_interrupted ? Interrupted() : rc;
    PrintState(m_lastState, false);
    return kExitOk;
}

// The exit status carries the answer as well as the output: kExitOk for on, kExitMismatch for off.
// A script can branch on it without reading the text.
int Controller::IsOn(int channel) {
    RelayBitmap bitmap = 0;
    if (const int rc = ReadState(bitmap, "is-on " + std::to_string(channel)))
        return m_interrupted ? Interrupted() : rc;
    const bool on = bitmap & ChannelBit(channel);
    switch (m_settings.format) {
        case OutputFormat::Text:
            PrintLine(on ? "on" : "off");
            break;
        case OutputFormat::Env:
            PrintLine("CH" + std::to_string(channel) + (on ? "=1" : "=0"));
            break;
        case OutputFormat::Json:
            // "pulled_in", not "on": in every other record "on" is the list of channels.
            PrintLine(Dump(json{{"address", m_settings.address},
                                {"channel", channel},
                                {"name", Caption(channel)},
                                {"pulled_in", on}}));
            break;
    }
    return on ? kExitOk : kExitMismatch;
}

// Submits every pulse first and then waits for them together, so the closing edge of one channel
// does not have to come before the opening edge of the next. The final state is the last status
// reply seen, normally that of a closing edge.
int Controller::PulseState(const ChannelChoice& channels, std::chrono::milliseconds width,
                           bool invert, const std::string& what) {
    if (m_remote) return PulseRemote(channels, width, invert, what);
    // Each channel (or all at once) gets its own opening edge; the scheduler sends its closing
    // edge `width` after the board confirmed the opening edge, as every program on the bus does.
    std::vector<std::uint64_t> ids;
    for (const int channel : channels.all ? std::vector<int>{0} : ChannelsOf(channels.mask)) {
        BusCommand pulse = BusCommand::PulseOf(m_settings.address, channel, width, invert);
        pulse.timing = m_settings.timing;
        std::string why;
        const std::uint64_t id = m_runner.Submit(pulse, why);
        if (id == 0) return Failure(what + ": " + why);
        ids.push_back(id);
    }
    BusScheduler& scheduler = m_runner.Scheduler();
    int rc = kExitOk;
    // Reports each edge's end as it comes; the first failed opening edge stops the others, and
    // the relays already switched go back at once (one may have switched unconfirmed).
    auto settled = [&] {
        // Runs as the stop condition of RunUntil and is called many times, so it handles only the
        // events that are new since the last call.
        for (const BusEvent& e : m_runner.NewEvents()) {
            if (e.kind != BusEvent::Kind::CommandDone && e.kind != BusEvent::Kind::CommandFailed)
                continue;
            // Passes over events of commands that were not submitted here. The two edges of a
            // pulse are told apart further down by pulseEnd, not by the id.
            if (std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
            // The state is taken before success and failure are separated, so a mismatching reply
            // also updates what is known about the board.
            if (e.hasReply && ClassifyReply(e.reply) == ReplyKind::Status) {
                m_lastState = e.bitmap;
                m_knowState = true;
            }
            if (e.kind == BusEvent::Kind::CommandDone) continue;
            const std::string step = e.command.pulseEnd ? what + " (second edge)" : what;
            int failed = kExitOk;
            switch (e.outcome) {
                case BusOutcome::Mismatch:
                    m_err << "tervoltctl: " << step << ": " << e.why << '\n' << std::flush;
                    failed = kExitMismatch;
                    break;
                case BusOutcome::Silent:
                case BusOutcome::Garbled:
                    failed = Failure(step + ": " + e.why);
                    break;
                default:  // interrupted before it went out, or the line lost: said elsewhere
                    continue;
            }
            // The first failure decides the status, though later ones are still printed.
            if (rc == kExitOk) rc = failed;
            // Only a failed opening edge cuts the rest short. After a failed closing edge the
            // other pulses run their full width, because their own closing edges are still to
            // come.
            if (!e.command.pulseEnd) {
                scheduler.DropQueued(m_port.Now());
                scheduler.EndPulsesNow(m_port.Now());
            }
        }
        // The wait is over when the scheduler has nothing left to do, which includes the closing
        // edges and not just the commands submitted above.
        return scheduler.Idle();
    };
    for (;;) {
        const BusWait wait = m_runner.RunUntil(settled);
        if (wait == BusWait::Gone) {
            // Failures that arrived before the line was lost are printed first, ahead of the
            // message about the line.
            settled();
            return LineGone(what);
        }
        if (wait != BusWait::Interrupted) break;
        // Ctrl+C: the closing edges go out at once; the line must serve once more for them.
        m_interrupted = true;
        // A failure seen before the interruption keeps its status.
        if (rc == kExitOk) rc = kExitInterrupted;
        // An interruption ends the port's waiting until it is reset. With no reset function the
        // loop cannot wait again and stops here.
        if (!m_resetInterrupt) break;
        m_resetInterrupt();
    }
    // Collects events that came in after the stop condition last ran, so that their failures still
    // count towards rc.
    settled();
    return rc;
}

// Hands all pulses to the bridge in one call and reads back one answer per unit, in the order of
// units. Grouping equal failures keeps one cause from being printed once for every relay.
int Controller::PulseRemote(const ChannelChoice& channels, std::chrono::milliseconds width,
                            bool invert, const std::string& what) {
    const std::vector<int> units = channels.all ? std::vector<int>{0} : ChannelsOf(channels.mask);
    const std::vector<RemoteAnswer> answers =
        m_remote->Pulse(m_settings.address, units, width, invert);
    // Every failure is told once, with the relays it concerns (a lost broker concerns them
    // all); the first gives the status. Nothing is sent again from here: a relay whose answer
    // is missing is the bridge's to bring back, as it times every closing edge.
    struct Failed {
        BusOutcome outcome;
        std::string why;
        RelayBitmap relays;
    };
    std::vector<Failed> failed;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const RemoteAnswer& answer = answers.at(i);
        if (answer.state) {
            m_lastState = *answer.state;
            m_knowState = true;
        }
        if (answer.outcome == BusOutcome::Ok) continue;
        const RelayBitmap relay = units[i] == 0 ? kAllChannels : ChannelBit(units[i]);
        // Not answered: the relay may be held still, until the bridge ends the pulse on time.
        const std::string why =
            answer.outcome == BusOutcome::Gone
                ? answer.why + "; the pulse's end is the bridge's to send (status shows the relays)"
                : answer.why;
        // Outcome and wording must both agree for relays to share a message. If 1 and 5 of 1,5,8
        // are silent with the same text, one line reads "pulse 1,5,8: relays 1,5: ..." and channel
        // 8 is not mentioned.
        auto same = std::find_if(failed.begin(), failed.end(), [&](const Failed& f) {
            return f.outcome == answer.outcome && f.why == why;
        });
        if (same == failed.end())
            failed.push_back({answer.outcome, why, relay});
        else
            same->relays |= relay;
    }
    int rc = kExitOk;
    for (const Failed& f : failed) {
        // The relays are named only when the failure concerns part of the request. The size test
        // covers the unit 0, a single entry whose relay mask has 32 bits.
        const bool some =
            units.size() > 1 && std::popcount(f.relays) < static_cast<int>(units.size());
        const std::string step = some ? what + ": " +
                                            (std::popcount(f.relays) == 1 ? "relay " : "relays ") +
                                            FormatChannelList(f.relays)
                                      : what;
        const int status = Settle(f.outcome, f.why, step);
        // Settle runs for every group, so each is printed, but only the first sets the status.
        if (rc == kExitOk) rc = status;
    }
    return rc;
}

int Controller::Pulse(const ChannelChoice& channels, std::chrono::milliseconds width, bool invert) {
    const std::string what =
        "pulse " + (channels.all ? std::string("all") : FormatChannelList(channels.mask));
    int rc = PulseState(channels, width, invert, what);
    // Compares the board with the last reply, normally the one to the closing edge, so this finds
    // a relay that did not return after the pulse.
    if (rc == kExitOk) rc = Verify(channels.mask, what);
    if (rc) return m_interrupted ? Interrupted() : rc;
    PrintState(m_lastState, false);
    return kExitOk;
}

// A pulse with invert set, whose width is the time spent off. Everything said for Pulse about
// order, failure and verifying applies here as well.
int Controller::Cycle(const ChannelChoice& channels, std::chrono::milliseconds off) {
    const std::string what =
        "cycle " + (channels.all ? std::string("all") : FormatChannelList(channels.mask));
    int rc = PulseState(channels, off, true, what);
    if (rc == kExitOk) rc = Verify(channels.mask, what);
    if (rc) return m_interrupted ? Interrupted() : rc;
    PrintState(m_lastState, false);
    return kExitOk;
}

// Polls each address in turn. Normally a board is printed as soon as it is found; with document
// set the records are gathered and printed as one JSON array at the end.
int Controller::Scan(int from, int to, bool document) {
    // No retries on the first try, so an address without a board costs one timeout instead of
    // several.
    const BusTiming once{m_settings.timing.timeout, 0};
    int found = 0;
    std::vector<int> boards;
    json all = json::array();
    for (int a = from; a <= to; ++a) {
        // Every board answers the config address, so polling it would report a board that is not
        // at that address.
        if (a == CONFIG_ADDRESS) continue;
        // The progress text goes to the diagnostics stream and returns to the line start without a
        // newline. The escape sequence after the request erases it, so results do not land on top
        // of it.
        if (m_settings.progress)
            m_err << "\rscanning address " << a << " (" << from << ".." << to << ")  "
                  << std::flush;
        const BusRequest request = PollRequest(static_cast<std::uint8_t>(a));
        // A silent address is not asked again; garble is, since a stray byte can cause it.
        BusOutcome outcome = RunRequest(request, once).outcome;
        // Asked again with the full retries, so a single disturbed reply does not mark the address
        // as shared. If retries are set to 0 the first verdict stands.
        if (outcome == BusOutcome::Garbled && m_settings.timing.retries > 0)
            outcome = RunRequest(request, m_settings.timing).outcome;
        if (m_settings.progress) m_err << "\r\033[K" << std::flush;
        if (outcome == BusOutcome::Interrupted) {
            if (document) PrintLine(Dump(all));  // the boards found so far
            return Interrupted();
        }
        if (outcome == BusOutcome::Gone) return LineGone("scan");
        // Garbled replies count as a find, since something did answer at that address. Only
        // silence and the remaining outcomes are passed over.
        if (outcome != BusOutcome::Ok && outcome != BusOutcome::Garbled) continue;
        ++found;
        boards.push_back(a);
        const bool shared = outcome == BusOutcome::Garbled;
        // m_last belongs to the latest request, which is the repeated one if there was a repeat. A
        // garbled reply has no state to trust, so 0 only fills the variable and the record gets
        // null.
        const RelayBitmap bitmap = shared ? 0 : m_last.bitmap;
        const std::string note = "two or more boards may share this address";
        if (document) {
            all.push_back(
                BoardRecord(a, shared ? "garbled" : "ok", shared ? nullptr : &bitmap, Names(a)));
            continue;
        }
        switch (m_settings.format) {
            case OutputFormat::Text:
                PrintLine("address " + std::to_string(a) + ": " +
                          (shared ? "garbled replies: " + note
                                  : "on " + FormatChannelList(bitmap) + " (" +
                                        FormatBitmap(bitmap) + ")"));
                break;
            case OutputFormat::Env:
                PrintLine(shared ? "SHARED_" + std::to_string(a) + "=1"
                                 : "BOARD_" + std::to_string(a) + "=" + FormatBitmap(bitmap));
                break;
            case OutputFormat::Json:
                PrintLine(Dump(BoardRecord(a, shared ? "garbled" : "ok", shared ? nullptr : &bitmap,
                                           Names(a))));
                break;
        }
    }
    if (document) PrintLine(Dump(all));
    if (m_settings.format == OutputFormat::Env && !document) {
        // Lists shared addresses along with the proper ones: finds at 1 and 3 give BOARDS="1 3".
        // With no finds the line is still printed, with an empty list.
        std::string list;
        for (int a : boards) list += (list.empty() ? "" : " ") + std::to_string(a);
        PrintLine("BOARDS=\"" + list + "\"");
    }
    // The empty array or list has already been printed by now, so a reader gets well-formed output
    // together with the failing status.
    if (found == 0) {
        m_err << "tervoltctl: scan: no board answered at addresses " << from << ".." << to << '\n';
        return kExitSilent;
    }
    return kExitOk;
}

// The config address reaches every connected board, so one good reply does not prove there is only
// one board. The method prints an address only if nothing else arrives within the reply time.
int Controller::AddressGet() {
    if (const int rc = Transact(ReadAddressRequest(), "address get"))
        return m_interrupted ? Interrupted() : rc;
    const int address = m_last.reply[kFrameAddress];
    // Every board on the bus answers the config address: listen out the reply time for a
    // second answer, so that two boards are not taken for one. What came with the reply in
    // the same read counts too.
    std::vector<std::uint8_t> more;
    const std::vector<std::uint8_t>& received = m_last.received;
    const auto reply =
        std::search(received.begin(), received.end(), m_last.reply.begin(), m_last.reply.end());
    // The reply is located inside the raw bytes, and what follows it starts the collection of
    // extra bytes. Bytes before the reply are left out.
    if (reply != received.end()) more.assign(reply + m_last.reply.size(), received.end());
    // The deadline counts from the moment of sending, so the whole wait is one timeout however
    // many reads it takes. Any result other than Bytes ends the loop.
    for (BusWait wait = BusWait::Bytes; wait == BusWait::Bytes;)
        wait = m_port.Receive(more, m_last.sentAt + m_settings.timing.timeout);
    if (!more.empty()) {
        BusSniffer sniffer;
        sniffer.Feed(more.data(), more.size(), m_port.Now());
        sniffer.Flush();
        std::string others;
        // Picks the valid address replies out of the extra bytes: a reply from 1 followed by one
        // from 3 is reported as "address 1, 3". The kind is tested first, so the bytes of a short
        // stray are never indexed. If no such reply is found, the raw bytes are shown instead.
        for (const SniffedItem& item : sniffer.Take())
            if (item.kind == SniffedItem::Kind::Frame && item.checksumOk &&
                item.bytes[0] == REPLY_HEAD && item.bytes[2] == CMD_READ_ADDRESS)
                others += ", " + std::to_string(item.bytes[1]);
        return Failure("address get: more than one board answered (address " +
                       std::to_string(address) + others +
                       (others.empty() ? " and garbled bytes " + HexBytes(more) : std::string()) +
                       "); connect only the board to read");
    }
    return PrintAddress(address);
}

int Controller::AddressSet(std::uint8_t address) {
    if (const int rc =
            Transact(WriteAddressRequest(address), "address set " + std::to_string(address)))
        return m_interrupted ? Interrupted() : rc;
    // Reached only after an Ok outcome. The address shown is the one that was asked for, not one
    // read back separately.
    return PrintAddress(address);
}

int Controller::PrintAddress(std::uint8_t address) {
    switch (m_settings.format) {
        case OutputFormat::Text:
            PrintLine(std::to_string(address));
            break;
        case OutputFormat::Env:
            PrintLine("ADDRESS=" + std::to_string(address));
            break;
        case OutputFormat::Json:
            PrintLine(Dump(json{{"address", address}}));
            break;
    }
    return kExitOk;
}

// Prints one watch line for a board that answers. changed marks the channels to point out, and
// back says that the board was not answering properly before; only the text form shows back.
void Controller::PrintWatchState(BusClock::time_point at, RelayBitmap bitmap, RelayBitmap changed,
                                 bool back) {
    const int address = m_settings.address;
    switch (m_settings.format) {
        case OutputFormat::Text: {
            std::string line = WallTime(at, false) + " address " + std::to_string(address) +
                               ": on " + FormatChannelList(bitmap) + " (" + FormatBitmap(bitmap) +
                               ")";
            // The sign comes from the new state: bitmap 0x10 with changed 0x11 adds " -1 +5".
            for (int c : ChannelsOf(changed))
                line += ((bitmap & ChannelBit(c)) ? " +" : " -") + std::to_string(c);
            if (back) line += " (answering again)";
            PrintLine(line);
            break;
        }
        case OutputFormat::Env: {
            std::string line =
                "TIME=" + WallTime(at, true) + " LINK=ok BITMAP=" + FormatBitmap(bitmap);
            for (int c = 1; c <= kChannelCount; ++c)
                line += " CH" + std::to_string(c) + ((bitmap & ChannelBit(c)) ? "=1" : "=0");
            PrintLine(line);
            break;
        }
        case OutputFormat::Json: {
            json j{{"time", WallTime(at, true)}};
            // Merging the board record after the time keeps the time as the first key, with
            // changed added last. PrintWatchLink builds its record the same way, so readers find
            // the same keys in both.
            j.update(BoardRecord(address, "ok", &bitmap, Names(address)));
            j["changed"] = ChannelsOf(changed);
            PrintLine(Dump(j));
            break;
        }
    }
}

// The counterpart for a board that gives no state: bitmap, on and channels are null and changed is
// an empty list rather than missing.
void Controller::PrintWatchLink(BusClock::time_point at, bool silent) {
    const int address = m_settings.address;
    const char* name = silent ? "silent" : "garbled";
    switch (m_settings.format) {
        case OutputFormat::Text:
            PrintLine(WallTime(at, false) + " address " + std::to_string(address) + ": " +
                      (silent ? "silent" : "garbled replies"));
            break;
        case OutputFormat::Env:
            PrintLine("TIME=" + WallTime(at, true) + " LINK=" + name);
            break;
        case OutputFormat::Json: {
            json j{{"time", WallTime(at, true)}};
            j.update(BoardRecord(address, name, nullptr, Names(address)));
            j["changed"] = json::array();
            PrintLine(Dump(j));
            break;
        }
    }
}

// Polls without end and prints only when the link or the state differs from the last poll, so a
// steady board gives a single line. Ctrl+C is the normal way to stop and returns kExitOk.
int Controller::Watch(std::chrono::milliseconds interval) {
    if (m_remote) return WatchRemote();
    enum class Link { Unknown, Up, Silent, Garbled };
    Link link = Link::Unknown;
    RelayBitmap last = 0;
    for (;;) {
        const BusClock::time_point start = m_port.Now();
        const BusOutcome outcome =
            RunRequest(PollRequest(m_settings.address), m_settings.timing).outcome;
        if (outcome == BusOutcome::Interrupted) return kExitOk;
        if (outcome == BusOutcome::Gone) return LineGone("watch");
        const BusClock::time_point at = m_port.Now();
        if (outcome == BusOutcome::Ok) {
            const RelayBitmap bitmap = m_last.bitmap;
            // The first answer is printed even if no relay is on, because link is not Up yet.
            // Later, going from 0x01 to 0x11 gives changed 0x10, shown as " +5" in text.
            if (link != Link::Up || bitmap != last) {
                const RelayBitmap changed = link == Link::Unknown ? 0 : bitmap ^ last;
                PrintWatchState(at, bitmap, changed, link == Link::Silent || link == Link::Garbled);
            }
            link = Link::Up;
            last = bitmap;
        } else {
            const Link now = outcome == BusOutcome::Silent ? Link::Silent : Link::Garbled;
            // A board that stays silent is reported once. Going from silent to garbled, or back,
            // is a change and gets a line of its own.
            if (now != link) PrintWatchLink(at, now == Link::Silent);
            link = now;
        }
        if (!m_out) return kExitOk;  // nobody reads any more
        if (interval.count() > 0) {
            // Counted from the start of the poll, so the time the poll took is not added: with an
            // interval of 1000 ms and a poll of 40 ms it sleeps 960 ms. An interval of 0 polls
            // without pause.
            const BusWait wait = m_port.SleepUntil(start + interval);
            if (wait == BusWait::Interrupted) return kExitOk;
            if (wait == BusWait::Gone) return LineGone("watch");
        }
    }
}

int Controller::WatchRemote() {
    // Follows what the bridge publishes: its board's state and availability.
    enum class Link { Unknown, Up, Silent };
    Link link = Link::Unknown;
    // Separate from link because a state can be known while the board is silent; a bitmap of 0
    // could not stand for "unknown", as it also means every relay released.
    bool known = false;
    RelayBitmap last = 0;
    for (;;) {
        const RemoteEvent event = m_remote->NextEvent(m_settings.address);
        switch (event.kind) {
            case RemoteEvent::Kind::Interrupted:
                return kExitOk;
            case RemoteEvent::Kind::Gone:
                m_err << "tervoltctl: watch: " << event.why << '\n' << std::flush;
                return kExitPort;
            case RemoteEvent::Kind::Silent:
                if (link != Link::Silent) PrintWatchLink(event.at, true);
                link = Link::Silent;
                break;
            case RemoteEvent::Kind::Answering:
                // A board that returns is shown at once if a state is known. If none is, link goes
                // back to Unknown and the next State event prints the first line, with no changes
                // marked.
                if (link == Link::Silent && known) PrintWatchState(event.at, last, 0, true);
                if (link == Link::Silent) link = known ? Link::Up : Link::Unknown;
                break;
            case RemoteEvent::Kind::State:
                // While silent this is the last state known (a retained one): shown when the
                // board answers again, with the changes since the last line.
                if (link == Link::Silent) {
                    known = true;
                    last = event.state;
                    break;
                }
                // The same state published again prints nothing while the link is up, so repeated
                // messages do not repeat lines.
                if (link != Link::Up || !known || event.state != last) {
                    const RelayBitmap changed =
                        known && link != Link::Unknown ? event.state ^ last : 0;
                    PrintWatchState(event.at, event.state, changed, link == Link::Silent);
                }
                link = Link::Up;
                known = true;
                last = event.state;
                break;
        }
        if (!m_out) return kExitOk;  // nobody reads any more
    }
}

// In raw mode each read is printed as it came. Otherwise the bytes go through the sniffer, which
// may hold some back until more arrive or the line goes quiet, so one read can yield no items or
// several.
int Controller::Sniff(bool raw) {
    BusSniffer sniffer;
    std::vector<std::uint8_t> buffer;
    auto print = [&] {
        for (const SniffedItem& item : sniffer.Take()) {
            const bool frame = item.kind == SniffedItem::Kind::Frame;
            RelayFrame f{};
            // Only frames are copied: they have exactly 8 bytes, while a stray can have any
            // length.
            if (frame) std::copy(item.bytes.begin(), item.bytes.end(), f.begin());
            std::string verdict = "ok";
            if (frame && !item.checksumOk) {
                char text[32];
                // Shows the checksum that the frame's own bytes call for, next to the received
                // bytes, so the two can be compared.
                std::snprintf(text, sizeof text, "bad (should be %02x)", FrameChecksum(f));
                verdict = text;
            }
            switch (m_settings.format) {
                case OutputFormat::Text:
                    PrintLine(WallTime(item.at, false) + "  " +
                              (frame ? HexBytes(item.bytes) + "  checksum " + verdict + "  " +
                                           DescribeFrame(f)
                                     : "stray " + HexBytes(item.bytes)));
                    break;
                case OutputFormat::Env:
                    PrintLine("TIME=" + WallTime(item.at, true) +
                              " KIND=" + (frame ? "frame" : "stray") + " BYTES=\"" +
                              HexBytes(item.bytes) + "\"" +
                              (frame ? std::string(" CHECKSUM=") + (item.checksumOk ? "ok" : "bad")
                                     : ""));
                    break;
                case OutputFormat::Json: {
                    // Every key in every record; what a stray lacks is null.
                    const bool request = frame && f[kFrameHead] == REQUEST_HEAD;
                    // Only a set-all request and a status reply hold relay states. In other frames
                    // the same bytes mean something else, and the record gets null instead of a
                    // false bitmap.
                    const bool carriesBitmap =
                        frame && (request ? f[kFrameCommand] == CMD_SET_ALL
                                          : ClassifyReply(f) == ReplyKind::Status);
                    json j{{"time", WallTime(item.at, true)},
                           {"kind", frame ? "frame" : "stray"},
                           {"bytes", HexBytes(item.bytes)}};
                    j["checksum"] = frame ? json(item.checksumOk ? "ok" : "bad") : json(nullptr);
                    j["direction"] = frame ? json(request ? "request" : "reply") : json(nullptr);
                    j["address"] = frame ? json(f[kFrameAddress]) : json(nullptr);
                    j["command"] = frame ? json(f[kFrameCommand]) : json(nullptr);
                    j["bitmap"] = carriesBitmap ? json(ReadRelayBitmap(f)) : json(nullptr);
                    j["text"] = frame ? json(DescribeFrame(f)) : json(nullptr);
                    PrintLine(Dump(j));
                    break;
                }
            }
        }
    };
    for (;;) {
        // While bytes are held the wait is just sniffGap, after which Flush decides them. With
        // nothing held there is nothing to time, and the hour is simply a long deadline that
        // starts over.
        const BusClock::time_point deadline =
            m_port.Now() + (sniffer.Holding() ? m_settings.sniffGap
                                              : std::chrono::milliseconds(std::chrono::hours(1)));
        // Emptied before each read, so bytes already printed or fed are not handled twice.
        buffer.clear();
        const BusWait wait = m_port.Receive(buffer, deadline);
        const BusClock::time_point at = m_port.Now();
        switch (wait) {
            case BusWait::Bytes:
                if (raw) {
                    switch (m_settings.format) {
                        case OutputFormat::Json:
                            PrintLine(Dump(
                                json{{"time", WallTime(at, true)}, {"bytes", HexBytes(buffer)}}));
                            break;
                        case OutputFormat::Env:
                            PrintLine("TIME=" + WallTime(at, true) + " BYTES=\"" +
                                      HexBytes(buffer) + "\"");
                            break;
                        case OutputFormat::Text:
                            PrintLine(WallTime(at, false) + "  " + HexBytes(buffer));
                            break;
                    }
                } else {
                    sniffer.Feed(buffer.data(), buffer.size(), at);
                }
                break;
            case BusWait::Deadline:
                sniffer.Flush();
                break;
            case BusWait::Interrupted:
                // Bytes still held are decided and printed before leaving, so an unfinished frame
                // at the end of a capture is not lost.
                sniffer.Flush();
                print();
                return kExitOk;
            case BusWait::Gone:
                sniffer.Flush();
                print();
                return LineGone("sniff");
        }
        // In raw mode the sniffer was fed nothing, so this prints nothing.
        print();
        if (!m_out) return kExitOk;  // nobody reads any more
    }
}

int Controller::Expect(const ChannelChoice& channels, bool on, const std::string& what) {
    RelayBitmap bitmap = 0;
    if (const int rc = ReadState(bitmap, what)) return rc;
    // Every named channel must be in the asked state. With mask 0x11 and only channel 1 on, both
    // "on" and "off" fail, because 0x01 is neither 0x11 nor 0.
    if ((bitmap & channels.mask) == (on ? channels.mask : 0)) return kExitOk;
    m_err << "tervoltctl: " << what << ": failed; the board reports on "
          << FormatChannelList(bitmap) << " (" << FormatBitmap(bitmap) << ")\n"
          << std::flush;
    return kExitMismatch;
}

// Runs the steps in order and stops at the first failure, calling itself for the body of a repeat.
// The failure is already printed when it returns, unless it was an interruption, which Run
// reports.
int Controller::RunSteps(const std::vector<SequenceStep>& steps, const std::string& fileName) {
    using Kind = SequenceStep::Kind;
    // One JSON record per step done or failed, the same keys each time; a repeat has none of
    // its own, its steps have theirs.
    auto record = [&](const SequenceStep& step, const std::string& error) {
        if (m_settings.format != OutputFormat::Json || step.kind == Kind::Repeat) return;
        json j{{"file", fileName}, {"line", step.line}, {"step", step.text}};
        j["ok"] = error.empty();
        j["error"] = error.empty() ? json(nullptr) : json(error);
        // The last state known, perhaps from an earlier step: a wait after a switch repeats the
        // state of the switch. It is null until a board has reported one.
        j["bitmap"] = m_knowState ? json(m_lastState) : json(nullptr);
        j["on"] = m_knowState ? json(ChannelsOf(m_lastState)) : json(nullptr);
        PrintLine(Dump(j));
    };
    for (const SequenceStep& step : steps) {
        const std::string what = fileName + ":" + std::to_string(step.line) + ": " + step.text;
        // Clears the kept diagnostic, so a step that fails without printing one does not get an
        // earlier step's error in its record.
        m_errKept.Forget();
        int rc = kExitOk;
        switch (step.kind) {
            case Kind::On:
                rc = SwitchState(SwitchKind::On, step.channels, what);
                if (rc == kExitOk) rc = Verify(step.channels.mask, what);
                break;
            case Kind::Off:
                rc = SwitchState(SwitchKind::Off, step.channels, what);
                if (rc == kExitOk) rc = Verify(step.channels.mask, what);
                break;
            case Kind::Toggle:
                rc = SwitchState(SwitchKind::Toggle, step.channels, what);
                if (rc == kExitOk) rc = Verify(step.channels.mask, what);
                break;
            case Kind::Set:
                rc = Apply(kAllChannels, step.bitmap, true, what);
                if (rc == kExitOk) rc = Verify(kAllChannels, what);
                break;
            case Kind::Pulse:
                rc = PulseState(step.channels, step.duration, step.invert, what);
                if (rc == kExitOk) rc = Verify(step.channels.mask, what);
                break;
            case Kind::Expect:
                rc = Expect(step.channels, step.expectOn, what);
                break;
            case Kind::Wait: {
                const BusWait wait = m_port.SleepUntil(m_port.Now() + step.duration);
                // Nothing is printed here; the flag lets the error text below and the final
                // message in Run say that it was interrupted.
                if (wait == BusWait::Interrupted) m_interrupted = true, rc = kExitInterrupted;
                if (wait == BusWait::Gone) rc = LineGone(what);
                break;
            }
            case Kind::Repeat:
                // The first failure inside the body ends the repetition. A count of 0 runs nothing
                // and succeeds.
                for (long i = 0; i < step.count && rc == kExitOk; ++i)
                    rc = RunSteps(step.body, fileName);
                break;
        }
        if (rc) {
            // Going on would replace m_failedStep, the line that really failed, with the line of
            // the repeat.
            if (step.kind == Kind::Repeat) return rc;  // its failed step has spoken
            m_failedStep = what;
            // An interruption leaves no diagnostic to fetch, so its text is made here.
            std::string error = m_interrupted ? what + ": interrupted" : m_errKept.Last();
            if (error.empty()) error = what + ": failed";
            record(step, WithoutName(error));
            return rc;
        }
        record(step, "");
    }
    return kExitOk;
}

int Controller::Run(const std::vector<SequenceStep>& steps, const std::string& fileName) {
    if (const int rc = RunSteps(steps, fileName)) {
        if (!m_interrupted) return rc;
        // Names the innermost step that was cut short, which the plain message of Interrupted
        // could not do.
        m_err << "tervoltctl: " << m_failedStep << ": interrupted\n" << std::flush;
        return kExitInterrupted;
    }
    switch (m_settings.format) {
        case OutputFormat::Text:
            // A sequence made only of waits never hears from a board, so the line then ends after
            // "done".
            PrintLine(fileName + ": done" +
                      (m_knowState ? ", address " + std::to_string(m_settings.address) + " on " +
                                         FormatChannelList(m_lastState) + " (" +
                                         FormatBitmap(m_lastState) + ")"
                                   : std::string()));
            break;
        case OutputFormat::Env:
            if (m_knowState) PrintState(m_lastState, false);
            break;
        case OutputFormat::Json:
            // Nothing to add, as RunSteps has already printed a record for each step.
            break;
    }
    return kExitOk;
}
