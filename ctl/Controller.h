#pragma once
// The commands of tervoltctl over a bus line. Everything the user gave has been checked
// before a Controller exists: from here on every step goes on the wire.
#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ctl/Channels.h"
#include "ctl/Output.h"
#include "ctl/RemoteBus.h"
#include "ctl/Sequence.h"
#include "link/BusRunner.h"
#include "link/BusTransaction.h"

// Exit statuses; the help text, the man page and the README list the same.
enum ExitCode {
    kExitOk = 0,             // done and confirmed
    kExitMismatch = 1,       // the board reports another state (is-on: released; run: an expect)
    kExitUsage = 2,          // bad command line or sequence file; nothing was sent
    kExitSilent = 3,         // the board is silent, or its replies are garbled
    kExitPort = 4,           // the port cannot be opened, or went away
    kExitBusy = 5,           // another program holds the port
    kExitOutput = 6,         // standard output cannot be written (what was asked was done)
    kExitInterrupted = 130,  // stopped by a signal (not watch, not sniff)
};

enum class OutputFormat { Text, Env, Json };

struct ControllerSettings {
    std::uint8_t address = 1;
    BusTiming timing;
    std::chrono::nanoseconds quietGap = kQuietGap;  // after a reply, before the next request
    OutputFormat format = OutputFormat::Text;
    std::vector<std::string> captions;  // channels 1..32 at [1]..[32], UTF-8; may be empty
    // The captions of another address (scan), laid out as `captions`; may be empty.
    std::function<std::vector<std::string>(int address)> captionsOf;
    bool progress = false;                   // show progress on the error stream (a terminal)
    bool verify = false;                     // read the states back after a switch
    std::chrono::milliseconds sniffGap{50};  // quiet time that ends a partial frame
};

enum class SwitchKind { On, Off, Toggle };

class Controller {
public:
    Controller(BusPort& port, ControllerSettings settings, std::ostream& out, std::ostream& err);

    // Called after the port reported an interrupt, so that the line serves once more: the
    // second edge of a pulse still goes out, so the pulse ends as it would have.
    void SetInterruptReset(std::function<void()> reset) { m_resetInterrupt = std::move(reset); }
    // Requests go to `remote` instead of the port's line; the port then only keeps time.
    void SetRemote(RemoteBus* remote) { m_remote = remote; }

    int Status();
    int Switch(SwitchKind kind, const ChannelChoice& channels);
    int Set(RelayBitmap bitmap);
    int IsOn(int channel);
    int Pulse(const ChannelChoice& channels, std::chrono::milliseconds width, bool invert);
    // Off, wait `off`, on: a pulse inverted, by the name power-cycling tools give it.
    int Cycle(const ChannelChoice& channels, std::chrono::milliseconds off);
    // `document`: one JSON array of every board that answered, printed at the end.
    int Scan(int from, int to, bool document = false);
    int AddressGet();
    int AddressSet(std::uint8_t address);
    int Watch(std::chrono::milliseconds interval);
    int Sniff(bool raw);
    int Run(const std::vector<SequenceStep>& steps, const std::string& fileName);

private:
    int Transact(const BusRequest& request, const std::string& what);
    // The exit status of a request's end, said on the error stream when it failed.
    int Settle(BusOutcome outcome, const std::string& why, const std::string& what);
    // Through a remote bus: the other end resolves each toggle as it goes out.
    int ToggleRemote(const ChannelChoice& channels, const std::string& what);
    // Through a remote bus: one request per unit, all at once; the other end times and sends
    // each closing edge.
    int PulseRemote(const ChannelChoice& channels, std::chrono::milliseconds width, bool invert,
                    const std::string& what);
    // One request through the scheduler with `timing`; the result is also kept in m_last.
    const BusRunResult& RunRequest(const BusRequest& request, const BusTiming& timing);
    int WatchRemote();
    void PrintWatchState(BusClock::time_point at, RelayBitmap bitmap, RelayBitmap changed,
                         bool back);
    void PrintWatchLink(BusClock::time_point at, bool silent);
    int ReadState(RelayBitmap& bitmap, const std::string& what);
    int Apply(RelayBitmap mask, RelayBitmap bits, bool setAll, const std::string& what);
    int SwitchState(SwitchKind kind, const ChannelChoice& channels, const std::string& what);
    int PulseState(const ChannelChoice& channels, std::chrono::milliseconds width, bool invert,
                   const std::string& what);
    int Expect(const ChannelChoice& channels, bool on, const std::string& what);
    // With `verify`: a separate poll must show the channels in `mask` as the board's reply to
    // the switch did.
    int Verify(RelayBitmap mask, const std::string& what);
    int RunSteps(const std::vector<SequenceStep>& steps, const std::string& fileName);
    int Failure(const std::string& what);
    int Interrupted();
    int LineGone(const std::string& what);

    void PrintState(RelayBitmap bitmap, bool perChannel);
    // Prints a board's address in the chosen format; returns the exit status of a success.
    int PrintAddress(std::uint8_t address);
    void PrintLine(const std::string& line);
    std::string WallTime(BusClock::time_point at, bool iso) const;
    std::string Caption(int channel) const;
    // The 32 captions of `address`, "" where it has none.
    std::vector<std::string> Names(int address) const;

    BusPort& m_port;
    ControllerSettings m_settings;
    std::ostream& m_out;
    LastLineKeeper m_errKept;  // what went to the error stream, for a failed step's record
    std::ostream m_errStream;
    std::ostream& m_err;
    BusRunner m_runner;
    BusRunResult m_last;  // the last request's end
    std::function<void()> m_resetInterrupt;
    RemoteBus* m_remote = nullptr;
    bool m_interrupted = false;
    RelayBitmap m_lastState = 0;  // what the last status reply showed
    bool m_knowState = false;
    std::string m_failedStep;  // "FILE:LINE: step" of the step a run stopped at
};
