// tervoltd: the bus service. It owns one serial bus and serves its relay boards through its
// faces (MQTT, Modbus TCP, HTTP).
#include <mosquitto.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "serial/BridgeAnnounce.h"
#include "serial/ComPortNames.h"
#include "service/Config.h"
#include "service/Log.h"
#include "service/core/BusCore.h"
#include "service/http/HttpFace.h"
#include "service/modbus/ModbusFace.h"
#include "service/mqtt/MqttFace.h"
#include "startup/BoundedFile.h"
#include "startup/StopSignals.h"

namespace {

const char* const kUsage =
    "Usage: tervoltd --config FILE [--check]\n"
    "Serves the relay boards of one serial bus to its clients: over MQTT, Modbus TCP and HTTP.\n"
    "\n"
    "  --config FILE   the configuration file; a commented example with every key:\n"
    "                  " TERVOLTD_EXAMPLE
    "\n"
    "  --check         check the configuration, the password, TLS and name files, then exit\n"
    "  --version       the version\n"
    "  --help          this text\n"
    "\n"
    "SIGHUP reads the channel name file again (the captions of discovery and the web page).\n"
    "Exit status: 0 after SIGTERM or SIGINT, 2 for a bad command line or configuration,\n"
    "1 for other failures.\n";

// The device behind the configured port, as a program that finds it busy will name it.
std::string DeviceOfPort(const std::string& port) {
    // A port that parses to a nonzero COM number is resolved to its target first; if no device is
    // mapped to it, the configured text itself is returned. Every other port goes straight to
    // DeviceBehind.
    const std::optional<PortSpec> spec = ParsePortSpec(port);
    if (spec && spec->comNumber != 0) {
        const ComPortTarget target = ResolveComPort(spec->comNumber);
        return target.device.empty() ? port : DeviceBehind(target.device);
    }
    return DeviceBehind(port);
}

// Copies the [modbus] values into the face's own type. The units live only in the key names, so
// they are fixed here: the write timeout is in milliseconds, the idle timeout in seconds.
ModbusSettings ModbusSettingsOf(const ServiceConfig& config) {
    ModbusSettings settings;
    settings.listen = config.modbusListen;
    settings.allowFrom = config.modbusAllowFrom;
    settings.readOnly = config.modbusReadOnly;
    settings.defaultUnit = config.modbusDefaultUnit;
    settings.staleAfter = config.modbusStaleAfter;
    settings.writeTimeout = std::chrono::milliseconds(config.modbusWriteTimeoutMs);
    settings.maxClients = static_cast<std::size_t>(config.modbusMaxClients);
    settings.idleTimeout = std::chrono::seconds(config.modbusIdleTimeoutS);
    return settings;
}

// The [http] settings, with the password and TLS files read; false with the reason.
bool HttpSettingsOf(const ServiceConfig& config, HttpSettings& settings, std::string& error) {
    // httpListen is dereferenced without a test, so it must hold a value; main comes here only
    // when httpFace is set.
    settings.listen = *config.httpListen;
    settings.readOnly = config.httpReadOnly;
    settings.hostNames = HostNames{config.httpServerNames, config.httpTrustedProxies};
    // The machine's own name too: Home Assistant's link to the page names it, and no page of
    // another site can be reached under it.
    std::string own, why;
    // The name is added only if it parses as a server name, is not localhost and is not in the
    // configured list already, so no duplicate arises.
    if (ParseServerName(ThisHostName(), own, why) && own != "localhost" &&
        std::find(settings.hostNames.serverNames.begin(), settings.hostNames.serverNames.end(),
                  own) == settings.hostNames.serverNames.end())
        settings.hostNames.serverNames.push_back(own);
    // An unnamed bus goes by its port, the same fallback main uses in the announcement.
    settings.bus = config.bus.empty() ? config.port : config.bus;
    settings.namesFile = config.namesFile;
    settings.maxClients = static_cast<std::size_t>(config.httpMaxClients);
    // The key counts KiB and the face takes bytes: 64 becomes 65536.
    settings.eventBuffer = static_cast<std::size_t>(config.httpEventBufferKiB) * 1024;
    settings.requestTimeout = std::chrono::seconds(config.httpRequestTimeoutS);
    if (!config.httpPasswordFile.empty() &&
        !ReadHttpUsers(config.httpPasswordFile, settings.users, error)) {
        // ReadHttpUsers has put its reason in error; the place in the configuration is set in
        // front of it, so the user sees which key to mend.
        error = config.Where("http", "password_file") + "[http] password_file: " + error;
        return false;
    }
    // Pairs each configured path with the setting its content goes to. The pointers refer to
    // config and settings, so writing through pem fills the caller's object.
    const std::pair<const std::string*, std::string*> pems[] = {
        {&config.httpCertFile, &settings.certPem}, {&config.httpKeyFile, &settings.keyPem}};
    for (const auto& [path, pem] : pems) {
        // An empty path means the key was not given, and its PEM text stays as it was.
        if (path->empty()) continue;
        // At most 1 MiB (1 << 20 bytes) is asked for, so a wrong path to some huge file cannot
        // fill memory.
        BoundedFile file = ReadBoundedFile(*path, 1 << 20);
        if (!file.Ok()) {
            // The paths are told apart by address, not by text, so the right key is named even
            // when both keys point to the same file.
            error = config.Where("http", path == &config.httpCertFile ? "cert_file" : "key_file") +
                    "[http] " + file.ErrorText();
            return false;
        }
        *pem = std::move(file.content);
    }
    return true;
}

// Announces the holding the first time the core opens the line (for a service without MQTT).
class HoldingAnnouncer final : public CoreFace {
public:
    explicit HoldingAnnouncer(std::function<void()> announce) : m_announce(std::move(announce)) {}
    const char* FaceName() const override { return "announce"; }
    // This face waits for nothing: it adds no descriptor and no deadline, and acts only when the
    // core reports a change of the line.
    void Prepare(Clock::time_point, std::vector<pollfd>&, Clock::time_point&) override {}
    void Ready(Clock::time_point, const pollfd*, std::size_t) override {}
    void LineChanged(bool up) override {
        // Only the first rise of the line counts. After up, down, up the callback has still run
        // once, because m_done is never cleared.
        if (up && !m_done) {
            m_done = true;
            m_announce();
        }
    }

private:
    std::function<void()> m_announce;
    bool m_done = false;
};

// SIGHUP, on a signalfd of its own: the faces take the channel name file again.
class NamesReload final : public CoreFace {
public:
    // The descriptor is borrowed: this class does not close it, and main does so after the loop
    // has ended.
    NamesReload(int fd, std::function<void()> reload) : m_fd(fd), m_reload(std::move(reload)) {}
    const char* FaceName() const override { return "reload"; }
    void Prepare(Clock::time_point, std::vector<pollfd>& fds, Clock::time_point&) override {
        // Ready reads this entry back as fds[0], so it must stay the first one this face adds.
        fds.push_back({m_fd, POLLIN, 0});
    }
    void Ready(Clock::time_point, const pollfd* fds, std::size_t count) override {
        // No entry or no event means no hang-up is waiting, so the descriptor is not read.
        if (count == 0 || fds[0].revents == 0) return;
        // Several hang-ups in one wait are one reload.
        if (TakeSignals(m_fd) != 0) m_reload();
    }

private:
    int m_fd;
    std::function<void()> m_reload;
};

}  // namespace

// Reads the options, loads and checks the configuration, takes over the signals, builds the
// configured faces around one core and runs it. Failures up to the signal setup return at once;
// later ones set status and fall through to the common cleanup.
int main(int argc, char** argv) {
    // Set before anything can be logged, so that configuration errors already come out in the
    // right form.
    SetLogForJournal(LogForJournalFromEnvironment());
    std::string configPath;
    bool checkOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options are handled from left to right: --help and --version end the program where they
        // stand, while an unknown option before them has already returned 2.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("tervoltd %s\n", TERVOLT_VERSION);
            return 0;
        }
        if (arg == "--check") {
            checkOnly = true;
        } else if (arg == "--config" && i + 1 < argc) {
            // Takes the next argument as the value and steps over it. A --config with nothing
            // after it fails the test above and ends in the unknown or incomplete branch. If the
            // option is repeated, the last one wins.
            configPath = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            // 9 is the length of "--config=". With nothing after the sign the path is empty, which
            // the test below the loop catches.
            configPath = arg.substr(9);
        } else {
            std::fprintf(stderr, "tervoltd: unknown or incomplete option %s\n%s", arg.c_str(),
                         kUsage);
            return 2;
        }
    }
    if (configPath.empty()) {
        std::fprintf(stderr, "tervoltd: --config FILE is required\n%s", kUsage);
        return 2;
    }

    ConfigError configError;
    const auto config = LoadConfig(configPath, configError);
    if (!config) {
        LOG_ERROR("bad configuration: %s", configError.Text().c_str());
        return 2;
    }
    // The level comes from the configuration, so messages about loading it were logged before this
    // applies.
    SetLogLevel(config->logLevel);
    std::string password;
    // Read ahead of the other file checks because the text itself is needed later, by the MQTT
    // face. Without the key the password stays empty.
    if (!config->passwordFile.empty()) {
        std::string error;
        if (!ReadPasswordFile(config->passwordFile, password, error)) {
            LOG_ERROR("bad configuration: %s%s", config->Where("mqtt", "password_file").c_str(),
                      error.c_str());
            return 2;
        }
    }
    // The same checks for --check and the run, so a service that passed --check starts.
    FileCheck files = CheckFiles(*config);
    // --check also looks at the port; the run waits for an absent port and retries a refused one.
    if (checkOnly) {
        files.Add(CheckPort(*config, AdviceForEnvironment()));
        files.Add(CheckListenPorts(*config, BindPrivilegeOfThisProcess()));
    }
    // Warnings are logged for the check and for the run, but only errors end the program.
    for (const std::string& warning : files.warnings) LOG_WARNING("%s", warning.c_str());
    for (const std::string& error : files.errors) LOG_ERROR("bad configuration: %s", error.c_str());
    // This comes before the checkOnly branch, so a failed --check exits with 2 just as a failed
    // start does.
    if (!files.errors.empty()) return 2;
    if (checkOnly) {
        std::printf("%s: configuration is good%s\n", configPath.c_str(),
                    files.warnings.empty() ? "" : " (see the warnings)");
        return 0;
    }

    // SIGTERM and SIGINT end the loop like any other event, SIGHUP reloads the names; a broken
    // broker socket is an error return, never a signal.
    signal(SIGPIPE, SIG_IGN);
    std::string signalError;
    const int stopFd = OpenSignalFd({SIGINT, SIGTERM}, signalError);
    if (stopFd < 0) {
        LOG_ERROR("cannot take over the stop signals: %s", signalError.c_str());
        return 1;
    }
    const int hangupFd = OpenSignalFd({SIGHUP}, signalError);
    if (hangupFd < 0) {
        LOG_ERROR("cannot take over SIGHUP: %s", signalError.c_str());
        // From here on a return must give back the first descriptor as well.
        close(stopFd);
        return 1;
    }

    mosquitto_lib_init();
    int status = 0;
    {
        // The block bounds the lives of the core and the faces: all of them are destroyed at its
        // closing brace, before the mosquitto library is cleaned up.
        CoreSettings settings;
        settings.port = config->port;
        settings.bus.boards = config->addresses;
        // The units differ by key: poll interval and state age are milliseconds, the quiet gap is
        // microseconds.
        settings.bus.pollInterval = std::chrono::milliseconds(config->pollInterval);
        settings.bus.maxStateAge = std::chrono::milliseconds(config->maxStateAge);
        settings.bus.quietGap = std::chrono::microseconds(config->quietGapUs);
        settings.interlocks = config->interlock;
        // Declared ahead of the faces, so it is destroyed after them; they are built with a
        // reference to it.
        BusCore core(settings);
        LOG_INFO("tervoltd %s: bus %s on %s, boards %zu", TERVOLT_VERSION, config->bus.c_str(),
                 config->port.c_str(), config->addresses.size());
        std::unique_ptr<MqttFace> mqtt;
        std::unique_ptr<ModbusFace> modbus;
        std::unique_ptr<HttpFace> http;
        BridgeAnnounce announce;
        // Tells tervoltctl and the panel, when they find the port busy, who holds it and where
        // the same bus is reached.
        const auto announceHolding = [&] {
            // The values are matched by position, so their order must follow the fields of
            // BridgeAnnouncement.
            BridgeAnnouncement announcement{
                ::getpid(),           DeviceOfPort(config->port),
                config->port,         config->host,
                config->BrokerPort(), config->Tls(),
                config->baseTopic,    config->bus.empty() ? config->port : config->bus};
            announcement.mqtt = config->mqttFace;
            // http is captured by reference and looked at when the announcement is made, not when
            // the lambda is defined. The page's address is therefore included although the HTTP
            // face is created further down.
            if (http) announcement.web = http->LocalUrl();
            std::string why;
            // Failing to write the announcement is only a warning; the bus is served all the same.
            if (announce.Write(announcement, why))
                LOG_INFO("announced in %s", announce.Path().c_str());
            else
                LOG_WARNING("cannot announce the bus for tervoltctl: %s", why.c_str());
        };
        // Built in either case, but added to the core only when there is no MQTT face, so the
        // holding is announced by one route, not by both.
        HoldingAnnouncer announcer(announceHolding);
        std::string error;
        if (config->mqttFace) {
            mqtt = std::make_unique<MqttFace>(*config, password, core);
            if (!mqtt->Init(error)) {
                LOG_ERROR("bad configuration: %s", error.c_str());
                // A failed Init counts as a configuration fault and gives 2, while a Modbus or
                // HTTP face that does not start gives 1.
                status = 2;
            } else {
                core.AddFace(mqtt.get());
                // Each face's write permission is kept in the core under the face's name, so
                // SetReadOnly must be given the same name the face reports.
                core.SetReadOnly(mqtt->FaceName(), config->mqttReadOnly);
                // Once the bus is ours on the broker, never for a service that stops for
                // another.
                mqtt->OnHeld(announceHolding);
            }
        } else {
            // Without a broker to settle who serves the bus, holding the line is enough.
            core.AddFace(&announcer);
        }
        // A face is tried only while status is 0, so the first failure decides the exit status and
        // no later face starts.
        if (status == 0 && config->modbusFace) {
            modbus = std::make_unique<ModbusFace>(ModbusSettingsOf(*config), core);
            if (!modbus->Start(error)) {
                LOG_ERROR("%s", error.c_str());
                status = 1;
            } else {
                core.AddFace(modbus.get());
                core.SetReadOnly(modbus->FaceName(), config->modbusReadOnly);
            }
        }
        if (status == 0 && config->httpFace) {
            HttpSettings settings;
            // Unreadable password or TLS files are configuration faults (2), unlike a failing
            // Start below (1).
            if (!HttpSettingsOf(*config, settings, error)) {
                LOG_ERROR("bad configuration: %s", error.c_str());
                status = 2;
            } else {
                // settings is given away here and must not be used afterwards.
                http = std::make_unique<HttpFace>(std::move(settings), core);
                if (!http->Start(error)) {
                    LOG_ERROR("%s", error.c_str());
                    status = 1;
                } else {
                    core.AddFace(http.get());
                    core.SetReadOnly(http->FaceName(), config->httpReadOnly);
                    // The counts are taken afresh at each call. A face that is not configured has
                    // no entry at all, and MQTT counts as a fixed 1 for its broker connection.
                    http->SetClientCounts([&] {
                        std::map<std::string, std::size_t> counts;
                        if (modbus) counts["modbus"] = modbus->Clients();
                        if (mqtt) counts["mqtt"] = 1;
                        return counts;
                    });
                }
            }
        }
        // The faces are tested when the signal comes, since either pointer may be null. The Modbus
        // face is not told, as it has no part in the names.
        NamesReload reload(hangupFd, [&] {
            LOG_INFO("SIGHUP: reading the channel name file %s again", config->namesFile.c_str());
            if (mqtt) mqtt->NamesChanged();
            if (http) http->NamesChanged();
        });
        core.AddFace(&reload);
        // The loop runs only if every configured face came up, and its result becomes the exit
        // status. stopFd is how the stop signals reach it.
        if (status == 0) status = core.Run(stopFd);
    }
    // Reached on success and on face failures alike. The faces are gone by now, so nothing built
    // on the library outlives it, and the signal descriptors close after their last reader.
    mosquitto_lib_cleanup();
    close(hangupFd);
    close(stopFd);
    return status;
}
