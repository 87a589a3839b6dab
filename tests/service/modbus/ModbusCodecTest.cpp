// The Modbus TCP codec alone: bytes in, bytes out. The examples of Modbus Application Protocol
// 1.1b3 are rows here with the bytes the standard prints for them.
#include <gtest/gtest.h>

#include "tests/support/CaseName.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/modbus/ModbusCodec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace Ex = ModbusException;

// "01 0A ff" -> {0x01, 0x0A, 0xFF}; a table typo fails the test instead of passing silently.
Bytes Hex(const std::string& text) {
    // Spaces are skipped before digits are paired, so only the order of the digits counts: "01
    // 0A", "010A" and "0 10A" all give {0x01, 0x0A}. That lets rows join two hex strings without a
    // space between them.
    Bytes bytes;
    // Holds the first digit of a pair until the second comes. -1 means none is waiting, and cannot
    // be mistaken for a digit, whose values run from 0 to 15.
    int high = -1;
    for (const char c : text) {
        if (c == ' ') continue;
        // The cast matters because isxdigit is undefined for negative values, which a plain char
        // may hold for bytes above 0x7F.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            // ADD_FAILURE records the failure without leaving the function, so the bytes read so
            // far are returned and the caller goes on with a short array.
            ADD_FAILURE() << "not hex: '" << c << "' in \"" << text << "\"";
            return bytes;
        }
        const int nibble = std::stoi(std::string(1, c), nullptr, 16);
        if (high < 0) {
            high = nibble;
        } else {
            // The shift binds tighter than the or: for "CD", 12 << 4 is 192, and 192 | 13 is 205,
            // or 0xCD.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // A digit left without a partner is reported and does not reach the result: "01 0" gives
    // {0x01} and a failure.
    if (high >= 0) ADD_FAILURE() << "odd number of hex digits in \"" << text << "\"";
    return bytes;
}

// The tests compare PDUs as this text rather than as vectors, so that a mismatch prints as two hex
// strings that can be read side by side.
std::string ToHex(const Bytes& bytes) {
    std::string text;
    // "%02X" writes two digits and the terminator for a byte, so four characters are enough.
    char digits[4];
    for (const std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        // The separator goes before each byte but the first. A trailing space would make
        // comparisons with literals such as "81 02" fail.
        if (!text.empty()) text += ' ';
        text += digits;
    }
    return text;
}

// Joins the parts in order. Expected responses use it to put a fixed header before objects of
// varying length, and oversized requests to put a header before a run of zero bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The first value is the coil or input at the lowest address, which travels in bit 0 of the first
// data byte. Rows are therefore written in address order, the reverse of how a byte's binary
// digits are read.
std::vector<bool> Bits(std::initializer_list<int> values) {
    std::vector<bool> bits;
    for (const int v : values) bits.push_back(v != 0);
    return bits;
}

}  // namespace

// Readable failures: requests and ADUs as their fields.
void PrintTo(const ModbusRequest& r, std::ostream* os) {
    *os << "{function " << int(r.function) << ", address " << r.address << ", quantity "
        << r.quantity << ", coils [";
    for (const bool c : r.coils) *os << (c ? '1' : '0');
    *os << "], registers [";
    for (const std::uint16_t v : r.registers) *os << v << ' ';
    *os << "], code " << int(r.readDeviceIdCode) << ", object " << int(r.objectId) << "}";
}
// gtest finds PrintTo by argument-dependent lookup, so this stands beside the type in the global
// namespace and not in the unnamed one. The unit id is turned into an int because the stream would
// print a uint8_t as a character.
void PrintTo(const ModbusAdu& a, std::ostream* os) {
    *os << "{transaction " << a.transactionId << ", protocol " << a.protocolId << ", unit "
        << int(a.unitId) << ", pdu " << ToHex(a.pdu) << "}";
}

namespace {

// ---- Requests that decode ----

ModbusRequest Req(std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                  std::vector<bool> coils = {}, std::vector<std::uint16_t> registers = {}) {
    // Addresses are the zero-based ones of the wire: coil 20 is address 19. The two device id
    // fields keep the defaults of ModbusRequest, as does whatever else the caller leaves out.
    ModbusRequest r;
    r.function = function;
    r.address = address;
    r.quantity = quantity;
    r.coils = std::move(coils);
    r.registers = std::move(registers);
    return r;
}

// Function 0x2B carries a second selector byte, 0x0E, for device identification. The request has
// no field for it here: a decoded 0x2B request stands for that one use, and 2B with another
// selector is an illegal function below.
ModbusRequest DeviceIdReq(std::uint8_t code, std::uint8_t object) {
    ModbusRequest r;
    r.function = 0x2B;
    r.readDeviceIdCode = code;
    r.objectId = object;
    return r;
}

// One row: the PDU as it arrives, without transaction, length or unit id, and the request that the
// decoder must make of it.
struct GoodRequestCase {
    const char* what;
    Bytes pdu;
    ModbusRequest expected;
};

// The fixture holds nothing but the parameter type. Each table has a fixture of its own because a
// gtest suite is tied to one parameter type.
class GoodRequest : public ::testing::TestWithParam<GoodRequestCase> {};

TEST_P(GoodRequest, DecodesToItsFields) {
    const GoodRequestCase& c = GetParam();
    const ModbusDecoded decoded = DecodeModbusRequest(c.pdu);
    // Both checks are EXPECT, so when a request is wrongly refused the failure also shows which
    // fields the decoder had filled in.
    EXPECT_EQ(decoded.exception, 0) << ToHex(c.pdu);
    EXPECT_EQ(decoded.request, c.expected) << ToHex(c.pdu);
}

// The largest coil write: 07 B0 is 1968 coils and F6 is 246 data bytes, 1968 / 8 with no padding.
// With its 6 header bytes the PDU has 252 bytes, one below the limit of 253.
Bytes MaxWriteCoils() {
    // 1968 coils in 246 bytes: alternate bytes 0x01 and 0x80.
    Bytes pdu = Hex("0F 00 00 07 B0 F6");
    for (int i = 0; i < 246; ++i) pdu.push_back(i % 2 ? 0x80 : 0x01);
    return pdu;
}
// Builds the expected coils by position instead of unpacking the bytes, so that it does not repeat
// the decoder's own work. Each pair of bytes covers 16 coils, with the first and the last on. As
// 1968 is 123 * 16, the last i is 1952 and i + 15 is 1967, the last index.
std::vector<bool> MaxWriteCoilValues() {
    std::vector<bool> bits(1968, false);
    for (std::size_t i = 0; i < bits.size(); i += 16) {
        bits[i] = true;       // bit 0 of 0x01
        bits[i + 15] = true;  // bit 7 of 0x80
    }
    return bits;
}
// The largest register write: 00 7B is 123 registers and F6 is 246 bytes, two for each. The start
// address FFFF leaves room for one register, yet the decoder must accept the request: it checks
// the form of a PDU, while the address range is left to its caller.
Bytes MaxWriteRegisters() {
    Bytes pdu = Hex("10 FF FF 00 7B F6");
    for (int i = 0; i < 123; ++i) {
        // The counter is the high byte and comes first, as Modbus sends registers big-endian.
        // Register 5 is 05 A5, so swapped bytes would show up as A505.
        pdu.push_back(static_cast<std::uint8_t>(i));
        pdu.push_back(0xA5);
    }
    return pdu;
}
std::vector<std::uint16_t> MaxWriteRegisterValues() {
    std::vector<std::uint16_t> values;
    // The same values as numbers: i = 2 gives 0x02A5. The largest, i = 122, gives 0x7AA5 and fits
    // 16 bits.
    for (int i = 0; i < 123; ++i) values.push_back(static_cast<std::uint16_t>(i << 8 | 0xA5));
    return values;
}

// CaseName generates the test names, which gtest needs to be unique within a suite. Traced by
// hand, "0F 00 13 00 0A 02 CD 01" is address 19, quantity 10 and two data bytes. CD is 1100 1101,
// read from the lowest bit as 1,0,1,1,0,0,1,1, and 01 supplies the last two coils, 1,0. In the
// padding row FA is 1111 1010: three coils take 0,1,0, and the five bits above must not cause a
// refusal. A single coil or register write decodes with quantity 1.
INSTANTIATE_TEST_SUITE_P(
    Modbus, GoodRequest,
    ::testing::Values(
        // The standard's examples.
        GoodRequestCase{"read coils 20 to 38", Hex("01 00 13 00 13"), Req(0x01, 19, 19)},
        GoodRequestCase{"read discrete inputs 197 to 218", Hex("02 00 C4 00 16"),
                        Req(0x02, 196, 22)},
        GoodRequestCase{"read holding registers 108 to 110", Hex("03 00 6B 00 03"),
                        Req(0x03, 107, 3)},
        GoodRequestCase{"read input register 9", Hex("04 00 08 00 01"), Req(0x04, 8, 1)},
        GoodRequestCase{"write coil 173 on", Hex("05 00 AC FF 00"), Req(0x05, 172, 1, Bits({1}))},
        GoodRequestCase{"write register 2", Hex("06 00 01 00 03"), Req(0x06, 1, 1, {}, {3})},
        GoodRequestCase{"write coils 20 to 29", Hex("0F 00 13 00 0A 02 CD 01"),
                        Req(0x0F, 19, 10, Bits({1, 0, 1, 1, 0, 0, 1, 1, 1, 0}))},
        GoodRequestCase{"write registers 2 and 3", Hex("10 00 01 00 02 04 00 0A 01 02"),
                        Req(0x10, 1, 2, {}, {0x000A, 0x0102})},
        GoodRequestCase{"read device id basic from object 0", Hex("2B 0E 01 00"),
                        DeviceIdReq(1, 0)},
        // The edges of each quantity, and the other values.
        GoodRequestCase{"read 1 coil", Hex("01 00 00 00 01"), Req(0x01, 0, 1)},
        GoodRequestCase{"read 2000 coils", Hex("01 00 00 07 D0"), Req(0x01, 0, 2000)},
        GoodRequestCase{"read 2000 inputs at the top", Hex("02 FF FF 07 D0"),
                        Req(0x02, 0xFFFF, 2000)},
        GoodRequestCase{"read 125 holding registers", Hex("03 12 34 00 7D"),
                        Req(0x03, 0x1234, 125)},
        GoodRequestCase{"read 125 input registers", Hex("04 00 00 00 7D"), Req(0x04, 0, 125)},
        GoodRequestCase{"write coil off", Hex("05 00 00 00 00"), Req(0x05, 0, 1, Bits({0}))},
        GoodRequestCase{"write register FFFF", Hex("06 AB CD FF FF"),
                        Req(0x06, 0xABCD, 1, {}, {0xFFFF})},
        GoodRequestCase{"write 1 coil", Hex("0F 00 05 00 01 01 01"), Req(0x0F, 5, 1, Bits({1}))},
        GoodRequestCase{"write 8 coils in one byte", Hex("0F 00 00 00 08 01 81"),
                        Req(0x0F, 0, 8, Bits({1, 0, 0, 0, 0, 0, 0, 1}))},
        GoodRequestCase{"write 9 coils in two bytes", Hex("0F 00 00 00 09 02 00 01"),
                        Req(0x0F, 0, 9, Bits({0, 0, 0, 0, 0, 0, 0, 0, 1}))},
        GoodRequestCase{"write coils ignores padding bits", Hex("0F 00 00 00 03 01 FA"),
                        Req(0x0F, 0, 3, Bits({0, 1, 0}))},
        GoodRequestCase{"write 1968 coils", MaxWriteCoils(),
                        Req(0x0F, 0, 1968, MaxWriteCoilValues())},
        GoodRequestCase{"write 1 register", Hex("10 00 00 00 01 02 80 01"),
                        Req(0x10, 0, 1, {}, {0x8001})},
        GoodRequestCase{"write 123 registers", MaxWriteRegisters(),
                        Req(0x10, 0xFFFF, 123, {}, MaxWriteRegisterValues())},
        GoodRequestCase{"read device id from object 2", Hex("2B 0E 01 02"), DeviceIdReq(1, 2)},
        GoodRequestCase{"read device id from an unknown object", Hex("2B 0E 01 09"),
                        DeviceIdReq(1, 9)},
        GoodRequestCase{"read device id extended from a private object", Hex("2B 0E 03 80"),
                        DeviceIdReq(3, 0x80)},
        GoodRequestCase{"read device id object 2 alone", Hex("2B 0E 04 02"), DeviceIdReq(4, 2)}),
    CaseName{});

// ---- Requests answered with an exception ----

struct BadRequestCase {
    const char* what;
    Bytes pdu;
    // The code is given here and again in the response's second byte, so a failure tells whether
    // the decoder chose the wrong code or the encoder wrote it wrongly.
    std::uint8_t exception;
    Bytes response;  // the exception response PDU
};

class BadRequest : public ::testing::TestWithParam<BadRequestCase> {};

// An exception response is the function with its top bit set, then the code: 0x2B becomes AB and
// 0x7F becomes FF. The function is taken from the decoded request, so the decoder has to fill it
// in even when it refuses the PDU.
TEST_P(BadRequest, GivesItsExceptionResponse) {
    const BadRequestCase& c = GetParam();
    const ModbusDecoded decoded = DecodeModbusRequest(c.pdu);
    EXPECT_EQ(decoded.exception, c.exception) << ToHex(c.pdu);
    EXPECT_EQ(ToHex(EncodeModbusExceptionResponse(decoded.request.function, decoded.exception)),
              ToHex(c.response));
}

// The rows also fix which fault wins. An unsupported function or selector gives 01 whatever
// follows, but a lone 2B is a PDU too short and gives 03. The oversized writes carry byte counts
// that match their quantity, so it is the quantity that is refused: 1969 coils need 247 bytes (F7)
// and 124 registers need 248 (F8). Code 02 appears for one case alone, a well-formed request for a
// single device id object that does not exist.
INSTANTIATE_TEST_SUITE_P(
    Modbus, BadRequest,
    ::testing::Values(
        // Unknown functions.
        BadRequestCase{"diagnostics", Hex("08 00 00 12 34"), Ex::kIllegalFunction, Hex("88 01")},
        BadRequestCase{"read exception status", Hex("07"), Ex::kIllegalFunction, Hex("87 01")},
        BadRequestCase{"function 0", Hex("00 00 00 00 01"), Ex::kIllegalFunction, Hex("80 01")},
        BadRequestCase{"read/write registers", Hex("17 00 00 00 01 00 00 00 01 02 00 00"),
                       Ex::kIllegalFunction, Hex("97 01")},
        BadRequestCase{"function 0x7F", Hex("7F"), Ex::kIllegalFunction, Hex("FF 01")},
        BadRequestCase{"43 with CANopen MEI", Hex("2B 0D 00 00"), Ex::kIllegalFunction,
                       Hex("AB 01")},
        // Quantities out of bounds.
        BadRequestCase{"read 0 coils", Hex("01 00 00 00 00"), Ex::kIllegalDataValue, Hex("81 03")},
        BadRequestCase{"read 2001 coils", Hex("01 00 00 07 D1"), Ex::kIllegalDataValue,
                       Hex("81 03")},
        BadRequestCase{"read 0 inputs", Hex("02 00 00 00 00"), Ex::kIllegalDataValue, Hex("82 03")},
        BadRequestCase{"read 2001 inputs", Hex("02 00 00 07 D1"), Ex::kIllegalDataValue,
                       Hex("82 03")},
        BadRequestCase{"read 0 holding registers", Hex("03 00 00 00 00"), Ex::kIllegalDataValue,
                       Hex("83 03")},
        BadRequestCase{"read 126 holding registers", Hex("03 00 00 00 7E"), Ex::kIllegalDataValue,
                       Hex("83 03")},
        BadRequestCase{"read FFFF input registers", Hex("04 00 00 FF FF"), Ex::kIllegalDataValue,
                       Hex("84 03")},
        BadRequestCase{"read 126 input registers", Hex("04 00 00 00 7E"), Ex::kIllegalDataValue,
                       Hex("84 03")},
        BadRequestCase{"write 0 coils", Hex("0F 00 00 00 00 00"), Ex::kIllegalDataValue,
                       Hex("8F 03")},
        BadRequestCase{"write 1969 coils", Concat({Hex("0F 00 00 07 B1 F7"), Bytes(247, 0)}),
                       Ex::kIllegalDataValue, Hex("8F 03")},
        BadRequestCase{"write 0 registers", Hex("10 00 00 00 00 00"), Ex::kIllegalDataValue,
                       Hex("90 03")},
        BadRequestCase{"write 124 registers", Concat({Hex("10 00 00 00 7C F8"), Bytes(248, 0)}),
                       Ex::kIllegalDataValue, Hex("90 03")},
        // Coil values other than on and off.
        BadRequestCase{"write coil 1234", Hex("05 00 AC 12 34"), Ex::kIllegalDataValue,
                       Hex("85 03")},
        BadRequestCase{"write coil 00FF", Hex("05 00 AC 00 FF"), Ex::kIllegalDataValue,
                       Hex("85 03")},
        BadRequestCase{"write coil FFFF", Hex("05 00 AC FF FF"), Ex::kIllegalDataValue,
                       Hex("85 03")},
        BadRequestCase{"write coil 0001", Hex("05 00 AC 00 01"), Ex::kIllegalDataValue,
                       Hex("85 03")},
        // Byte counts that do not match the quantity or the bytes that follow.
        BadRequestCase{"10 coils in 1 byte", Hex("0F 00 13 00 0A 01 CD"), Ex::kIllegalDataValue,
                       Hex("8F 03")},
        BadRequestCase{"10 coils in 3 bytes", Hex("0F 00 13 00 0A 03 CD 01 00"),
                       Ex::kIllegalDataValue, Hex("8F 03")},
        BadRequestCase{"coil byte count beyond the PDU", Hex("0F 00 13 00 0A 02 CD"),
                       Ex::kIllegalDataValue, Hex("8F 03")},
        BadRequestCase{"coil bytes beyond the byte count", Hex("0F 00 13 00 0A 02 CD 01 00"),
                       Ex::kIllegalDataValue, Hex("8F 03")},
        BadRequestCase{"2 registers in 3 bytes", Hex("10 00 01 00 02 03 00 0A 01"),
                       Ex::kIllegalDataValue, Hex("90 03")},
        BadRequestCase{"2 registers in 2 bytes", Hex("10 00 01 00 02 02 00 0A"),
                       Ex::kIllegalDataValue, Hex("90 03")},
        BadRequestCase{"register byte count beyond the PDU", Hex("10 00 01 00 02 04 00 0A 01"),
                       Ex::kIllegalDataValue, Hex("90 03")},
        BadRequestCase{"register bytes beyond the byte count",
                       Hex("10 00 01 00 02 04 00 0A 01 02 03"), Ex::kIllegalDataValue,
                       Hex("90 03")},
        // PDUs too short (or too long) for their function.
        BadRequestCase{"read coils, function alone", Hex("01"), Ex::kIllegalDataValue,
                       Hex("81 03")},
        BadRequestCase{"read inputs without quantity", Hex("02 00 C4"), Ex::kIllegalDataValue,
                       Hex("82 03")},
        BadRequestCase{"read registers a byte short", Hex("03 00 6B 00"), Ex::kIllegalDataValue,
                       Hex("83 03")},
        BadRequestCase{"read registers a byte long", Hex("03 00 6B 00 03 00"),
                       Ex::kIllegalDataValue, Hex("83 03")},
        BadRequestCase{"read input registers short", Hex("04 00"), Ex::kIllegalDataValue,
                       Hex("84 03")},
        BadRequestCase{"write coil a byte short", Hex("05 00 AC FF"), Ex::kIllegalDataValue,
                       Hex("85 03")},
        BadRequestCase{"write register a byte short", Hex("06 00 01 00"), Ex::kIllegalDataValue,
                       Hex("86 03")},
        BadRequestCase{"write register a byte long", Hex("06 00 01 00 03 00"),
                       Ex::kIllegalDataValue, Hex("86 03")},
        BadRequestCase{"write coils without byte count", Hex("0F 00 13 00 0A"),
                       Ex::kIllegalDataValue, Hex("8F 03")},
        BadRequestCase{"write registers without byte count", Hex("10 00 01 00 02"),
                       Ex::kIllegalDataValue, Hex("90 03")},
        BadRequestCase{"43 alone", Hex("2B"), Ex::kIllegalDataValue, Hex("AB 03")},
        BadRequestCase{"43/14 without object id", Hex("2B 0E 01"), Ex::kIllegalDataValue,
                       Hex("AB 03")},
        BadRequestCase{"43/14 a byte long", Hex("2B 0E 01 00 00"), Ex::kIllegalDataValue,
                       Hex("AB 03")},
        // Read device id codes that are none, and single objects that do not exist.
        BadRequestCase{"read device id code 0", Hex("2B 0E 00 00"), Ex::kIllegalDataValue,
                       Hex("AB 03")},
        BadRequestCase{"read device id code 5", Hex("2B 0E 05 00"), Ex::kIllegalDataValue,
                       Hex("AB 03")},
        BadRequestCase{"read device id code FF", Hex("2B 0E FF 80"), Ex::kIllegalDataValue,
                       Hex("AB 03")},
        BadRequestCase{"object 3 alone", Hex("2B 0E 04 03"), Ex::kIllegalDataAddress, Hex("AB 02")},
        BadRequestCase{"private object 80 alone", Hex("2B 0E 04 80"), Ex::kIllegalDataAddress,
                       Hex("AB 02")},
        BadRequestCase{"object FF alone", Hex("2B 0E 04 FF"), Ex::kIllegalDataAddress,
                       Hex("AB 02")}),
    CaseName{});

// With no function byte there is nothing to echo, so the response is not checked. The frame reader
// does not pass such a PDU on: it closes on length 1, which would be a unit id alone.
TEST(ModbusDecode, AnEmptyPduIsAnIllegalFunction) {
    const ModbusDecoded decoded = DecodeModbusRequest({});
    EXPECT_EQ(decoded.exception, Ex::kIllegalFunction);
}

// These values go out on the wire. The other tests name the constants, so this one pins them to
// their numbers.
TEST(ModbusException, CodesAreTheStandardsNumbers) {
    EXPECT_EQ(Ex::kIllegalFunction, 0x01);
    EXPECT_EQ(Ex::kIllegalDataAddress, 0x02);
    EXPECT_EQ(Ex::kIllegalDataValue, 0x03);
    EXPECT_EQ(Ex::kServerDeviceFailure, 0x04);
    EXPECT_EQ(Ex::kServerDeviceBusy, 0x06);
    EXPECT_EQ(Ex::kGatewayPathUnavailable, 0x0A);
    EXPECT_EQ(Ex::kGatewayTargetFailedToRespond, 0x0B);
}

// The encoder is given the plain function and sets the top bit itself: 0x05 | 0x80 is 85, and 0x10
// | 0x80 is 90. Callers must not set it beforehand.
TEST(ModbusException, ResponsesCarryTheFaceChosenCodes) {
    // The codes the face decides (address out of the map, the line gone, the bus busy).
    EXPECT_EQ(ToHex(EncodeModbusExceptionResponse(0x01, Ex::kIllegalDataAddress)), "81 02");
    EXPECT_EQ(ToHex(EncodeModbusExceptionResponse(0x05, Ex::kServerDeviceFailure)), "85 04");
    EXPECT_EQ(ToHex(EncodeModbusExceptionResponse(0x10, Ex::kServerDeviceBusy)), "90 06");
    EXPECT_EQ(ToHex(EncodeModbusExceptionResponse(0x03, Ex::kGatewayPathUnavailable)), "83 0A");
    EXPECT_EQ(ToHex(EncodeModbusExceptionResponse(0x04, Ex::kGatewayTargetFailedToRespond)),
              "84 0B");
}

// ---- Read responses: a request, the values the face found, the bytes back ----

struct ReadBitsCase {
    const char* what;
    Bytes request;
    // In address order from the request's start address, one for each coil or input that the
    // request asks for.
    std::vector<bool> values;
    Bytes response;
};

class ReadBitsResponse : public ::testing::TestWithParam<ReadBitsCase> {};

// The encoder receives the function and the values but not the request, so the byte count in the
// response comes from the number of values.
TEST_P(ReadBitsResponse, PacksLeastSignificantFirst) {
    const ReadBitsCase& c = GetParam();
    const ModbusDecoded decoded = DecodeModbusRequest(c.request);
    ASSERT_EQ(decoded.exception, 0);
    // Guards the table rather than the codec: the encoder cannot notice that a row has too many or
    // too few values for its request.
    ASSERT_EQ(decoded.request.quantity, c.values.size()) << "the row's values and request differ";
    EXPECT_EQ(ToHex(EncodeModbusReadBitsResponse(decoded.request.function, c.values)),
              ToHex(c.response));
}

// The byte count is the number of bits divided by 8 and rounded up: 19 coils take 3 bytes, the
// last holding 1,0,1 as 05 with its upper five bits zero. In the 32 relay row coils 0, 9, 18 and
// 31 are on, one in each byte at a different position, giving 01 02 04 80, so mixed-up bytes or
// bits would show.
INSTANTIATE_TEST_SUITE_P(
    Modbus, ReadBitsResponse,
    ::testing::Values(
        // The standard's Read Coils example: coils 20..38 as it lists them, 20 first.
        ReadBitsCase{"read coils 20 to 38", Hex("01 00 13 00 13"),
                     Bits({1, 0, 1, 1, 0, 0, 1, 1,  // 20..27: CD
                           1, 1, 0, 1, 0, 1, 1, 0,  // 28..35: 6B
                           1, 0, 1}),               // 36..38: 05, padded
                     Hex("01 03 CD 6B 05")},
        // Its Read Discrete Inputs example: inputs 197..218.
        ReadBitsCase{"read inputs 197 to 218", Hex("02 00 C4 00 16"),
                     Bits({0, 0, 1, 1, 0, 1, 0, 1,  // 197..204: AC
                           1, 1, 0, 1, 1, 0, 1, 1,  // 205..212: DB
                           1, 0, 1, 0, 1, 1}),      // 213..218: 35
                     Hex("02 03 AC DB 35")},
        ReadBitsCase{"one coil on", Hex("01 00 00 00 01"), Bits({1}), Hex("01 01 01")},
        ReadBitsCase{"one input off", Hex("02 00 00 00 01"), Bits({0}), Hex("02 01 00")},
        ReadBitsCase{"eight coils fill one byte", Hex("01 00 00 00 08"),
                     Bits({1, 0, 0, 0, 0, 0, 0, 1}), Hex("01 01 81")},
        ReadBitsCase{"nine coils take two bytes", Hex("01 00 00 00 09"),
                     Bits({1, 1, 1, 1, 1, 1, 1, 1, 1}), Hex("01 02 FF 01")},
        ReadBitsCase{"the 32 relays of a board", Hex("01 00 00 00 20"),
                     Bits({1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,
                           0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
                     Hex("01 04 01 02 04 80")}),
    CaseName{});

// The largest read: 2000 / 8 is 250 data bytes, and with the function and the byte count the PDU
// has 252.
TEST(ModbusReadBitsResponse, TwoThousandBitsFillTwoHundredFiftyBytes) {
    std::vector<bool> bits(2000, false);
    bits[0] = true;     // first byte 0x01
    // Bit 1999 is 249 * 8 + 7, so it lands in data byte 249, which is pdu[251] after the two
    // leading bytes.
    bits[1999] = true;  // bit 7 of the 250th byte
    const Bytes pdu = EncodeModbusReadBitsResponse(0x01, bits);
    ASSERT_EQ(pdu.size(), 252u);
    EXPECT_EQ(pdu[0], 0x01);
    EXPECT_EQ(pdu[1], 250);
    EXPECT_EQ(pdu[2], 0x01);
    EXPECT_EQ(pdu[251], 0x80);
    // Checks the bytes between the two that are set, so a bit written to the wrong place cannot go
    // unnoticed.
    for (std::size_t i = 3; i < 251; ++i) EXPECT_EQ(pdu[i], 0) << "byte " << i;
    // One bit above the limit must throw instead of giving a cut or oversized response. The caller
    // has to keep to the quantity that the decoder accepted.
    EXPECT_THROW(EncodeModbusReadBitsResponse(0x01, std::vector<bool>(2001, true)),
                 std::length_error);
}

struct ReadRegistersCase {
    const char* what;
    Bytes request;
    // Plain numbers in address order; splitting them into bytes is the encoder's work.
    std::vector<std::uint16_t> values;
    Bytes response;
};

class ReadRegistersResponse : public ::testing::TestWithParam<ReadRegistersCase> {};

// Follows the same path as the bit responses: decode the request, then encode the row's values
// under its function. The byte count is twice the number of values.
TEST_P(ReadRegistersResponse, WritesBigEndian) {
    const ReadRegistersCase& c = GetParam();
    const ModbusDecoded decoded = DecodeModbusRequest(c.request);
    ASSERT_EQ(decoded.exception, 0);
    ASSERT_EQ(decoded.request.quantity, c.values.size()) << "the row's values and request differ";
    EXPECT_EQ(ToHex(EncodeModbusReadRegistersResponse(decoded.request.function, c.values)),
              ToHex(c.response));
}

// 555 is 0x022B and goes out as 02 2B, and three registers make a byte count of 6. In the last row
// the two bytes of each value differ, so a swap would be seen: 0x8001 would come out as 01 80.
INSTANTIATE_TEST_SUITE_P(
    Modbus, ReadRegistersResponse,
    ::testing::Values(
        // The standard's examples: registers 108..110 hold 555, 0, 100; input 9 holds 10.
        ReadRegistersCase{"holding 108 to 110",
                          Hex("03 00 6B 00 03"),
                          {555, 0, 100},
                          Hex("03 06 02 2B 00 00 00 64")},
        ReadRegistersCase{"input 9", Hex("04 00 08 00 01"), {10}, Hex("04 02 00 0A")},
        ReadRegistersCase{"high and low bytes apart",
                          Hex("03 00 00 00 02"),
                          {0x8001, 0xFF00},
                          Hex("03 04 80 01 FF 00")}),
    CaseName{});

TEST(ModbusReadRegistersResponse, OneHundredTwentyFiveRegistersFillTwoHundredFiftyBytes) {
    std::vector<std::uint16_t> values;
    // Puts the register's index in the high byte and 7 in the low one. The last value is 0x7C07,
    // so nothing overflows, and every data byte can be predicted in the loop below.
    for (int i = 0; i < 125; ++i) values.push_back(static_cast<std::uint16_t>(0x0100 * i + 7));
    const Bytes pdu = EncodeModbusReadRegistersResponse(0x04, values);
    ASSERT_EQ(pdu.size(), 252u);
    EXPECT_EQ(pdu[0], 0x04);
    EXPECT_EQ(pdu[1], 250);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Register i starts after the function and byte count, at 2 + 2 * i. The last one, 124,
        // fills bytes 250 and 251, the end of the PDU.
        EXPECT_EQ(pdu[2 + 2 * i], i) << "register " << i;
        EXPECT_EQ(pdu[3 + 2 * i], 7) << "register " << i;
    }
    // 126 registers would need 252 data bytes, more than the 250 a read response may carry, so the
    // encoder has to throw.
    EXPECT_THROW(EncodeModbusReadRegistersResponse(0x03, std::vector<std::uint16_t>(126, 0)),
                 std::length_error);
}

// ---- Write responses: the request, the bytes back ----

struct WriteCase {
    const char* what;
    Bytes request;
    // The whole response PDU. For a single write it equals the request; for a multiple write it is
    // the request's first five bytes, without byte count and data.
    Bytes response;
};

class WriteResponse : public ::testing::TestWithParam<WriteCase> {};

// The encoder gets the decoded request and not its bytes, so it has to rebuild the answer from the
// fields. A coil that is on must turn back into FF 00, and a quantity of 10 into 00 0A.
TEST_P(WriteResponse, AnswersTheRequest) {
    const WriteCase& c = GetParam();
    const ModbusDecoded decoded = DecodeModbusRequest(c.request);
    ASSERT_EQ(decoded.exception, 0);
    EXPECT_EQ(ToHex(EncodeModbusWriteResponse(decoded.request)), ToHex(c.response));
}

// The largest writes are here because their answers stay at five bytes: a 252 byte request must
// not lead to a response that repeats its data.
INSTANTIATE_TEST_SUITE_P(
    Modbus, WriteResponse,
    ::testing::Values(
        WriteCase{"coil 173 on", Hex("05 00 AC FF 00"), Hex("05 00 AC FF 00")},
        WriteCase{"coil 1 off", Hex("05 00 00 00 00"), Hex("05 00 00 00 00")},
        WriteCase{"register 2", Hex("06 00 01 00 03"), Hex("06 00 01 00 03")},
        WriteCase{"register FFFF at FFFF", Hex("06 FF FF FF FF"), Hex("06 FF FF FF FF")},
        WriteCase{"coils 20 to 29", Hex("0F 00 13 00 0A 02 CD 01"), Hex("0F 00 13 00 0A")},
        WriteCase{"1968 coils", MaxWriteCoils(), Hex("0F 00 00 07 B0")},
        WriteCase{"registers 2 and 3", Hex("10 00 01 00 02 04 00 0A 01 02"), Hex("10 00 01 00 02")},
        WriteCase{"123 registers", MaxWriteRegisters(), Hex("10 FF FF 00 7B")}),
    CaseName{});

// ---- Read device identification ----

Bytes Object(std::uint8_t id, const std::string& value) {
    // An object is its id, the length of its text in one byte, then the text without a terminator.
    // The length wraps above 255: 300 characters would be written as 44. Rows with an overlong
    // text therefore pass the cut text, not the whole one.
    Bytes bytes{id, static_cast<std::uint8_t>(value.size())};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
}

struct DeviceIdCase {
    const char* what;
    Bytes request;
    // What the device reports about itself; the response holds as many of its texts as the request
    // asks for and as fit.
    ModbusDeviceId id;
    Bytes response;
};

class DeviceIdResponse : public ::testing::TestWithParam<DeviceIdCase> {};

// The request's code decides between a stream of objects and a single one, and its object id where
// to start. The size is checked apart from the bytes, so that a response too large for a PDU is
// named as such.
TEST_P(DeviceIdResponse, GivesTheBasicObjects) {
    const DeviceIdCase& c = GetParam();
    const ModbusDecoded decoded = DecodeModbusRequest(c.request);
    ASSERT_EQ(decoded.exception, 0);
    const Bytes pdu = EncodeModbusDeviceIdResponse(decoded.request, c.id);
    EXPECT_LE(pdu.size(), kModbusMaxPduBytes);
    EXPECT_EQ(ToHex(pdu), ToHex(c.response));
}

// The three texts are objects 0, 1 and 2, in this order.
const ModbusDeviceId kTervolt{"Tervolt", "TV-R32", "1.4.0"};
// Chosen so that the first two objects do not fit together: 7 header bytes and 2 + 200 for the
// first make 209, and 2 + 100 more would make 311, above 253.
const std::string kLong200(200, 'v');
const std::string kLong100(100, 'p');
// Longer than any PDU can hold. After the 7 header bytes and the object's own 2, 253 - 9 leaves
// 244 characters, the length of the cut text in the rows below.
const std::string kLong300(300, 'x');

// A stream that does not fit says so in its header: FF for more follows, then the object to ask
// for next. With 200 and 100 characters that is FF 01 and a count of 1, and the row after it asks
// from object 1 and gets the rest. A cut object counts as sent, so the stream goes on with object
// 1 and not with the missing tail. When a single object is cut, more follows stays 00.
INSTANTIATE_TEST_SUITE_P(
    Modbus, DeviceIdResponse,
    ::testing::Values(
        // Header: 2B 0E, the code asked, conformity 81 (basic, stream and single objects), more
        // follows, next object, object count.
        DeviceIdCase{"all three from object 0", Hex("2B 0E 01 00"), kTervolt,
                     Concat({Hex("2B 0E 01 81 00 00 03"), Object(0, "Tervolt"), Object(1, "TV-R32"),
                             Object(2, "1.4.0")})},
        DeviceIdCase{
            "from object 1", Hex("2B 0E 01 01"), kTervolt,
            Concat({Hex("2B 0E 01 81 00 00 02"), Object(1, "TV-R32"), Object(2, "1.4.0")})},
        DeviceIdCase{"from object 2", Hex("2B 0E 01 02"), kTervolt,
                     Concat({Hex("2B 0E 01 81 00 00 01"), Object(2, "1.4.0")})},
        DeviceIdCase{"an unknown object starts at 0", Hex("2B 0E 01 03"), kTervolt,
                     Concat({Hex("2B 0E 01 81 00 00 03"), Object(0, "Tervolt"), Object(1, "TV-R32"),
                             Object(2, "1.4.0")})},
        DeviceIdCase{
            "empty strings", Hex("2B 0E 01 00"), ModbusDeviceId{},
            Concat({Hex("2B 0E 01 81 00 00 03"), Object(0, ""), Object(1, ""), Object(2, "")})},
        DeviceIdCase{"what does not fit follows", Hex("2B 0E 01 00"),
                     ModbusDeviceId{kLong200, kLong100, "1"},
                     Concat({Hex("2B 0E 01 81 FF 01 01"), Object(0, kLong200)})},
        DeviceIdCase{"the rest in the next request", Hex("2B 0E 01 01"),
                     ModbusDeviceId{kLong200, kLong100, "1"},
                     Concat({Hex("2B 0E 01 81 00 00 02"), Object(1, kLong100), Object(2, "1")})},
        DeviceIdCase{"an object longer than a PDU is cut", Hex("2B 0E 01 00"),
                     ModbusDeviceId{kLong300, "p", "1"},
                     Concat({Hex("2B 0E 01 81 FF 01 01"), Object(0, std::string(244, 'x'))})},
        // Asked for more than basic, the basic stream; a private object id in it starts at 0.
        DeviceIdCase{"regular stream", Hex("2B 0E 02 00"), kTervolt,
                     Concat({Hex("2B 0E 02 81 00 00 03"), Object(0, "Tervolt"), Object(1, "TV-R32"),
                             Object(2, "1.4.0")})},
        DeviceIdCase{"extended stream from object 80", Hex("2B 0E 03 80"), kTervolt,
                     Concat({Hex("2B 0E 03 81 00 00 03"), Object(0, "Tervolt"), Object(1, "TV-R32"),
                             Object(2, "1.4.0")})},
        // One object by its id, however much else would fit.
        DeviceIdCase{"object 0 alone", Hex("2B 0E 04 00"), kTervolt,
                     Concat({Hex("2B 0E 04 81 00 00 01"), Object(0, "Tervolt")})},
        DeviceIdCase{"object 2 alone", Hex("2B 0E 04 02"), kTervolt,
                     Concat({Hex("2B 0E 04 81 00 00 01"), Object(2, "1.4.0")})},
        DeviceIdCase{"a long object alone is cut", Hex("2B 0E 04 00"),
                     ModbusDeviceId{kLong300, "p", "1"},
                     Concat({Hex("2B 0E 04 81 00 00 01"), Object(0, std::string(244, 'x'))})}),
    CaseName{});

// ---- ADUs ----

TEST(ModbusAduEncoding, EchoesTransactionAndUnit) {
    // The length field counts the unit id and the PDU but not the six bytes up to its own end: a
    // PDU of 4 bytes gives 5. The protocol id between transaction and length is written as zero.
    EXPECT_EQ(ToHex(EncodeModbusAdu(0x1234, 0x11, Hex("04 02 00 0A"))),
              "12 34 00 00 00 05 11 04 02 00 0A");
    EXPECT_EQ(ToHex(EncodeModbusAdu(0xFFFF, 0xFF, Hex("81 02"))), "FF FF 00 00 00 03 FF 81 02");
    EXPECT_EQ(ToHex(EncodeModbusAdu(0, 0, Hex("90 03"))), "00 00 00 00 00 03 00 90 03");
}

// Seven header bytes and a PDU of 253 make 260. The length field reads FE, which is 254, as it
// includes the unit id.
TEST(ModbusAduEncoding, TheLargestPduMakesA260ByteAdu) {
    const Bytes adu = EncodeModbusAdu(1, 2, Bytes(253, 0x5A));
    ASSERT_EQ(adu.size(), 260u);
    EXPECT_EQ(ToHex(Bytes(adu.begin(), adu.begin() + 7)), "00 01 00 00 00 FE 02");
    EXPECT_THROW(EncodeModbusAdu(1, 2, Bytes(254, 0)), std::length_error);
    // An empty PDU is refused like one too long, because a response has at least a function byte.
    // The reader keeps to the same lower bound.
    EXPECT_THROW(EncodeModbusAdu(1, 2, Bytes{}), std::length_error);
}

// Ties the two directions together: what the encoder frames, the reader must accept with the same
// transaction, unit and PDU. An error made alike in both would pass here, which is why the bytes
// are also checked above.
TEST(ModbusAduEncoding, ReadsBackThroughTheReader) {
    ModbusFrameReader reader;
    std::vector<ModbusAdu> adus;
    const Bytes pdu = EncodeModbusReadRegistersResponse(0x03, {555, 0, 100});
    ASSERT_TRUE(reader.Feed(EncodeModbusAdu(0xBEEF, 7, pdu), adus));
    ASSERT_EQ(adus.size(), 1u);
    // The parentheses around the braced value are needed: the preprocessor would take its commas
    // for separators of macro arguments.
    EXPECT_EQ(adus[0], (ModbusAdu{0xBEEF, 0, 7, pdu}));
}

// ---- Framing ----

ModbusAdu Adu(std::uint16_t transaction, std::uint8_t unit, const std::string& pdu) {
    // The protocol id is fixed at 0 because the reader closes on any other value, so no ADU it
    // yields can have another.
    return ModbusAdu{transaction, 0, unit, Hex(pdu)};
}

// Two requests as a client sends them: read holding registers, then write a coil.
const std::string kFirst = "00 01 00 00 00 06 11 03 00 6B 00 03";
// Each of the two requests is 12 bytes long: six up to the end of the length field, then the six
// that it counts, the unit id and a PDU of five. The tests below rely on this for their split
// points.
const std::string kSecond = "00 02 00 00 00 06 FF 05 00 AC FF 00";
// The length field has no place in the ADU; the size of the PDU carries it.
const ModbusAdu kFirstAdu = Adu(1, 0x11, "03 00 6B 00 03");
const ModbusAdu kSecondAdu = Adu(2, 0xFF, "05 00 AC FF 00");

// One row is one connection: its reads arrive in turn at the same reader, and the remaining fields
// describe the state after the last of them.
struct StreamCase {
    const char* what;
    std::vector<std::string> reads;  // the bytes of each read, in hex
    std::vector<ModbusAdu> adus;     // all the reader yields
    ModbusFrameError error;          // None: the connection stays open
    std::size_t buffered;            // bytes held at the end
};

class FrameStream : public ::testing::TestWithParam<StreamCase> {};

// Feed adds to the list it is given, so adus gathers what all the reads of the row yield, and ADUs
// completed before a close are kept.
TEST_P(FrameStream, YieldsItsAdusOrCloses) {
    const StreamCase& c = GetParam();
    ModbusFrameReader reader;
    std::vector<ModbusAdu> adus;
    bool open = true;
    for (const std::string& read : c.reads) {
        const bool ok = reader.Feed(Hex(read), adus);
        // Compares with the state before this read, so it must come before open is updated. The
        // first refusal passes; what fails is a reader that accepts bytes after it has refused
        // some.
        EXPECT_FALSE(ok && !open) << "open again after a close, at " << read;
        open = open && ok;
        // Checked after every read and not just at the end, since a buffer that grew too far and
        // then shrank would otherwise be missed.
        EXPECT_LE(reader.Buffered(), kModbusMaxAduBytes);
    }
    // Feed's return value and Error() have to tell the same story: the connection is open exactly
    // when there is no error.
    EXPECT_EQ(open, c.error == ModbusFrameError::None);
    EXPECT_EQ(reader.Error(), c.error) << ModbusFrameErrorText(reader.Error());
    EXPECT_EQ(adus, c.adus);
    EXPECT_EQ(reader.Buffered(), c.buffered);
}

// Lengths from 2 to 254 are valid, so rows try 1 and 255 as well as the extremes. A header is
// refused as soon as the field at fault is in: four bytes for the protocol id, six for the length.
// In the row whose length is too small, length 3 takes 11 01 00. The left-over 13 00 13 and the
// next read's 00 then make transaction 1300 and protocol 1300, which closes. In the last row FE
// promises 260 bytes, so the 12 received stay buffered. A close leaves nothing buffered.
INSTANTIATE_TEST_SUITE_P(
    Modbus, FrameStream,
    ::testing::Values(
        StreamCase{"one request in one read", {kFirst}, {kFirstAdu}, ModbusFrameError::None, 0},
        StreamCase{"a request split over three reads",
                   {"00 01 00", "00 00 06 11 03", "00 6B 00 03"},
                   {kFirstAdu},
                   ModbusFrameError::None,
                   0},
        StreamCase{"two requests in one read",
                   {kFirst + kSecond},
                   {kFirstAdu, kSecondAdu},
                   ModbusFrameError::None,
                   0},
        StreamCase{"one and a half requests, then the rest",
                   {kFirst + "00 02 00 00 00 06 FF 05", "00 AC FF 00"},
                   {kFirstAdu, kSecondAdu},
                   ModbusFrameError::None,
                   0},
        StreamCase{"a header alone waits", {"00 01 00 00 00 06 11"}, {}, ModbusFrameError::None, 7},
        StreamCase{"an empty read changes nothing",
                   {"", kFirst, ""},
                   {kFirstAdu},
                   ModbusFrameError::None,
                   0},
        StreamCase{"the shortest ADU",
                   {"AB CD 00 00 00 02 01 07"},
                   {Adu(0xABCD, 1, "07")},
                   ModbusFrameError::None,
                   0},
        StreamCase{"protocol id 1 closes",
                   {"00 01 00 01 00 06 11 03 00 6B 00 03"},
                   {},
                   ModbusFrameError::ProtocolId,
                   0},
        StreamCase{"protocol id closes before the length is in",
                   {"00 01 80 00"},
                   {},
                   ModbusFrameError::ProtocolId,
                   0},
        StreamCase{"a good request, then protocol id 2 in the same read",
                   {kFirst + "00 02 00 02 00 06 FF 05 00 AC FF 00"},
                   {kFirstAdu},
                   ModbusFrameError::ProtocolId,
                   0},
        StreamCase{"nothing is taken after a close",
                   {"00 01 00 01 00 06 11 03 00 6B 00 03", kFirst},
                   {},
                   ModbusFrameError::ProtocolId,
                   0},
        StreamCase{"length 0 closes", {"00 01 00 00 00 00 11"}, {}, ModbusFrameError::Length, 0},
        StreamCase{"length 1 closes before the unit is in",
                   {"00 01 00 00 00 01"},
                   {},
                   ModbusFrameError::Length,
                   0},
        StreamCase{
            "length 255 closes", {"00 01 00 00 00 FF 11 03"}, {}, ModbusFrameError::Length, 0},
        StreamCase{
            "length 0100 closes", {"00 01 00 00 01 00 11 03"}, {}, ModbusFrameError::Length, 0},
        StreamCase{"length FFFF closes", {"00 01 00 00 FF FF"}, {}, ModbusFrameError::Length, 0},
        // A length too small but in range: the request's tail reads as the next header, whose
        // protocol id is no Modbus.
        StreamCase{"a length too small cuts the PDU and the rest closes",
                   {"00 05 00 00 00 03 11 01 00 13 00 13", kFirst},
                   {Adu(5, 0x11, "01 00")},
                   ModbusFrameError::ProtocolId,
                   0},
        // A length too large but in range: the reader waits for bytes that never come, holding
        // no more than the one ADU.
        StreamCase{"a length too large waits within bounds",
                   {"00 05 00 00 00 FE 11 03 00 6B 00 03"},
                   {},
                   ModbusFrameError::None,
                   12}),
    CaseName{});

// Takes the split to its limit, with every header field cut between its bytes.
TEST(ModbusFrameReader, OneByteAtATime) {
    const Bytes stream = Hex(kFirst + kSecond);
    ModbusFrameReader reader;
    std::vector<ModbusAdu> adus;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        // An assertion, because once the reader has closed, each later byte would only repeat the
        // failure.
        ASSERT_TRUE(reader.Feed(std::span(stream).subspan(i, 1), adus)) << "byte " << i;
        // The first ADU comes with its 12th byte, not before.
        EXPECT_EQ(adus.size(), i < 11 ? 0u : i < 23 ? 1u : 2u) << "byte " << i;
    }
    EXPECT_EQ(adus, (std::vector<ModbusAdu>{kFirstAdu, kSecondAdu}));
    EXPECT_EQ(reader.Buffered(), 0u);
}

// Tries every pair of split points in the 24 bytes, so a fault that depends on where a read ends
// cannot hide between hand-picked rows.
TEST(ModbusFrameReader, EverySplitIntoThreeReadsGivesTheSameAdus) {
    const Bytes stream = Hex(kFirst + kSecond);
    const std::span<const std::uint8_t> all(stream);
    for (std::size_t a = 0; a <= stream.size(); ++a) {
        // b starts at a and both bounds are inclusive, so reads may be empty: a = b gives an empty
        // middle read, and b = 24 an empty last one. That makes 25 * 26 / 2 = 325 splits.
        for (std::size_t b = a; b <= stream.size(); ++b) {
            // A new reader for each split, so that bytes left over from one cannot make up for a
            // fault in the next.
            ModbusFrameReader reader;
            std::vector<ModbusAdu> adus;
            EXPECT_TRUE(reader.Feed(all.subspan(0, a), adus));
            EXPECT_TRUE(reader.Feed(all.subspan(a, b - a), adus));
            EXPECT_TRUE(reader.Feed(all.subspan(b), adus));
            EXPECT_EQ(adus, (std::vector<ModbusAdu>{kFirstAdu, kSecondAdu}))
                << "split at " << a << " and " << b;
            EXPECT_EQ(reader.Buffered(), 0u);
        }
    }
}

// Feeds the largest ADU in two reads, the first one byte short of it, the second going on into the
// next ADU. It checks both that the reader can hold this much and that it keeps what belongs to
// the next ADU.
TEST(ModbusFrameReader, HoldsAMaximalAduAndNoMore) {
    // FE is 254: the unit id 01 at the end of this line and a PDU of 253 bytes.
    Bytes stream = Hex("00 09 00 00 00 FE 01");
    const Bytes pdu = MaxWriteRegisters();  // 252 bytes; one more makes the largest PDU
    stream.insert(stream.end(), pdu.begin(), pdu.end());
    stream.push_back(0x00);
    // 7 header bytes, 252 and the extra one make 260. The split at 259 below depends on this, so
    // the test stops if it does not hold.
    ASSERT_EQ(stream.size(), kModbusMaxAduBytes);
    stream.insert(stream.end(), {0x00, 0x0A, 0x00});  // the next ADU's start

    ModbusFrameReader reader;
    std::vector<ModbusAdu> adus;
    ASSERT_TRUE(reader.Feed(std::span(stream).first(259), adus));
    EXPECT_TRUE(adus.empty());
    EXPECT_EQ(reader.Buffered(), 259u);
    // This read holds 4 bytes: the one that completes the ADU and three of the next header, which
    // have to stay in the buffer.
    ASSERT_TRUE(reader.Feed(std::span(stream).subspan(259), adus));
    ASSERT_EQ(adus.size(), 1u);
    EXPECT_EQ(adus[0].transactionId, 9);
    EXPECT_EQ(adus[0].pdu.size(), kModbusMaxPduBytes);
    EXPECT_EQ(reader.Buffered(), 3u);
    // The PDU is a write of 123 registers with a byte too many.
    EXPECT_EQ(DecodeModbusRequest(adus[0].pdu).exception, Ex::kIllegalDataValue);
}

// Random bytes in random reads: the reader yields only well-formed ADUs or closes, and never
// holds more than one ADU. `framed` makes the headers valid so the PDUs reach the decoder.
void FeedGarbage(std::uint32_t seed, bool framed, int& adusSeen, int& closes) {
    // The assertions below return from this function alone, which they can do because it returns
    // void. The counts therefore go out through references, and the caller goes on with the next
    // seed. A fixed seed makes a failing run repeatable with the same standard library.
    std::mt19937 random(seed);
    // Draws int and casts later, because uniform_int_distribution is not defined for
    // character-sized types.
    std::uniform_int_distribution<int> byte(0, 255);
    // Reads of up to 300 bytes are larger than the largest ADU, so a single read can end one ADU
    // and complete others.
    std::uniform_int_distribution<int> readSize(1, 300);
    std::uniform_int_distribution<int> length(kModbusMinLength, kModbusMaxLength);

    Bytes stream;
    // The size is tested before a whole frame is added, so a framed stream may run past 20000 but
    // does not end inside a frame.
    while (stream.size() < 20000) {
        if (framed) {
            const int len = length(random);
            // Transaction id random, protocol id zero, and the length's high byte zero since the
            // length fits in one byte. Braces evaluate their values from left to right, so the two
            // draws come in a fixed order.
            const Bytes header{static_cast<std::uint8_t>(byte(random)),
                               static_cast<std::uint8_t>(byte(random)),
                               0,
                               0,
                               0,
                               static_cast<std::uint8_t>(len)};
            stream.insert(stream.end(), header.begin(), header.end());
            // The length includes the unit id, so the first of these bytes is the unit and the
            // rest is the PDU.
            for (int i = 0; i < len; ++i) stream.push_back(static_cast<std::uint8_t>(byte(random)));
        } else {
            stream.push_back(static_cast<std::uint8_t>(byte(random)));
        }
    }

    ModbusFrameReader reader;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(readSize(random)), stream.size() - at);
        // A new list for each read, so that the loop below counts and checks every ADU once.
        std::vector<ModbusAdu> adus;
        const bool ok = reader.Feed(std::span(stream).subspan(at, n), adus);
        at += n;
        ASSERT_LE(reader.Buffered(), kModbusMaxAduBytes) << "seed " << seed;
        // Runs before ok is looked at, because a read that ends in a close may have yielded good
        // ADUs first.
        for (const ModbusAdu& adu : adus) {
            ++adusSeen;
            ASSERT_EQ(adu.protocolId, 0) << "seed " << seed;
            ASSERT_GE(adu.pdu.size(), 1u) << "seed " << seed;
            ASSERT_LE(adu.pdu.size(), kModbusMaxPduBytes) << "seed " << seed;
            const ModbusDecoded decoded = DecodeModbusRequest(adu.pdu);
            ASSERT_TRUE(decoded.exception == 0 || decoded.exception == Ex::kIllegalFunction ||
                        decoded.exception == Ex::kIllegalDataValue)
                << "seed " << seed;
            if (decoded.exception == 0) {
                // Whatever decodes must answer within one PDU.
                const ModbusRequest& r = decoded.request;
                if (r.function == 0x0F || r.function == 0x05) {
                    // Callers index the coils by quantity, so an accepted write must have exactly
                    // as many as it states, whatever its random bytes were.
                    ASSERT_EQ(r.coils.size(), r.quantity);
                }
                if (r.function == 0x10 || r.function == 0x06) {
                    ASSERT_EQ(r.registers.size(), r.quantity);
                }
            }
        }
        if (!ok) {
            ++closes;
            ASSERT_NE(reader.Error(), ModbusFrameError::None);
            // A closed reader must let go of its bytes. The run ends here, as whatever follows
            // would be refused.
            ASSERT_EQ(reader.Buffered(), 0u);
            return;
        }
    }
    // Reached when the whole stream was accepted. That is right for valid frames; for unframed
    // bytes it would mean that headers went unchecked, as a random protocol id is zero once in
    // 65536 times.
    ASSERT_TRUE(framed) << "seed " << seed << ": 20000 random bytes never broke the framing";
}

TEST(ModbusFrameReader, RandomBytesCloseWithoutHarm) {
    int adus = 0;
    int closes = 0;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) FeedGarbage(seed, false, adus, closes);
    // Each seed adds one at most, because a run returns at its first close. 200 thus means that
    // every one of the streams was refused.
    EXPECT_EQ(closes, 200);
}

TEST(ModbusFrameReader, RandomPdusInValidFramesAllComeThrough) {
    int adus = 0;
    int closes = 0;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) FeedGarbage(seed, true, adus, closes);
    // The PDUs are still random and most are nonsense. That is for the decoder to answer with an
    // exception, and must not close the connection.
    EXPECT_EQ(closes, 0);
    // Lengths from 2 to 254 average 128, so a frame averages 134 bytes and 20000 bytes hold about
    // 149 of them. 100 for each seed leaves room for chance and would still show a reader that
    // loses ADUs.
    EXPECT_GT(adus, 20 * 100);  // 20000 bytes of frames of at most 260 bytes each
}

// Random PDUs straight into the decoder, including the functions it knows with random tails.
TEST(ModbusDecode, RandomPdusGiveARequestOrAnException) {
    std::mt19937 random(43);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> size(1, 253);
    // The functions that the decoder knows. A wholly random first byte would hit one of these nine
    // in 9 of 256 cases, which would leave their length and value checks almost untried.
    const std::uint8_t known[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0F, 0x10, 0x2B};
    int requests = 0;
    for (int i = 0; i < 20000; ++i) {
        // Odd rounds give 1 to 8 bytes, even ones 1 to 253. The short ones matter because most
        // requests have a fixed size of four or five bytes, which long PDUs would seldom match.
        // The + 1 keeps the PDU from being empty, as pdu[0] is used below.
        Bytes pdu(static_cast<std::size_t>(size(random)) % (i % 2 ? 8 : 253) + 1);
        for (std::uint8_t& b : pdu) b = static_cast<std::uint8_t>(byte(random));
        // Two rounds in three get a known function; the third keeps its random byte, so unknown
        // functions are tried as well.
        if (i % 3 != 0) pdu[0] = known[static_cast<std::size_t>(byte(random)) % 9];
        const ModbusDecoded decoded = DecodeModbusRequest(pdu);
        // 02 only for a device id object asked for alone; addresses are the face's.
        const bool deviceObject =
            pdu.size() == 4 && pdu[0] == 0x2B && pdu[1] == 0x0E && pdu[2] == 0x04;
        ASSERT_TRUE(decoded.exception == 0 || decoded.exception == Ex::kIllegalFunction ||
                    decoded.exception == Ex::kIllegalDataValue ||
                    (deviceObject && decoded.exception == Ex::kIllegalDataAddress))
            << ToHex(pdu);
        // Holds for refused PDUs too, since the exception response is built from this field.
        EXPECT_EQ(decoded.request.function, pdu[0]);
        if (decoded.exception == 0) ++requests;
    }
    // Short random PDUs of the read functions do decode now and then.
    EXPECT_GT(requests, 0);
}

}  // namespace
