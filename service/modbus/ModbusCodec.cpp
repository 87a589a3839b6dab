/*
 * Turns a TCP byte stream into Modbus requests and answers back into bytes. ModbusFrameReader cuts
 * the stream into ADUs and is the only part that keeps state between calls. DecodeModbusRequest
 * sends each PDU by its function code to a decoder that returns either a filled request or an
 * exception code. The caller acts on it, builds the matching response PDU with one of the encoders
 * and wraps it with EncodeModbusAdu. The decoders bound quantities before values are unpacked, and
 * the encoders check their own limits again.
 */
#include "service/modbus/ModbusCodec.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace {

// Modbus sends the high byte first: 0x12, 0x34 gives 0x1234. The index is not checked, so the
// caller must know that at + 1 lies within the bytes.
std::uint16_t Word(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// The counterpart of Word: 0x1234 goes out as 0x12, 0x34.
void PutWord(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// Carries the function code along, since the exception response is built from it.
ModbusDecoded Exception(std::uint8_t function, std::uint8_t exception) {
    ModbusDecoded decoded;
    decoded.request.function = function;
    decoded.exception = exception;
    return decoded;
}

// 01..04: address and quantity, nothing more.
ModbusDecoded DecodeRead(std::span<const std::uint8_t> pdu, std::uint16_t maxQuantity) {
    // pdu[0] may be read because DecodeModbusRequest has turned away an empty PDU; the decoders
    // below rely on the same.
    const std::uint8_t function = pdu[0];
    if (pdu.size() != 5) return Exception(function, ModbusException::kIllegalDataValue);
    ModbusDecoded decoded;
    decoded.request.function = function;
    decoded.request.address = Word(pdu, 1);
    decoded.request.quantity = Word(pdu, 3);
    // The upper limit differs by caller: 2000 for bits, 125 for registers. Only the quantity is
    // judged; the address is passed on for the caller to match against its map.
    if (decoded.request.quantity < 1 || decoded.request.quantity > maxQuantity)
        return Exception(function, ModbusException::kIllegalDataValue);
    return decoded;
}

ModbusDecoded DecodeWriteSingleCoil(std::span<const std::uint8_t> pdu) {
    const std::uint8_t function = pdu[0];
    if (pdu.size() != 5) return Exception(function, ModbusException::kIllegalDataValue);
    const std::uint16_t value = Word(pdu, 3);
    // Only the two standard values count. Something like 0x0001 is refused with exception 03
    // rather than read as on.
    if (value != 0x0000 && value != kModbusCoilOn)
        return Exception(function, ModbusException::kIllegalDataValue);
    ModbusDecoded decoded;
    decoded.request.function = function;
    decoded.request.address = Word(pdu, 1);
    decoded.request.quantity = 1;
    decoded.request.coils = {value == kModbusCoilOn};
    return decoded;
}

ModbusDecoded DecodeWriteSingleRegister(std::span<const std::uint8_t> pdu) {
    const std::uint8_t function = pdu[0];
    if (pdu.size() != 5) return Exception(function, ModbusException::kIllegalDataValue);
    ModbusDecoded decoded;
    decoded.request.function = function;
    decoded.request.address = Word(pdu, 1);
    // Quantity is 1 although the PDU carries none, so the caller can treat single and multiple
    // writes alike.
    decoded.request.quantity = 1;
    decoded.request.registers = {Word(pdu, 3)};
    return decoded;
}

// 15 and 16: address, quantity, byte count, then exactly the bytes the quantity needs.
ModbusDecoded DecodeWriteMultiple(std::span<const std::uint8_t> pdu) {
    const std::uint8_t function = pdu[0];
    const bool coils = function == ModbusFunction::kWriteMultipleCoils;
    // Six bytes are the fixed part; without this test the read of the byte count at pdu[5] could
    // pass the end.
    if (pdu.size() < 6) return Exception(function, ModbusException::kIllegalDataValue);
    const std::uint16_t quantity = Word(pdu, 3);
    const std::size_t byteCount = pdu[5];
    const std::uint16_t maxQuantity = coils ? kModbusMaxWriteCoils : kModbusMaxWriteRegisters;
    // Coils are packed eight to a byte and rounded up: 10 coils need (10 + 7) / 8 = 2 bytes.
    // Registers take two each: 3 need 6.
    const std::size_t needed = coils ? (quantity + 7u) / 8u : quantity * 2u;
    // The byte count must agree with both the quantity and the real PDU size. After this the loops
    // below can index the values without further tests.
    if (quantity < 1 || quantity > maxQuantity || byteCount != needed ||
        pdu.size() != 6 + byteCount)
        return Exception(function, ModbusException::kIllegalDataValue);

    ModbusDecoded decoded;
    decoded.request.function = function;
    decoded.request.address = Word(pdu, 1);
    decoded.request.quantity = quantity;
    const std::span<const std::uint8_t> values = pdu.subspan(6);
    if (coils) {
        decoded.request.coils.reserve(quantity);
        // Coils come least significant bit first: coil 9 is bit 1 of the second byte. Spare bits
        // in the last byte are ignored.
        for (std::size_t i = 0; i < quantity; ++i)
            decoded.request.coils.push_back(((values[i / 8] >> (i % 8)) & 1) != 0);
    } else {
        decoded.request.registers.reserve(quantity);
        // Register i starts at byte 2 * i of the values, so register 2 is bytes 4 and 5.
        for (std::size_t i = 0; i < quantity; ++i)
            decoded.request.registers.push_back(Word(values, 2 * i));
    }
    return decoded;
}

ModbusDecoded DecodeEncapsulated(std::span<const std::uint8_t> pdu) {
    const std::uint8_t function = pdu[0];
    // The MEI type is judged before the full length, so another type gets exception 01 however
    // long its PDU is.
    if (pdu.size() < 2) return Exception(function, ModbusException::kIllegalDataValue);
    // 43/13 (CANopen) and anything else carried by 43 is not served.
    if (pdu[1] != ModbusFunction::kMeiReadDeviceId)
        return Exception(function, ModbusException::kIllegalFunction);
    // Exactly four bytes: function, MEI type, code and object id.
    if (pdu.size() != 4 || pdu[2] < kModbusReadDeviceIdBasic ||
        pdu[2] > kModbusReadDeviceIdIndividual)
        return Exception(function, ModbusException::kIllegalDataValue);
    // A stream begins again at 0 from an object it does not know; one object asked for by its
    // id must exist.
    if (pdu[2] == kModbusReadDeviceIdIndividual && pdu[3] > kModbusLastBasicObject)
        return Exception(function, ModbusException::kIllegalDataAddress);
    ModbusDecoded decoded;
    decoded.request.function = function;
    decoded.request.readDeviceIdCode = pdu[2];
    decoded.request.objectId = pdu[3];
    return decoded;
}

// reserve sets only the capacity; the PDU returned holds one byte, the function code.
std::vector<std::uint8_t> Start(std::uint8_t function, std::size_t reserve) {
    std::vector<std::uint8_t> pdu;
    pdu.reserve(reserve);
    pdu.push_back(function);
    return pdu;
}

}  // namespace

const char* ModbusFrameErrorText(ModbusFrameError error) {
    switch (error) {
        case ModbusFrameError::None:
            return "no error";
        case ModbusFrameError::ProtocolId:
            return "protocol id is not 0 (not Modbus)";
        case ModbusFrameError::Length:
            return "length field out of 2..254";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown framing error";
}

// Each pass copies one piece, then checks what is now complete. A 12-byte read request takes two:
// 7 header bytes, whose length field of 6 makes the total 12, then the other 5. If the bytes run
// out first, the partial ADU waits in m_buffer for the next call.
bool ModbusFrameReader::Feed(std::span<const std::uint8_t> bytes, std::vector<ModbusAdu>& adus) {
    while (m_error == ModbusFrameError::None && !bytes.empty()) {
        // Take only what the ADU under way still needs: the header first, then its length.
        std::size_t wanted = kModbusMbapBytes;
        // The length field counts what follows its own six bytes. It was range-checked in the pass
        // that completed it, so the total is 8 to 260 and fits the buffer.
        if (m_size >= 6) wanted = 6 + Word(m_buffer, 4);
        const std::size_t take = std::min(wanted - m_size, bytes.size());
        std::copy_n(bytes.begin(), take, m_buffer + m_size);
        m_size += take;
        bytes = bytes.subspan(take);

        // Judge each field as soon as it is in, so a stream that is no Modbus closes early.
        if (m_size >= 4 && Word(m_buffer, 2) != 0) {
            m_error = ModbusFrameError::ProtocolId;
            break;
        }
        if (m_size >= 6) {
            // Checked as soon as its two bytes are in and before any of the body is copied,
            // because the next pass sizes its copy by this value.
            const std::uint16_t length = Word(m_buffer, 4);
            if (length < kModbusMinLength || length > kModbusMaxLength) {
                m_error = ModbusFrameError::Length;
                break;
            }
            // Copies never go past the wanted size, so equality is enough to see the end of an
            // ADU. The PDU is then length - 1 bytes, as the unit byte is counted too.
            if (m_size == 6u + length) {
                ModbusAdu adu;
                adu.transactionId = Word(m_buffer, 0);
                adu.protocolId = Word(m_buffer, 2);
                adu.unitId = m_buffer[6];
                adu.pdu.assign(m_buffer + kModbusMbapBytes, m_buffer + m_size);
                adus.push_back(std::move(adu));
                // The next ADU starts at the front of the buffer. Bytes left in the same read go
                // on through the loop, so requests sent back to back all come out.
                m_size = 0;
            }
        }
    }
    // Drops the broken rest, so Buffered gives 0. m_error itself is not reset, which keeps later
    // calls out of the loop and returning false.
    if (m_error != ModbusFrameError::None) m_size = 0;
    return m_error == ModbusFrameError::None;
}

ModbusDecoded DecodeModbusRequest(std::span<const std::uint8_t> pdu) {
    // Without a function code there is nothing to echo, so 0 stands in. PDUs from
    // ModbusFrameReader hold at least one byte, as its smallest length is 2.
    if (pdu.empty()) return Exception(0, ModbusException::kIllegalFunction);
    switch (pdu[0]) {
        case ModbusFunction::kReadCoils:
        case ModbusFunction::kReadDiscreteInputs:
            return DecodeRead(pdu, kModbusMaxReadBits);
        case ModbusFunction::kReadHoldingRegisters:
        case ModbusFunction::kReadInputRegisters:
            return DecodeRead(pdu, kModbusMaxReadRegisters);
        case ModbusFunction::kWriteSingleCoil:
            return DecodeWriteSingleCoil(pdu);
        case ModbusFunction::kWriteSingleRegister:
            return DecodeWriteSingleRegister(pdu);
        case ModbusFunction::kWriteMultipleCoils:
        case ModbusFunction::kWriteMultipleRegisters:
            return DecodeWriteMultiple(pdu);
        case ModbusFunction::kEncapsulatedInterface:
            return DecodeEncapsulated(pdu);
        default:
            return Exception(pdu[0], ModbusException::kIllegalFunction);
    }
}

std::vector<std::uint8_t> EncodeModbusReadBitsResponse(std::uint8_t function,
                                                       const std::vector<bool>& bits) {
    if (bits.size() > kModbusMaxReadBits)
        throw std::length_error("Modbus read response: more bits than one PDU carries");
    // 10 bits take 2 bytes. The limit of 2000 bits gives 250, which still fits the one-byte count.
    const std::size_t byteCount = (bits.size() + 7) / 8;
    std::vector<std::uint8_t> pdu = Start(function, 2 + byteCount);
    pdu.push_back(static_cast<std::uint8_t>(byteCount));
    // The data bytes start as 0, so the loop only has to set the bits that are on, and the padding
    // stays 0. Bit 9 lands in pdu[3] as bit 1.
    pdu.resize(2 + byteCount, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) pdu[2 + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return pdu;
}

std::vector<std::uint8_t> EncodeModbusReadRegistersResponse(
    std::uint8_t function, const std::vector<std::uint16_t>& registers) {
    if (registers.size() > kModbusMaxReadRegisters)
        throw std::length_error("Modbus read response: more registers than one PDU carries");
    std::vector<std::uint8_t> pdu = Start(function, 2 + 2 * registers.size());
    // At the limit of 125 registers this is 250, so the cast to one byte loses nothing.
    pdu.push_back(static_cast<std::uint8_t>(2 * registers.size()));
    for (const std::uint16_t value : registers) PutWord(pdu, value);
    return pdu;
}

std::vector<std::uint8_t> EncodeModbusWriteResponse(const ModbusRequest& request) {
    std::vector<std::uint8_t> pdu = Start(request.function, 5);
    PutWord(pdu, request.address);
    switch (request.function) {
        case ModbusFunction::kWriteSingleCoil:
            // The value comes from the request, not from the relay; a request without values is
            // answered as off.
            PutWord(pdu, !request.coils.empty() && request.coils[0] ? kModbusCoilOn : 0x0000);
            break;
        case ModbusFunction::kWriteSingleRegister:
            PutWord(pdu, request.registers.empty() ? 0 : request.registers[0]);
            break;
        default:
            // The multiple writes, and whatever other function is passed in, are answered with the
            // quantity.
            PutWord(pdu, request.quantity);
            break;
    }
    return pdu;
}

std::vector<std::uint8_t> EncodeModbusDeviceIdResponse(const ModbusRequest& request,
                                                       const ModbusDeviceId& id) {
    // The index is the object id, so the order here must stay vendor, product, revision.
    const std::string* objects[] = {&id.vendorName, &id.productCode, &id.revision};
    const bool one = request.readDeviceIdCode == kModbusReadDeviceIdIndividual;
    std::uint8_t first = request.objectId;
    // A stream asked to start at 5 starts at 0 instead, which also keeps the index within the
    // array. For a single object the decoder has already refused such an id.
    if (first > kModbusLastBasicObject) first = 0;
    const std::uint8_t last = one ? first : kModbusLastBasicObject;

    constexpr std::size_t kHeader = 7;  // function, MEI, code, conformity, more, next, count
    // What is left for one value after the header and the object's own id and length bytes: 253 -
    // 7 - 2 = 244.
    constexpr std::size_t kMaxObject = kModbusMaxPduBytes - kHeader - 2;
    std::vector<std::uint8_t> pdu = Start(ModbusFunction::kEncapsulatedInterface, 64);
    pdu.push_back(ModbusFunction::kMeiReadDeviceId);
    pdu.push_back(request.readDeviceIdCode);
    pdu.push_back(kModbusConformity);
    pdu.push_back(0x00);  // more follows: set below when objects are left over
    pdu.push_back(0x00);  // next object id
    pdu.push_back(0x00);  // number of objects
    std::uint8_t count = 0;
    for (std::uint8_t object = first; object <= last; ++object) {
        const std::string& value = *objects[object];
        // Cut to what fits alone, so the first object always goes out.
        const std::size_t length = std::min(value.size(), kMaxObject);
        // With a 200-byte vendor and a 50-byte product the PDU stands at 209 bytes, and 209 + 2 +
        // 50 = 261 is over 253. The answer then says more follows from object 1, and the client
        // asks again from there.
        if (pdu.size() + 2 + length > kModbusMaxPduBytes) {
            pdu[4] = 0xFF;
            pdu[5] = object;
            break;
        }
        pdu.push_back(object);
        pdu.push_back(static_cast<std::uint8_t>(length));
        pdu.insert(pdu.end(), value.begin(), value.begin() + static_cast<std::ptrdiff_t>(length));
        ++count;
    }
    // Known only after the loop, so it replaces the placeholder: the objects in this PDU, not
    // those of the whole stream.
    pdu[6] = count;
    return pdu;
}

std::vector<std::uint8_t> EncodeModbusExceptionResponse(std::uint8_t function,
                                                        std::uint8_t exception) {
    // A failed read of holding registers, 0x03, is answered as 0x83 and the exception code.
    return {static_cast<std::uint8_t>(function | ModbusFunction::kExceptionBit), exception};
}

std::vector<std::uint8_t> EncodeModbusAdu(std::uint16_t transactionId, std::uint8_t unitId,
                                          std::span<const std::uint8_t> pdu) {
    // Checked first because the length field is derived from this size and must stay within 2 to
    // 254.
    if (pdu.empty() || pdu.size() > kModbusMaxPduBytes)
        throw std::length_error("Modbus ADU: a PDU holds 1..253 bytes");
    std::vector<std::uint8_t> adu;
    adu.reserve(kModbusMbapBytes + pdu.size());
    PutWord(adu, transactionId);
    PutWord(adu, 0);
    // One more than the PDU, for the unit byte: a 5-byte PDU gives 6 and an ADU of 12 bytes.
    PutWord(adu, static_cast<std::uint16_t>(1 + pdu.size()));
    adu.push_back(unitId);
    adu.insert(adu.end(), pdu.begin(), pdu.end());
    return adu;
}
