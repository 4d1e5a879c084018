// Protocol constants of Modbus TCP, each with the section of the Modbus
// Application Protocol Specification V1.1b3 (MB-AP) or of the Modbus Messaging
// on TCP/IP Implementation Guide V1.0b (MB-TCP) that fixes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvaro::forwarder::modbus {

// MB-AP 4.1: a PDU is at most 253 bytes (256-byte serial ADU minus address
// and CRC): one function code byte plus up to 252 data bytes.
inline constexpr std::size_t kMaxPduLength = 253;

// MB-TCP 3.1.3: MBAP header = transaction id (2), protocol id (2), length (2),
// unit id (1). The length counts the unit id and the PDU.
inline constexpr std::size_t kMbapHeaderLength = 7;
inline constexpr std::uint16_t kModbusProtocolId = 0;
inline constexpr std::uint16_t kMinMbapLength = 2;                    // unit id + function code
inline constexpr std::uint16_t kMaxMbapLength = 1 + kMaxPduLength;   // 254
// MB-TCP 4.1: the largest TCP ADU, 7 + 253 = 260 bytes.
inline constexpr std::size_t kMaxAduLength = kMbapHeaderLength - 1 + kMaxMbapLength;

// MB-AP 6: public function codes served here.
inline constexpr std::uint8_t kReadCoils = 0x01;               // 6.1
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;      // 6.2
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;    // 6.3
inline constexpr std::uint8_t kReadInputRegisters = 0x04;      // 6.4
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;         // 6.5
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;     // 6.6
inline constexpr std::uint8_t kWriteMultipleCoils = 0x0F;      // 6.11
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;  // 6.12

// MB-AP 6.1 / 6.2: read coils and discrete inputs, 1 to 2000 (0x7D0) bits.
inline constexpr std::uint16_t kMaxReadBits = 2000;
// MB-AP 6.3 / 6.4: read holding and input registers, 1 to 125 (0x7D) words.
inline constexpr std::uint16_t kMaxReadRegisters = 125;
// MB-AP 6.11: write multiple coils, 1 to 1968 (0x7B0) bits.
inline constexpr std::uint16_t kMaxWriteBits = 1968;
// MB-AP 6.12: write multiple registers, 1 to 123 (0x7B) words.
inline constexpr std::uint16_t kMaxWriteRegisters = 123;
// MB-AP 6.5: the only two values of a single-coil write.
inline constexpr std::uint16_t kCoilOn = 0xFF00;
inline constexpr std::uint16_t kCoilOff = 0x0000;
// MB-AP 4.4: 0-based addresses 0 to 65535; start + quantity may reach 65536.
inline constexpr std::uint32_t kAddressSpace = 65536;

// MB-AP 7: an exception reply carries function code + 0x80.
inline constexpr std::uint8_t kExceptionFlag = 0x80;

// MB-AP 7: the exception codes a handler may answer with. kNoAnswer is not
// a Modbus code: the request gets no reply at all and the connection stays
// open (a gateway whose target never answers).
enum class ExceptionCode : std::uint8_t {
  kNoAnswer = 0x00,
  kIllegalFunction = 0x01,
  kIllegalDataAddress = 0x02,
  kIllegalDataValue = 0x03,
  kServerDeviceFailure = 0x04,
  kServerDeviceBusy = 0x06,
  kGatewayTargetFailed = 0x0B,  // gateway target device failed to respond
};

// Modbus over serial line V1.02, 2.5.1.1: a frame ends after a silence of
// 3.5 character times (11 bits each: start, 8 data, parity or second stop,
// stop); above 19200 baud the fixed 1750 µs is used.
inline constexpr std::uint32_t kDefaultRtuBaud = 9600;
// Serial RTU ADU: address (1) + PDU (at most 253) + CRC (2) = 256 bytes.
inline constexpr std::size_t kMaxRtuAduLength = 1 + kMaxPduLength + 2;

}  // namespace telvaro::forwarder::modbus
