#pragma once
// Modbus TCP as bytes, for the service's Modbus face: MBAP framing over a byte stream, the
// requests a server reads and the responses it writes, as Modbus Application Protocol 1.1b3 and
// the Modbus Messaging on TCP/IP Implementation Guide 1.0b define them. Pure functions and one
// framing state: no socket, no clock, no map of addresses (exception 02 is the face's, but for
// the device id objects, which are the codec's own).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ModbusFunction {
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kReadInputRegisters = 0x04;
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;
inline constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t kEncapsulatedInterface = 0x2B;  // MEI transport
inline constexpr std::uint8_t kMeiReadDeviceId = 0x0E;        // its MEI type for 43/14
inline constexpr std::uint8_t kExceptionBit = 0x80;           // set in an exception response
}  // namespace ModbusFunction

namespace ModbusException {
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kServerDeviceFailure = 0x04;
inline constexpr std::uint8_t kServerDeviceBusy = 0x06;
inline constexpr std::uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr std::uint8_t kGatewayTargetFailedToRespond = 0x0B;
}  // namespace ModbusException

// The bounds of one ADU: a 7-byte MBAP header (transaction, protocol, length, unit) and a PDU
// of 1..253 bytes. The length field counts the unit byte and the PDU.
inline constexpr std::size_t kModbusMbapBytes = 7;
inline constexpr std::size_t kModbusMaxPduBytes = 253;
inline constexpr std::size_t kModbusMaxAduBytes = kModbusMbapBytes + kModbusMaxPduBytes;  // 260
inline constexpr std::uint16_t kModbusMinLength = 2;    // unit and function code
inline constexpr std::uint16_t kModbusMaxLength = 254;  // unit and the largest PDU

// The quantities a request may ask for: what one PDU can carry.
inline constexpr std::uint16_t kModbusMaxReadBits = 2000;       // 01, 02
inline constexpr std::uint16_t kModbusMaxReadRegisters = 125;   // 03, 04
inline constexpr std::uint16_t kModbusMaxWriteCoils = 1968;     // 15
inline constexpr std::uint16_t kModbusMaxWriteRegisters = 123;  // 16
inline constexpr std::uint16_t kModbusCoilOn = 0xFF00;          // 05's value for on
// 43/14's read device id codes: 01 basic, 02 regular and 03 extended stream, 04 one object.
inline constexpr std::uint8_t kModbusReadDeviceIdBasic = 0x01;
inline constexpr std::uint8_t kModbusReadDeviceIdIndividual = 0x04;
// The basic objects, as a stream and one at a time. Asked for more, a server answers at its
// own level, so the regular and extended streams give the basic objects.
inline constexpr std::uint8_t kModbusConformity = 0x81;
inline constexpr std::uint8_t kModbusLastBasicObject = 0x02;  // 0 vendor, 1 product, 2 version

// One application data unit as received.
struct ModbusAdu {
    std::uint16_t transactionId = 0;
    std::uint16_t protocolId = 0;
    std::uint8_t unitId = 0;
    std::vector<std::uint8_t> pdu;  // function code first; 1..253 bytes

    friend bool operator==(const ModbusAdu&, const ModbusAdu&) = default;
};

enum class ModbusFrameError {
    None,
    ProtocolId,  // a protocol id other than 0: not Modbus
    Length,      // a length field below 2 or above 254: no Modbus ADU, and no way to resync
};
const char* ModbusFrameErrorText(ModbusFrameError error);

// Cuts a TCP byte stream into ADUs, whatever the reads split or join. It keeps at most the one
// unfinished ADU (never more than 260 bytes); complete ones go to the caller at once, so what a
// client sends cannot pile up here. Once the stream breaks the framing nothing after it can be
// trusted: the reader takes no more bytes and the connection must close.
class ModbusFrameReader {
public:
    // Appends each ADU that `bytes` completes to `adus`, in the order received. False when the
    // stream broke the framing (now or before): close the connection. ADUs completed before the
    // fault are still appended; answering them before closing is the caller's choice.
    bool Feed(std::span<const std::uint8_t> bytes, std::vector<ModbusAdu>& adus);

    ModbusFrameError Error() const { return m_error; }
    // Bytes of the unfinished ADU held for the next read.
    std::size_t Buffered() const { return m_size; }

private:
    std::uint8_t m_buffer[kModbusMaxAduBytes] = {};
    std::size_t m_size = 0;
    ModbusFrameError m_error = ModbusFrameError::None;
};

// A request as the face acts on it.
struct ModbusRequest {
    std::uint8_t function = 0;
    std::uint16_t address = 0;             // the first coil, input or register
    std::uint16_t quantity = 0;            // 1 for 05 and 06
    std::vector<bool> coils;               // 05 and 15: the values to write, `quantity` of them
    std::vector<std::uint16_t> registers;  // 06 and 16: the values to write, `quantity` of them
    std::uint8_t readDeviceIdCode = 0;     // 43/14
    std::uint8_t objectId = 0;             // 43/14: the object to start at, or the one asked for

    friend bool operator==(const ModbusRequest&, const ModbusRequest&) = default;
};

// What a PDU asked, or the exception to answer it with.
struct ModbusDecoded {
    ModbusRequest request;       // `function` is set even for an exception, for its response
    std::uint8_t exception = 0;  // 0: `request` is valid
};

// Reads a request PDU. Unknown functions (and 43 with another MEI type) give exception 01; a PDU
// too short or too long for its function, a quantity out of bounds, a byte count that does not
// match the quantity, a coil value other than 0x0000/0xFF00, or a read device id code other than
// 1..4 give exception 03; 43/14 asking for one object (code 4) that is none of 0..2 gives 02.
ModbusDecoded DecodeModbusRequest(std::span<const std::uint8_t> pdu);

// The strings 43/14 answers with, objects 0, 1 and 2.
struct ModbusDeviceId {
    std::string vendorName;
    std::string productCode;
    std::string revision;
};

// Response PDUs. They throw std::length_error for more values than one PDU carries (a caller's
// fault: the decoder never lets such a request through).
// 01/02: the byte count, then the bits least significant first, the last byte padded with 0.
std::vector<std::uint8_t> EncodeModbusReadBitsResponse(std::uint8_t function,
                                                       const std::vector<bool>& bits);
// 03/04: the byte count, then each register big-endian.
std::vector<std::uint8_t> EncodeModbusReadRegistersResponse(
    std::uint8_t function, const std::vector<std::uint16_t>& registers);
// 05/06: the request echoed; 15/16: its address and quantity.
std::vector<std::uint8_t> EncodeModbusWriteResponse(const ModbusRequest& request);
// 43/14. Codes 1..3: the basic stream from `request.objectId` (an object past the basic ones
// starts again at 0, as the standard asks); objects that do not fit one PDU follow in the next
// request, "more follows" and the next object id say where. Code 4: that object alone. An
// object longer than a PDU holds is cut. The request's code is echoed.
std::vector<std::uint8_t> EncodeModbusDeviceIdResponse(const ModbusRequest& request,
                                                       const ModbusDeviceId& id);
std::vector<std::uint8_t> EncodeModbusExceptionResponse(std::uint8_t function,
                                                        std::uint8_t exception);

// The ADU around a response PDU: the request's transaction and unit echoed, protocol 0, the
// length of unit and PDU. Throws std::length_error for a PDU empty or above 253 bytes.
std::vector<std::uint8_t> EncodeModbusAdu(std::uint16_t transactionId, std::uint8_t unitId,
                                          std::span<const std::uint8_t> pdu);
