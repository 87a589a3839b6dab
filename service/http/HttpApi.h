#pragma once
// The HTTP face's routes, bodies and answers, apart from the server: what a request asks for
// and what is said back. Pure: no socket, no clock of its own.
//
//   GET  /                                   the page
//   GET  /api/boards                         every board: captions, online, bitmap, relays, age
//   GET  /api/boards/{a}/relays/{n}/value    "0" or "1"
//   PUT  /api/boards/{a}/relays/{n}/value    body "0" or "1": switches relay n
//   POST /api/boards/{a}/relays              {"on":[1,3],"off":[2]} or {"set":"0x0000ffff"}
//   POST /api/boards/{a}/relays/{n}/pulse    {"ms":500}
//   GET  /api/events                         Server-Sent Events
//   GET  /metrics                            Prometheus text
//
// Paths are matched as sent, never decoded: a '%', a backslash, an empty segment or a "." or
// ".." segment is a bad path (400). HEAD is answered where GET is.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/RelayFrame.h"
#include "service/core/BusCore.h"

enum class HttpRoute { Page, Boards, RelayValue, Relays, Pulse, Events, Metrics };

struct RouteMatch {
    int status = 200;  // 200: matched; 400 bad path, 404 no such route, 405 wrong method
    HttpRoute route = HttpRoute::Page;
    int address = -1;   // 0..255 where the route names a board
    int channel = 0;    // 1..32 where it names a relay
    std::string allow;  // 405: the methods the route takes ("GET, HEAD, PUT")
    std::string why;    // not matched: for the error's text
};
// `path` without its query ("?..." is cut by the caller).
RouteMatch MatchRoute(const std::string& method, const std::string& path);

// Whether the method changes state (and so needs a same-origin request).
bool ChangesState(const std::string& method);

// PUT .../value: "0" or "1", surrounding blanks and one line end allowed.
bool ParseValueBody(const std::string& body, bool& on, std::string& why);

// POST .../relays: {"on":[1,3],"off":[2]} (either list may be left out, not both, and no
// channel in both), or {"set":"0x0000ffff"} (a bitmap as hex text with 0x, or a number).
// `mask`: the channels the request decides; `bitmap`: their new states.
struct RelaysChange {
    RelayBitmap mask = 0;
    RelayBitmap bitmap = 0;
};
bool ParseRelaysBody(const std::string& body, RelaysChange& change, std::string& why);

// The body of GET and PUT .../value: exactly "0" or "1", no line end (lab frameworks compare
// the body whole).
std::string ValueBody(RelayBitmap state, int channel);

// POST .../pulse: {"ms":500}, 1 ms to a day.
bool ParsePulseBody(const std::string& body, std::uint32_t& ms, std::string& why);

// Whether a Content-Type names JSON ("application/json", parameters allowed).
bool IsJsonType(const std::string& contentType);

// The status for a command's outcome: 200; 409 interlock; 503 queue full, line gone or
// stopping; 504 silent or garbled; 502 the board reports another state; 403 read-only;
// 404 no board; 400 invalid.
int HttpStatusOf(const CommandResult& result);

// {"code":"interlock","error":"relay 1 of board 1 is on ..."}
std::string ErrorBody(const std::string& code, const std::string& error);

// One board as the API shows it:
// {"address":1,"captions":[32 strings],"online":true|false|null,"bitmap":"0x0000ffff"|null,
//  "relays":[32 of 0/1, relay 1 first]|null,"age_ms":123|null}
struct BoardShown {
    int address = 0;
    std::vector<std::string> captions;  // 32, "" where the name file has none
    std::optional<bool> online;
    std::optional<RelayBitmap> bitmap;
    std::optional<long long> ageMs;
};
std::string BoardJson(const BoardShown& board);
// {"bus":"rig","line":true,"read_only":false,"boards":[...]}; `readOnly`: the HTTP face
// refuses changes, so a page can say so before a tap.
std::string BoardsJson(const std::string& bus, bool lineUp, bool readOnly,
                       const std::vector<BoardShown>& boards);
// A command's answer: {"address":1,"bitmap":"0x...","relays":[...],"at":"2026-12-18T04:01:02.345Z"}
std::string StateJson(int address, RelayBitmap bitmap, std::chrono::system_clock::time_point at);

// One Server-Sent Event: "id: 7\nevent: state\ndata: {...}\n\n" (data on one line).
std::string SseEvent(std::uint64_t id, const std::string& name, const std::string& data);
