#pragma once
// tervoltd with its HTTP face alone on a free port of 127.0.0.1, boards 1 and 2 simulated on a
// pseudo-terminal linked as COMn, and a plain HTTP/1.1 client on raw sockets, so that tests can
// also send what no library would (half requests, long lines, raw paths).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/service/FaceServiceFixture.h"

struct HttpReply {
    int status = 0;                              // 0: no answer (closed, or the deadline passed)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed = false;  // the server closed the connection
    std::string Header(const std::string& lowerName) const {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? "" : found->second;
    }
};

// A TCP connection to 127.0.0.1:port (blocking), -1 when it fails; `receiveBuffer`:
// SO_RCVBUF before connecting, 0 for the system's.
int ConnectClient(int port, int receiveBuffer = 0);
// Sends all of `data`; false when the connection fails first.
bool SendAllOf(int fd, const std::string& data);
// Reads what is there within the deadline; false at the end of the stream (`eof` then set) or
// at the deadline.
bool ReadSomeUntil(int fd, std::string& into, std::chrono::steady_clock::time_point until,
                   bool& eof);

// What a shell command printed (standard output and error), or "exit STATUS: ..." when it
// failed: for the clients of others that the face is tried with (curl, openssl).
std::string Shell(const std::string& command);

// "PUT /x HTTP/1.1\r\nHost: 127.0.0.1:P\r\n...Connection: close\r\n\r\nbody"
std::string RawRequest(int port, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::vector<std::string>& headers = {});

// Sends `raw` in one go and reads the answer until the server closes or `timeout` passes.
HttpReply SendRaw(int port, const std::string& raw,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
HttpReply Http(int port, const std::string& method, const std::string& path,
               const std::string& body = "", const std::vector<std::string>& headers = {});
// A POST with Content-Type: application/json.
HttpReply PostJson(int port, const std::string& path, const std::string& json,
                   const std::vector<std::string>& headers = {});

// A client of /api/events that reads only when asked.
class EventReader {
public:
    struct Event {
        std::string id, name, data;
    };
    // `receiveBuffer`: SO_RCVBUF before connecting, 0 for the system's.
    EventReader(int port, int receiveBuffer = 0, const std::vector<std::string>& headers = {});
    ~EventReader();
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    // The next event (comments skipped), waited for until `timeout`.
    std::optional<Event> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The next event named `name`, skipping others.
    std::optional<Event> NextNamed(const std::string& name,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Whether the server ended the stream (reads what is there to find out, within `timeout`).
    bool Ended(std::chrono::milliseconds timeout);
    // Whether a read already met the end of the stream (reads nothing more to find out).
    bool Closed() const { return m_eof; }
    const std::string& Head() const { return m_head; }

private:
    bool Fill(std::chrono::steady_clock::time_point until);
    void Decode();
    int m_fd = -1;
    std::string m_head;
    std::string m_buffer;  // raw, chunked
    std::string m_text;    // the stream's text, not yet taken as events
    bool m_eof = false;
};

class HttpService : public FaceService {
protected:
    explicit HttpService(unsigned com) : FaceService(com, "bench") {}
    std::string FaceSection() const override {
        return "[http]\nlisten = 127.0.0.1:" + std::to_string(m_port) + "\n" + HttpKeys();
    }
    // More keys of [http], for a fixture of its own.
    virtual std::string HttpKeys() const { return ""; }
};
