#pragma once
// The serial line as the bridge's poll loop drives it: opened (and reopened) by name,
// non-blocking, its descriptor polled by the loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BridgeLine {
public:
    // `port` is "COMn" (resolved as the panel does, at every open) or a device path.
    explicit BridgeLine(std::string port) : m_port(std::move(port)) {}
    ~BridgeLine() { Close(); }
    BridgeLine(const BridgeLine&) = delete;
    BridgeLine& operator=(const BridgeLine&) = delete;

    // False with a one-line reason when the port cannot be opened.
    bool Open(std::string& error);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const std::string& Device() const { return m_device; }

    // False when the line is gone.
    bool Send(const std::uint8_t* data, std::size_t size);
    enum class ReadResult { Bytes, Nothing, Gone };
    // Appends what is there without waiting.
    ReadResult Read(std::vector<std::uint8_t>& out);

private:
    std::string m_port;
    std::string m_device;
    int m_fd = -1;
};
