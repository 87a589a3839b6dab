/*
 * Turns an ini file into a ServiceConfig, or into one error with its line, and then tests the
 * result against the machine. LoadConfig bounds the file, lets inih pull lines through ReadLine
 * and push each key to Parser::Handle, and after that checks what no single key can show and fills
 * in defaults. It stops at the first error. CheckFiles, CheckPort and CheckListenPorts take a
 * loaded config and collect errors and warnings instead, with the lines recorded while parsing.
 * Those line numbers come from the LineReader that the reading side and the parser share.
 */
#include "service/Config.h"
#include "mqtt/Answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "link/BusScheduler.h"
#include "mqtt/Topics.h"
#include "serial/ComPortNames.h"
#include "service/http/HttpAuth.h"
#include "startup/BoundedFile.h"

namespace {

// A section with setters in Parser::Handle has to stand here as well: LoadConfig refuses a header
// that is not in this set, even if its keys were accepted. The set also feeds the suggestions for
// misspelt sections.
const std::set<std::string> kSections = {"serial",    "mqtt", "homeassistant", "modbus", "http",
                                         "interlock", "log"};

// inih's line buffer in its smallest build; longer lines are refused before parsing, so no
// build of the library ever sees a line cut in two.
constexpr std::size_t kMaxLine = 190;
constexpr std::size_t kLongestConfigFile = 1 << 20;
// The first line is all that is used; a password file is small.

struct LineReader {
    std::istringstream in;
    // Number of the line handed to inih last, counted from 1. inih calls the handler while it
    // works on that line, so Parser takes it as the place of the current key.
    int line = 0;
    // Every "[section]" line, also one with no key below it (inih reports only keys): the
    // line of its first.
    std::map<std::string, int> sections;
};

// inih reads through this, so the handler knows the line it is given.
char* ReadLine(char* str, int num, void* stream) {
    // Works as fgets does for inih: at most num - 1 characters and a zero, or null at the end.
    // Lines are counted here, one per call, so both sides agree on the numbers.
    auto* reader = static_cast<LineReader*>(stream);
    std::string text;
    if (!std::getline(reader->in, text)) return nullptr;
    ++reader->line;
    const std::size_t open = text.find_first_not_of(" \t");
    if (open != std::string::npos && text[open] == '[') {
        const std::size_t close = text.find(']', open);
        // The name is what stands between the brackets, with blanks before them skipped: "  [mqtt]
        // ; broker" records "mqtt". A second header of the same name changes nothing, as emplace
        // keeps the first.
        if (close != std::string::npos)
            reader->sections.emplace(text.substr(open + 1, close - open - 1), reader->line);
    }
    text += '\n';
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(num - 1));
    std::memcpy(str, text.data(), n);
    str[n] = '\0';
    return str;
}

// Edits from one word to the other, a swap of two neighbours counting as one.
std::size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits from the first i letters of a to the first j of b, so the
    // answer stands in the last corner. Row and column 0 are plain insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // The swap of neighbours: "prot" to "port" counts 1 here, where two single changes
            // would count 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// The known word nearest to `word`, when it is near enough to be a slip of the keyboard (about
// one edit in three letters); empty otherwise.
std::string Nearest(const std::string& word, const std::vector<std::string>& known) {
    std::string best;
    std::size_t bestDistance = 0;
    for (const std::string& candidate : known) {
        const std::size_t distance = EditDistance(word, candidate);
        // A third of the candidate's length, but at least one edit: "mqtt" allows 1, so "mqqt"
        // finds it, and "homeassistant" with 13 letters allows 4. Distance 0 is left out, as a
        // word is no correction of itself. Among equals the earlier candidate stays.
        if (distance == 0 || distance > std::max<std::size_t>(1, candidate.size() / 3)) continue;
        if (best.empty() || distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

// "unknown section [mqqt]; did you mean [mqtt]?"
std::string UnknownSection(const std::string& section) {
    const std::string near =
        Nearest(section, std::vector<std::string>(kSections.begin(), kSections.end()));
    return "unknown section [" + section + "]" +
           (near.empty() ? "" : "; did you mean [" + near + "]?");
}

// What an unknown key in [section] may have meant: the same key where it belongs, or the
// nearest known key of the section, or the nearest of another section.
std::string KeySuggestion(const std::string& section, const std::string& key,
                          const std::vector<std::string>& knownIds) {
    // knownIds are "section.key"; placed collects the sections where this very key is known, which
    // is the best hint and therefore tried first.
    std::vector<std::string> here, elsewhere, placed;
    for (const std::string& id : knownIds) {
        const std::size_t dot = id.find('.');
        const std::string idSection = id.substr(0, dot);
        const std::string idKey = id.substr(dot + 1);
        if (idSection == section) {
            here.push_back(idKey);
        } else {
            elsewhere.push_back(id);
            if (idKey == key) placed.push_back("[" + idSection + "]");
        }
    }
    if (!placed.empty()) {
        std::string where;
        // Three places read as a list: read_only under [serial] gives "[http], [modbus] or
        // [mqtt]", in the sorted order of the setters.
        for (std::size_t i = 0; i < placed.size(); ++i)
            where += (i == 0 ? "" : i + 1 == placed.size() ? " or " : ", ") + placed[i];
        return "; it belongs in " + where;
    }
    if (const std::string near = Nearest(key, here); !near.empty())
        return "; did you mean \"" + near + "\"?";
    // Only when the section itself has nothing near. The nearest bare key is found first, then the
    // first id that carries it gives the section to name.
    std::vector<std::string> keysElsewhere;
    for (const std::string& id : elsewhere) keysElsewhere.push_back(id.substr(id.find('.') + 1));
    if (const std::string near = Nearest(key, keysElsewhere); !near.empty()) {
        for (const std::string& id : elsewhere) {
            if (id.substr(id.find('.') + 1) == near)
                return "; did you mean \"" + near + "\" in [" + id.substr(0, id.find('.')) + "]?";
        }
    }
    return {};
}

// Takes the whole text or nothing: "12x", "0x10", "+5", " 5" and an empty text are refused, and so
// is a number too large for long. value may have been written even when the result is false, so
// callers use it only after true.
bool ParseInt(const std::string& text, long low, long high, long& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    return ec == std::errc() && ptr == end && !text.empty() && value >= low && value <= high;
}

// Milliseconds with up to three decimals ("3.6", "0", "12"), as whole microseconds.
bool ParseMilliseconds(const std::string& text, long low, long high, long& micros) {
    // A bare ".5" fails, because the part before the point must be a number of its own, and "3."
    // fails for want of decimals.
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    long ms = 0;
    if (!ParseInt(whole, low, high, ms)) return false;
    if (dot != std::string::npos && (fraction.empty() || fraction.size() > 3 ||
                                     fraction.find_first_not_of("0123456789") != std::string::npos))
        return false;
    // Pads the decimals to three places: "3.6" has 6, 0, 0, so part is 600 and the result 3600
    // microseconds.
    long part = 0;
    for (std::size_t i = 0; i < 3; ++i)
        part = part * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    micros = ms * 1000 + part;
    // Compared again with the decimals in: with a limit of 100, "100.0" passes but "100.5" gives
    // 100500 and does not.
    return micros <= high * 1000;
}

// Compares in lower case, so "On" and "TRUE" count. An unknown word leaves value as it was.
bool ParseBool(const std::string& text, bool& value) {
    std::string lower;
    for (const char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "on" || lower == "true" || lower == "yes" || lower == "1") {
        value = true;
        return true;
    }
    if (lower == "off" || lower == "false" || lower == "no" || lower == "0") {
        value = false;
        return true;
    }
    return false;
}

// Splits at commas and keeps the order given. An empty item, as in "1,,2", is refused as no
// address, while an empty text ends in "no address given". On failure out may hold the addresses
// read so far.
bool ParseAddresses(const std::string& text, std::vector<std::uint8_t>& out, std::string& why) {
    out.clear();
    std::string item;
    std::istringstream list(text);
    std::set<long> seen;
    while (std::getline(list, item, ',')) {
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? "" : item.substr(first, last - first + 1);
        long value = 0;
        if (!ParseInt(item, 0, 255, value)) {
            why = "\"" + item + "\" is not a board address (0..255)";
            return false;
        }
        if (value == 0xF5) {
            why = "245 (0xF5) is the configuration address, not a board's";
            return false;
        }
        if (!seen.insert(value).second) {
            why = "address " + item + " is listed twice";
            return false;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    if (out.empty()) {
        why = "no address given";
        return false;
    }
    return true;
}

// State for one run of inih. Handle writes accepted values into config and notes each key's line;
// LoadConfig reads config, firstError and seenAt when the run is over. inih may go on after a
// refused value, so failed and firstError hold on to the first report.
struct Parser {
    ServiceConfig config;
    LineReader* reader = nullptr;
    ConfigError firstError;
    bool failed = false;
    std::map<std::string, int> seenAt;  // "section.key" -> line, for repeated keys

    void Fail(const std::string& message) {
        if (failed) return;
        failed = true;
        firstError.line = reader->line;
        firstError.message = message;
    }

    // Called once per key. Looks up "section.key" in a table of setters, each of which parses the
    // value into its field or explains in why what is wrong. Returns 1 for accepted and 0 for
    // refused, as inih expects, and a 0 comes only after a Fail.
    int Handle(const std::string& section, const std::string& key, const std::string& value) {
        const std::string id = section + "." + key;
        // One line per interlock group.
        const auto [where, inserted] = seenAt.emplace(id, reader->line);
        // Every key but interlock.group may stand once. Groups add up, so repeats are allowed
        // there, and seenAt keeps the line of the first.
        if (!inserted && id != "interlock.group") {
            Fail("[" + section + "] " + key + " is set again (first on line " +
                 std::to_string(where->second) + ")");
            return 0;
        }
        using Setter = std::function<bool(const std::string&, std::string&)>;
        // These three makers return setters that hold a reference to a field of config. The table
        // is rebuilt on each call and does not outlive it, so the references stay valid.
        auto text = [](std::string& field, bool mayBeEmpty = true) {
            return [&field, mayBeEmpty](const std::string& v, std::string& why) {
                if (!mayBeEmpty && v.empty()) {
                    why = "must not be empty";
                    return false;
                }
                field = v;
                return true;
            };
        };
        auto number = [](int& field, long low, long high) {
            return [&field, low, high](const std::string& v, std::string& why) {
                long n = 0;
                if (!ParseInt(v, low, high, n)) {
                    why = "\"" + v + "\" is not a number from " + std::to_string(low) + " to " +
                          std::to_string(high);
                    return false;
                }
                field = static_cast<int>(n);
                return true;
            };
        };
        auto flag = [](bool& field) {
            return [&field](const std::string& v, std::string& why) {
                if (!ParseBool(v, field)) {
                    why = "\"" + v + "\" is not true or false";
                    return false;
                }
                return true;
            };
        };
        ServiceConfig& c = config;
        // The keys of this map are the accepted settings and also the words KeySuggestion picks
        // from, so an entry added here needs no second list of keys; a new section still needs its
        // place in kSections.
        const std::map<std::string, Setter> setters = {
            {"serial.port", text(c.port, false)},
            {"serial.addresses",
             [&c](const std::string& v, std::string& why) {
                 return ParseAddresses(v, c.addresses, why);
             }},
            {"serial.bus",
             [&c](const std::string& v, std::string& why) {
                 if (!IsBusName(v)) {
                     why = "\"" + v + "\" may hold only letters, digits, '_' and '-' (1 to 64)";
                     return false;
                 }
                 c.bus = v;
                 return true;
             }},
            {"serial.names", text(c.namesFile, false)},
            {"serial.poll_interval", number(c.pollInterval, 10, 60000)},
            {"serial.max_state_age", number(c.maxStateAge, 10, 3600000)},
            {"serial.quiet_gap",
             [&c](const std::string& v, std::string& why) {
                 if (!ParseMilliseconds(v, 0, 100, c.quietGapUs)) {
                     why = "\"" + v + "\" is not a number of milliseconds from 0 to 100";
                     return false;
                 }
                 return true;
             }},
            {"mqtt.host", text(c.host, false)},
            {"mqtt.port", number(c.brokerPort, 1, 65535)},
            {"mqtt.client_id",
             [&c](const std::string& v, std::string& why) {
                 if (v.empty() || v.size() > 128) {
                     why = "must be 1 to 128 characters";
                     return false;
                 }
                 c.clientId = v;
                 return true;
             }},
            {"mqtt.username", text(c.username, false)},
            {"mqtt.password",
             [](const std::string&, std::string& why) {
                 // A known key that accepts no value: without this entry the answer would be that
                 // of an unknown key, and not the advice to use password_file.
                 why =
                     "a password is not kept in this file; put it in a file of its own and "
                     "name that file with password_file";
                 return false;
             }},
            {"mqtt.password_file", text(c.passwordFile, false)},
            {"mqtt.keepalive", number(c.keepalive, 5, 3600)},
            {"mqtt.base_topic",
             [&c](const std::string& v, std::string& why) {
                 if (!IsTopicPrefix(v)) {
                     why = "\"" + v + "\" is not a topic prefix (no '+', '#' or empty levels)";
                     return false;
                 }
                 c.baseTopic = v;
                 return true;
             }},
            {"mqtt.response_prefix",
             [&c](const std::string& v, std::string& why) {
                 // One slash at the end is allowed and taken off for the test, as it would
                 // otherwise count as an empty level.
                 if (!IsTopicPrefix(v) && !(v.size() > 1 && v.back() == '/' &&
                                            IsTopicPrefix(v.substr(0, v.size() - 1)))) {
                     why = "\"" + v + "\" is not a topic prefix (no '+', '#' or empty levels)";
                     return false;
                 }
                 // Stored with its slash in either case: "replies" and "replies/" both become
                 // "replies/".
                 c.responsePrefix = v.back() == '/' ? v : v + "/";
                 return true;
             }},
            {"mqtt.read_only", flag(c.mqttReadOnly)},
            {"mqtt.ca_file", text(c.caFile, false)},
            {"mqtt.ca_path", text(c.caPath, false)},
            {"mqtt.cert_file", text(c.certFile, false)},
            {"mqtt.key_file", text(c.keyFile, false)},
            {"homeassistant.discovery",
             [&c](const std::string& v, std::string& why) {
                 if (!ParseBool(v, c.discovery)) {
                     why = "\"" + v + "\" is not on or off";
                     return false;
                 }
                 return true;
             }},
            {"homeassistant.prefix",
             [&c](const std::string& v, std::string& why) {
                 if (!IsTopicPrefix(v)) {
                     why = "\"" + v + "\" is not a topic prefix (no '+', '#' or empty levels)";
                     return false;
                 }
                 c.discoveryPrefix = v;
                 return true;
             }},
            {"modbus.listen",
             [&c](const std::string& v, std::string& why) {
                 return ParseEndpoints(v, c.modbusListen, why);
             }},
            {"modbus.allow_from",
             [&c](const std::string& v, std::string& why) {
                 return ParseNetworks(v, c.modbusAllowFrom, why);
             }},
            {"modbus.read_only", flag(c.modbusReadOnly)},
            {"modbus.open", flag(c.modbusOpen)},
            {"modbus.default_unit",
             [&c](const std::string& v, std::string& why) {
                 long n = 0;
                 // Range only; whether the board exists is tested in LoadConfig, when the
                 // addresses are known. 245 passes here but fails there, because serial.addresses
                 // refuses it.
                 if (!ParseInt(v, 1, 254, n)) {
                     why = "\"" + v + "\" is not a board address from 1 to 254";
                     return false;
                 }
                 c.modbusDefaultUnit = static_cast<std::uint8_t>(n);
                 return true;
             }},
            {"modbus.stale_after", number(c.modbusStaleAfter, 1, 100)},
            {"modbus.write_timeout", number(c.modbusWriteTimeoutMs, 50, 10000)},
            {"modbus.max_clients", number(c.modbusMaxClients, 1, 1024)},
            {"modbus.idle_timeout", number(c.modbusIdleTimeoutS, 1, 86400)},
            {"http.listen",
             [&c](const std::string& v, std::string& why) {
                 if (v.find(',') != std::string::npos) {
                     why = "\"" + v + "\" names several; the web face listens on one ADDRESS:PORT";
                     return false;
                 }
                 c.httpListen = ParseEndpoint(v, why);
                 return c.httpListen.has_value();
             }},
            {"http.read_only", flag(c.httpReadOnly)},
            {"http.password_file", text(c.httpPasswordFile, false)},
            {"http.cert_file", text(c.httpCertFile, false)},
            {"http.key_file", text(c.httpKeyFile, false)},
            {"http.max_clients", number(c.httpMaxClients, 1, 1000)},
            {"http.event_buffer", number(c.httpEventBufferKiB, 4, 1024)},
            {"http.request_timeout", number(c.httpRequestTimeoutS, 1, 300)},
            {"http.server_name",
             [&c](const std::string& v, std::string& why) {
                 std::vector<std::string> names;
                 // The <= instead of < lets a comma at the end yield one more, empty item, which
                 // then goes through ParseServerName like the rest.
                 for (std::size_t start = 0; start <= v.size();) {
                     std::size_t comma = v.find(',', start);
                     if (comma == std::string::npos) comma = v.size();
                     std::string item = v.substr(start, comma - start);
                     // For an item of blanks alone both searches give npos: the first erase clears
                     // the text, and npos + 1 is 0, so the second has nothing left to remove.
                     item.erase(0, item.find_first_not_of(" \t"));
                     item.erase(item.find_last_not_of(" \t") + 1);
                     std::string name;
                     if (!ParseServerName(item, name, why)) {
                         if (item.empty()) why = "an empty name in \"" + v + "\"";
                         return false;
                     }
                     names.push_back(name);
                     start = comma + 1;
                 }
                 c.httpServerNames = std::move(names);
                 return true;
             }},
            {"http.trusted_proxy",
             [&c](const std::string& v, std::string& why) {
                 return ParseNetworks(v, c.httpTrustedProxies, why);
             }},
            {"interlock.group",
             [this, &c](const std::string& v, std::string& why) {
                 const std::optional<InterlockGroup> group = ParseInterlockGroup(v, why);
                 if (!group) return false;
                 // groups and interlockLines grow together, one line per group; LoadConfig uses
                 // the same index for both to name the line of a bad group.
                 c.interlock.groups.push_back(*group);
                 c.interlockLines.push_back(reader->line);
                 return true;
             }},
            {"interlock.mode",
             [&c](const std::string& v, std::string& why) {
                 const std::optional<InterlockMode> mode = ParseInterlockMode(v);
                 if (!mode) {
                     why = "\"" + v + "\" is not refuse or switch-over";
                     return false;
                 }
                 c.interlock.mode = *mode;
                 return true;
             }},
            {"interlock.dead_time",
             [&c](const std::string& v, std::string& why) {
                 long ms = 0;
                 if (!ParseInt(v, 0, 60000, ms)) {
                     why = "\"" + v + "\" is not a number of milliseconds from 0 to 60000";
                     return false;
                 }
                 c.interlock.deadTime = std::chrono::milliseconds(ms);
                 return true;
             }},
            {"log.level",
             [&c](const std::string& v, std::string& why) {
                 if (!ParseLogLevel(v, c.logLevel)) {
                     why = "\"" + v + "\" is not error, warning, info or debug";
                     return false;
                 }
                 return true;
             }},
        };
        const auto setter = setters.find(id);
        if (setter == setters.end()) {
            // Three causes in this order: no section yet, an unknown section, an unknown key in a
            // known one. With the section unknown, a word about the key would mislead.
            std::vector<std::string> knownIds;
            for (const auto& entry : setters) knownIds.push_back(entry.first);
            if (section.empty()) {
                Fail("\"" + key + "\" stands before any [section]");
            } else if (!kSections.count(section)) {
                Fail(UnknownSection(section));
            } else {
                Fail("unknown key \"" + key + "\" in [" + section + "]" +
                     KeySuggestion(section, key, knownIds));
            }
            return 0;
        }
        std::string why;
        if (!setter->second(value, why)) {
            Fail("[" + section + "] " + key + ": " + why);
            return 0;
        }
        return 1;
    }
};

int Handler(void* user, const char* section, const char* name, const char* value) {
    auto* parser = static_cast<Parser*>(user);
    if (name == nullptr) return 1;  // a section line on its own
    return parser->Handle(section, name, value);
}

// "/dev/ttyUSB0" gives "ttyUSB0", and a last part "usb-a.b:1" gives "usb-a_b_1". Without a slash
// find_last_of returns npos, npos + 1 is 0, and the whole text is used. The result obeys the rule
// for serial.bus: 1 to 64 of the plain characters.
std::string DefaultBusName(const std::string& port) {
    // COMn stays as it is; a device path gives its last part with unusual characters replaced.
    std::string base = port.substr(port.find_last_of('/') + 1);
    std::string name;
    for (const char c : base) {
        const bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
        name += plain ? c : '_';
    }
    if (name.size() > 64) name.resize(64);
    return name.empty() ? "bus" : name;
}

}  // namespace

// Falls back from the key's line to the section's first header, and to 0 when neither is in the
// file. An empty key asks for the section alone.
int ServiceConfig::LineOf(const std::string& section, const std::string& key) const {
    const auto found = keyLines.find(section + "." + key);
    if (!key.empty() && found != keyLines.end()) return found->second;
    const auto header = sectionLines.find(section);
    return header != sectionLines.end() ? header->second : 0;
}

// A prefix for messages, such as "name.conf:12: ". Without a known line only the file is named,
// and a config that was not loaded from a file gets no prefix.
std::string ServiceConfig::Where(const std::string& section, const std::string& key) const {
    if (file.empty()) return {};
    const int line = LineOf(section, key);
    return line > 0 ? file + ":" + std::to_string(line) + ": " : file + ": ";
}

std::string ServiceConfig::WebAddress() const {
    if (!httpFace || !httpListen) return {};
    std::string host = httpListen->host;
    // A wildcard listener has no address a browser could open, so the machine's name stands in.
    if (host == "0.0.0.0" || host == "::") host = hostName.empty() ? ThisHostName() : hostName;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(httpCertFile.empty() ? "http" : "https") + "://" + host + ":" +
           std::to_string(httpListen->port) + "/";
}

std::string ConfigError::Text() const {
    if (line > 0) return file + ":" + std::to_string(line) + ": " + message;
    return file + ": " + message;
}

std::optional<ServiceConfig> LoadConfig(const std::string& path, ConfigError& error) {
    error = ConfigError{path, 0, {}};
    const BoundedFile file = ReadBoundedFile(path, kLongestConfigFile);
    if (!file.Ok()) {
        error.message = file.problem == BoundedFile::Problem::TooLong
                            ? file.reason + "; not a configuration file"
                        : file.problem == BoundedFile::Problem::NotRegular
                            ? file.reason
                            : "cannot read: " + file.reason;
        return std::nullopt;
    }
    const std::string& content = file.content;

    {
        std::istringstream lines(content);
        std::string text;
        // Runs over the whole text before inih sees it, with numbers that match those of
        // LineReader, as both count getline calls.
        for (int number = 1; std::getline(lines, text); ++number) {
            if (text.size() > kMaxLine) {
                error.line = number;
                error.message =
                    "line too long (at most " + std::to_string(kMaxLine) + " characters)";
                return std::nullopt;
            }
        }
    }
    LineReader reader;
    reader.in.str(content);
    Parser parser;
    parser.reader = &reader;
    // 0 means that all went well, a positive number is the first faulty line, and a negative one
    // is a failure of inih itself.
    const int result = ini_parse_stream(ReadLine, &reader, Handler, &parser);
    if (result < 0) {
        error.message = "cannot parse (out of memory)";
        return std::nullopt;
    }
    // inih reports the first faulty line, which may also be one our handler refused; where it
    // is not, the line is of neither form.
    if (result > 0 && (!parser.failed || result < parser.firstError.line)) {
        error.line = result;
        error.message = "expected \"[section]\" or \"key = value\"";
        return std::nullopt;
    }
    if (parser.failed) {
        error.line = parser.firstError.line;
        error.message = parser.firstError.message;
        return std::nullopt;
    }

    ServiceConfig config = parser.config;
    config.file = path;
    config.keyLines = parser.seenAt;
    config.sectionLines = reader.sections;
    // A section with no key below it is not seen by the handler.
    for (const auto& [section, line] : reader.sections) {
        // Sections come in the order of their names, not of the file, so with two unknown ones the
        // alphabetically first is reported.
        if (kSections.count(section)) continue;
        error.line = line;
        error.message = UnknownSection(section);
        return std::nullopt;
    }
    // An error that comes from a setting names its line, else its section's.
    const auto at = [&](const std::string& section, const std::string& key = "") {
        error.line = config.LineOf(section, key);
    };
    if (config.port.empty()) {
        at("serial");
        error.message = "[serial] port is missing (COMn or a device path)";
        return std::nullopt;
    }
    if (config.addresses.empty()) {
        at("serial");
        error.message = "[serial] addresses is missing (for example: addresses = 1, 2)";
        return std::nullopt;
    }
    // No board can be polled more often than the poll cycle, whatever waits; unset, the age
    // allowed is at least that.
    const long cycle = std::max<long>(
        config.pollInterval,
        std::chrono::ceil<std::chrono::milliseconds>(
            BusScheduler::ReachableInterval(config.addresses.size(),
                                            std::chrono::microseconds(config.quietGapUs)))
            .count());
    // cycle is the longer of poll_interval and the round over all boards, rounded up to whole
    // milliseconds: 100 ms and 250.4 ms give 251. An unset max_state_age is raised to 251 if it is
    // below; one set to 200 is refused with its line, since no board could be polled often enough
    // to stay within it.
    if (const auto set = parser.seenAt.find("serial.max_state_age"); set == parser.seenAt.end()) {
        config.maxStateAge = std::max<long>(config.maxStateAge, cycle);
    } else if (config.maxStateAge < cycle) {
        error.line = set->second;
        error.message = "[serial] max_state_age " + std::to_string(config.maxStateAge) +
                        " ms is shorter than the poll cycle (" + std::to_string(cycle) +
                        " ms: poll_interval, or the time the " +
                        std::to_string(config.addresses.size()) +
                        " boards take to be polled back to back): set max_state_age = " +
                        std::to_string(cycle) + " or more";
        return std::nullopt;
    }
    // The header alone turns a face on, so an empty [mqtt] serves with its defaults. That is why
    // reader.sections is asked and not the keys seen.
    config.mqttFace = reader.sections.count("mqtt") != 0;
    config.modbusFace = reader.sections.count("modbus") != 0;
    config.httpFace = reader.sections.count("http") != 0;
    if (!config.mqttFace && !config.modbusFace && !config.httpFace) {
        // tervolt-mqtt (up to 1.2) served the broker without a section of its own.
        if (reader.sections.count("homeassistant")) {
            at("homeassistant");
            error.message =
                "no face serves the bus: [homeassistant] without [mqtt] is a configuration of "
                "tervolt-mqtt (1.2 and before), which served the broker without a section; "
                "tervoltd serves MQTT only with one: add a line \"[mqtt]\" (the broker's keys, "
                "such as host, go below it; without any, the broker on localhost)";
            return std::nullopt;
        }
        error.message =
            "no face serves the bus: add a section for one (the sections that can serve: "
            "[mqtt], [modbus], [http])";
        return std::nullopt;
    }
    // Discovery is the MQTT face's: without it there is none, whatever [homeassistant] says
    // (CheckFiles warns about such a section).
    if (!config.mqttFace) config.discovery = false;
    // Home Assistant keeps entity ids for years; a name taken from the port would change them
    // all when the port is named another way (COM7, then /dev/serial/by-id/...).
    if (config.bus.empty() && config.discovery) {
        at("serial");
        error.message =
            "[serial] bus is missing: with Home Assistant discovery on, the bus needs a name "
            "of its own that stays when the port is renamed; add a line such as \"bus = line1\" "
            "to [serial] (letters, digits, '_' and '-'), or \"discovery = off\" to "
            "[homeassistant]";
        return std::nullopt;
    }
    if (config.httpFace) {
        std::string why;
        // Without a listen line the web face stays on loopback, which passes the test below. The
        // code from here on takes httpListen as set.
        if (!config.httpListen) config.httpListen = ParseEndpoint("127.0.0.1:8080", why);
        // Beyond loopback, who switches must say who they are, or nobody switches.
        if (!config.httpListen->loopback && config.httpPasswordFile.empty() &&
            !config.httpReadOnly) {
            at("http", "listen");
            error.message = "[http] listen " + config.httpListen->Text() +
                            " lets any host on the network switch the relays: set password_file "
                            "(with cert_file and key_file, so the passwords do not cross the "
                            "network in the clear), or read_only = true";
            return std::nullopt;
        }
        if (config.httpCertFile.empty() != config.httpKeyFile.empty()) {
            // Points at the one of the two that is set, since the missing one has no line.
            at("http", config.httpCertFile.empty() ? "key_file" : "cert_file");
            error.message = "[http] cert_file and key_file go together: TLS needs both";
            return std::nullopt;
        }
    }
    if (config.modbusFace) {
        if (config.modbusListen.empty()) {
            std::string why;
            config.modbusListen.push_back(*ParseEndpoint("127.0.0.1:502", why));
        }
        // A listener is a door: beyond loopback only with a list of who may come in, or
        // read-only, or when the administrator says it is meant.
        for (const Endpoint& endpoint : config.modbusListen) {
            // Each listener needs one reason to pass; allow_from, read_only and open hold for the
            // whole list, loopback for one endpoint. The first without a reason is reported.
            if (endpoint.loopback || !config.modbusAllowFrom.empty() || config.modbusReadOnly ||
                config.modbusOpen)
                continue;
            at("modbus", "listen");
            error.message = "[modbus] listen " + endpoint.Text() +
                            " lets any host on the network switch the relays: set allow_from "
                            "(addresses or networks), or read_only = true, or open = true if "
                            "that is meant";
            return std::nullopt;
        }
        if (config.modbusDefaultUnit &&
            std::find(config.addresses.begin(), config.addresses.end(),
                      *config.modbusDefaultUnit) == config.addresses.end()) {
            at("modbus", "default_unit");
            error.message = "[modbus] default_unit " + std::to_string(*config.modbusDefaultUnit) +
                            " is no board of this bus (addresses)";
            return std::nullopt;
        }
    }
    // Groups are tested here and not in their setter, because [interlock] may stand above [serial]
    // in the file, and the addresses are then not known yet.
    for (std::size_t i = 0; i < config.interlock.groups.size(); ++i) {
        if (const std::string why =
                InterlockBoardProblem(config.interlock.groups[i], config.addresses);
            !why.empty()) {
            error.line = config.interlockLines[i];
            error.message = "[interlock] group: " + why;
            return std::nullopt;
        }
    }
    // The order matters: the client id contains host and bus, and the topics contain the bus. A
    // name taken from the port gets this far only with discovery off, since the test above asks
    // for a bus name otherwise.
    if (config.bus.empty()) config.bus = DefaultBusName(config.port);
    config.hostName = ThisHostName();
    if (config.clientId.empty()) config.clientId = DefaultClientId(config.hostName, config.bus);
    const TopicNames names{config.baseTopic + "/" + config.bus, config.discoveryPrefix, config.bus};
    if (config.responsePrefix.empty()) {
        // With base topic "relays" and bus "line1" this gives "relays/line1/response/". A prefix
        // set by hand is tested against the same names instead.
        config.responsePrefix = names.base + "/response/";
    } else if (const std::string why = ResponsePrefixProblem(names, config.responsePrefix);
               !why.empty()) {
        at("mqtt", "response_prefix");
        error.message = "[mqtt] response_prefix: " + why;
        return std::nullopt;
    }
    if (!config.passwordFile.empty() && config.username.empty()) {
        at("mqtt", "password_file");
        error.message = "[mqtt] password_file is set but username is not";
        return std::nullopt;
    }
    if (config.certFile.empty() != config.keyFile.empty()) {
        at("mqtt", config.certFile.empty() ? "key_file" : "cert_file");
        error.message = "[mqtt] cert_file and key_file go together";
        return std::nullopt;
    }
    if (!config.certFile.empty() && !config.Tls()) {
        at("mqtt", "cert_file");
        error.message = "[mqtt] a client certificate needs ca_file or ca_path (TLS)";
        return std::nullopt;
    }
    return config;
}

// "node 7" and "line1" give "tervoltd-node_7-line1". The bus part is used as it is; LoadConfig
// passes a name that IsBusName accepted or DefaultBusName made.
std::string DefaultClientId(const std::string& host, const std::string& bus) {
    std::string plainHost;
    for (const char c : host) {
        const bool plain =
            std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
        plainHost += plain ? c : '_';
    }
    if (plainHost.empty()) plainHost = "localhost";
    return "tervoltd-" + plainHost + "-" + bus;
}

std::string ThisHostName() {
    // The buffer starts as zeros and gethostname is told one byte less, so a name cut off for
    // length still ends in a zero.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

namespace {

// Opens the file as the run will (the same user), so a permission problem shows now.
std::string ReadableFileProblem(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; such files are refused below as not regular.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat info {};
    std::string problem;
    // Asks the open descriptor, not the path, so the answer is about the file that was opened.
    if (fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
    }
    close(fd);
    return problem;
}

std::string ReadableFolderProblem(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return std::strerror(errno);
    closedir(dir);
    return {};
}

}  // namespace

// Collects everything it finds and does not stop at the first problem. What the service was told
// to read and cannot goes to errors; what works but may surprise goes to warnings. The config
// should come from LoadConfig, whose lines and derived flags it uses.
FileCheck CheckFiles(const ServiceConfig& config) {
    FileCheck check;
    const std::pair<const char*, const std::string*> files[] = {{"ca_file", &config.caFile},
                                                                {"cert_file", &config.certFile},
                                                                {"key_file", &config.keyFile}};
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        const std::string problem = ReadableFileProblem(*path);
        if (!problem.empty()) {
            check.errors.push_back(config.Where("mqtt", key) + "[mqtt] " + std::string(key) + " " +
                                   *path + ": " + problem);
        }
    }
    if (!config.caPath.empty()) {
        const std::string problem = ReadableFolderProblem(config.caPath);
        if (!problem.empty())
            check.errors.push_back(config.Where("mqtt", "ca_path") + "[mqtt] ca_path " +
                                   config.caPath + ": " + problem);
    }
    // A private key that every user of the machine may read is no longer private.
    const auto keyOpenToAll = [&](const char* section, const std::string& path) {
        struct stat info {};
        // A file that stat cannot reach is left out here, as the loop over the files has already
        // reported it. Only the bit for others counts: mode 640 passes, 644 gets the warning.
        if (path.empty() || stat(path.c_str(), &info) != 0 || (info.st_mode & S_IROTH) == 0) return;
        check.warnings.push_back(config.Where(section, "key_file") + "[" + section + "] key_file " +
                                 path +
                                 " may be read by any user of this machine: whoever reads it can "
                                 "pose as this service; chmod 640 " +
                                 path + " and give it the service's group (chgrp tervoltd)");
    };
    keyOpenToAll("mqtt", config.keyFile);
    if (config.httpFace) {
        for (const auto& [key, path] :
             {std::pair<const char*, const std::string*>{"cert_file", &config.httpCertFile},
              {"key_file", &config.httpKeyFile}}) {
            if (path->empty()) continue;
            const std::string problem = ReadableFileProblem(*path);
            if (!problem.empty())
                check.errors.push_back(config.Where("http", key) + "[http] " + std::string(key) +
                                       " " + *path + ": " + problem);
        }
        keyOpenToAll("http", config.httpKeyFile);
        if (!config.httpPasswordFile.empty()) {
            std::vector<HttpUser> users;
            std::string error;
            if (!ReadHttpUsers(config.httpPasswordFile, users, error))
                check.errors.push_back(config.Where("http", "password_file") +
                                       "[http] password_file: " + error);
            // LoadConfig lets a listener beyond loopback pass once it has a password file; without
            // TLS that gets a warning, not an error.
            if (config.httpCertFile.empty() && config.httpListen && !config.httpListen->loopback)
                check.warnings.push_back(
                    config.Where("http", "listen") + "[http] listen " + config.httpListen->Text() +
                    " asks for passwords without TLS: they cross the network readable by "
                    "anyone on the way; set cert_file and key_file");
        }
    }
    // A missing name file is no error, because numbered names stand in; it is asked about only
    // with discovery on, where names turn into entity ids.
    if (config.discovery) {
        struct stat info {};
        if (stat(config.namesFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            char cwd[4096] = {};
            // A relative path depends on the folder the check is started in, so that folder goes
            // into the message. An absolute path needs none.
            const bool relative = !config.namesFile.empty() && config.namesFile[0] != '/';
            const std::string where = relative && getcwd(cwd, sizeof cwd) != nullptr
                                          ? " (from the working folder " + std::string(cwd) + ")"
                                          : "";
            check.warnings.push_back(
                config.Where("serial", "names") + "the channel name file " + config.namesFile +
                where +
                " is missing: Home Assistant gets \"Channel 1\" .. \"Channel 32\" and makes its "
                "entity ids from these names when it first sees a board; set [serial] names");
        }
    }
    // The header is looked up in sectionLines, since an [interlock] with only mode or dead_time,
    // or with no key at all, is the case meant.
    if (config.sectionLines.count("interlock") && config.interlock.groups.empty())
        check.warnings.push_back(config.Where("interlock") +
                                 "[interlock] has no group, so nothing is interlocked; add a "
                                 "line such as \"group = 1: 1, 2\" (board: channels)");
    if (config.sectionLines.count("homeassistant") && !config.mqttFace)
        check.warnings.push_back(
            config.Where("homeassistant") +
            "[homeassistant] does nothing without [mqtt]: discovery is the MQTT face's; add "
            "[mqtt] for it, or remove [homeassistant]");
    return check;
}

void FileCheck::Add(const FileCheck& more) {
    errors.insert(errors.end(), more.errors.begin(), more.errors.end());
    warnings.insert(warnings.end(), more.warnings.begin(), more.warnings.end());
}

// Tells what opening the port would meet, without opening it. A device that is not there gives a
// warning, as it may come later; one that is there but is of the wrong kind or may not be used
// gives an error.
FileCheck CheckPort(const ServiceConfig& config, AdviceFor who) {
    FileCheck check;
    const auto said = [&](const PortOpenFailure& failure) {
        std::string text = OpenFailureText(failure, who);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return config.Where("serial", "port") + "[serial] port: " + text;
    };
    const std::string later =
        "\nit may be plugged in later: the service waits for it and opens it once it is there";
    const std::optional<PortSpec> spec = ParsePortSpec(config.port);
    if (!spec) return check;  // refused with its line already
    std::string device = spec->path;
    // comNumber 0 means a device path, used as it is; any other number goes through the COM name
    // lookup first.
    if (spec->comNumber != 0) {
        const ComPortTarget target = ResolveComPort(spec->comNumber);
        if (target.device.empty()) {
            check.warnings.push_back(
                said(target.deadBoard ? DescribeDeadBoardLink(config.port, target.linkTarget)
                                      : DescribeOpenFailure(config.port, "", ENOENT)) +
                later);
            return check;
        }
        device = target.device;
    }
    struct stat info {};
    if (stat(device.c_str(), &info) != 0) {
        // errno is read right after stat, before another call can change it. Of the reasons only
        // NoDevice may pass by waiting, so the others are errors.
        const PortOpenFailure failure = DescribeOpenFailure(config.port, device, errno);
        if (failure.problem == PortOpenFailure::Problem::NoDevice)
            check.warnings.push_back(said(failure) + later);
        else
            check.errors.push_back(said(failure));
        return check;
    }
    // A serial device is a character device, so a regular file or a folder named by mistake ends
    // here, before the question of rights.
    if (!S_ISCHR(info.st_mode)) {
        check.errors.push_back(config.Where("serial", "port") + "[serial] port " +
                               PortAndDevice(config.port, device) +
                               " is no serial device (not a character device)");
        return check;
    }
    // Read and write, as the open asks, for this process's user and groups.
    if (faccessat(AT_FDCWD, device.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
        check.errors.push_back(said(DescribeOpenFailure(config.port, device, errno)));
    return check;
}

// Finds out two things: whether the process has the capability for low ports, and where the low
// ports end. A file that cannot be read leaves the value BindPrivilege starts with.
BindPrivilege BindPrivilegeOfThisProcess() {
    BindPrivilege privilege;
    // CAP_NET_BIND_SERVICE is capability 10.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        unsigned long long mask = 0;
        std::istringstream(line.substr(7)) >> std::hex >> mask;
        // The mask is hexadecimal with one bit per capability: 400 has bit 10 set and gives true,
        // 3ff has only the bits below it and gives false.
        privilege.capability = (mask >> 10) & 1;
    }
    std::ifstream start("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    int first = 0;
    // Assigned only when a number was read, so a failed read does not put 0 in its place.
    if (start >> first) privilege.unprivilegedStart = first;
    return privilege;
}

// Gives warnings only, because the service may run as another user, or from a unit that brings the
// capability.
FileCheck CheckListenPorts(const ServiceConfig& config, const BindPrivilege& privilege) {
    FileCheck check;
    if (privilege.capability) return check;
    std::vector<std::pair<const char*, Endpoint>> listeners;
    if (config.modbusFace)
        for (const Endpoint& endpoint : config.modbusListen)
            listeners.emplace_back("modbus", endpoint);
    if (config.httpFace && config.httpListen) listeners.emplace_back("http", *config.httpListen);
    for (const auto& [section, endpoint] : listeners) {
        // The start itself is free to use: with 1024, port 1024 passes and the Modbus default 502
        // gets the warning.
        if (endpoint.port >= privilege.unprivilegedStart) continue;
        check.warnings.push_back(
            config.Where(section, "listen") + "[" + section + "] listen " + endpoint.Text() +
            ": this user lacks CAP_NET_BIND_SERVICE and may listen only on ports from " +
            std::to_string(privilege.unprivilegedStart) +
            " (net.ipv4.ip_unprivileged_port_start), so the service could not start this way "
            "as this user; the unit tervoltd@.service gives the capability, or choose a port "
            "from " +
            std::to_string(privilege.unprivilegedStart) + " on");
    }
    return check;
}
