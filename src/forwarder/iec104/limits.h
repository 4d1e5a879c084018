// Protocol constants of IEC 60870-5-104 and of the parts of IEC 60870-5-101
// it builds on, each with the clause of the standard that fixes it
// (104: IEC 60870-5-104:2006; 101: IEC 60870-5-101:2003).
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvaro::forwarder::iec104 {

// ---- APCI (104 clause 5) ----
inline constexpr std::uint8_t kStartByte = 0x68;               // 104 5.1
inline constexpr std::size_t kApciLength = 6;                  // start, length, 4 control octets
inline constexpr std::size_t kControlFieldLength = 4;          // 104 5.1
inline constexpr std::size_t kMaxApduLength = 253;             // 104 5.1: length field at most 253
inline constexpr std::size_t kMaxAsduLength = kMaxApduLength - kControlFieldLength;  // 249
inline constexpr std::size_t kMaxFrameLength = kMaxApduLength + 2;                  // 255 on the wire
// 104 5.1: sequence numbers count modulo 2^15.
inline constexpr std::uint16_t kSeqModulus = 32768;

// 104 5.3: U-format functions (octet 1 of the control field).
inline constexpr std::uint8_t kStartDtAct = 0x07;
inline constexpr std::uint8_t kStartDtCon = 0x0B;
inline constexpr std::uint8_t kStopDtAct = 0x13;
inline constexpr std::uint8_t kStopDtCon = 0x23;
inline constexpr std::uint8_t kTestFrAct = 0x43;
inline constexpr std::uint8_t kTestFrCon = 0x83;

// 104 clause 9.6: default parameters and their ranges.
inline constexpr int kDefaultK = 12;
inline constexpr int kDefaultW = 8;
inline constexpr int kDefaultT0 = 30;  // s, connection establishment (the master's)
inline constexpr int kDefaultT1 = 15;  // s, send or test APDUs
inline constexpr int kDefaultT2 = 10;  // s, acknowledgement without data
inline constexpr int kDefaultT3 = 20;  // s, idle test frames
inline constexpr int kMaxK = 32767;    // k, w: 1 .. 32767
inline constexpr int kMinTimeout = 1;
inline constexpr int kMaxTimeout = 255;  // t0 .. t3: 1 .. 255 s

// ---- ASDU (101 clause 7, with the 104 field lengths of 104 clause 9) ----
// Type identification 1, variable structure qualifier 1, cause of
// transmission 2 (cause + originator address), common address 2.
inline constexpr std::size_t kAsduHeaderLength = 6;
inline constexpr std::size_t kIoaLength = 3;
inline constexpr std::uint32_t kMaxIoa = 0xFFFFFF;
inline constexpr std::uint16_t kBroadcastCa = 0xFFFF;  // 101 7.2.4
inline constexpr std::uint8_t kVsqSequence = 0x80;     // SQ bit
inline constexpr std::uint8_t kVsqCountMask = 0x7F;

// 101 7.2.1: type identifications used here.
enum TypeId : std::uint8_t {
  M_SP_NA_1 = 1,    // single-point information
  M_DP_NA_1 = 3,    // double-point information
  M_ME_NB_1 = 11,   // measured value, scaled
  M_ME_NC_1 = 13,   // measured value, short floating point
  M_IT_NA_1 = 15,   // integrated totals
  M_SP_TB_1 = 30,   // single point with CP56Time2a
  M_DP_TB_1 = 31,   // double point with CP56Time2a
  M_ME_TE_1 = 35,   // scaled with CP56Time2a
  M_ME_TF_1 = 36,   // short float with CP56Time2a
  M_IT_TB_1 = 37,   // integrated totals with CP56Time2a
  C_SC_NA_1 = 45,   // single command
  C_SE_NB_1 = 49,   // set-point command, scaled
  C_SE_NC_1 = 50,   // set-point command, short float
  M_EI_NA_1 = 70,   // end of initialisation
  C_IC_NA_1 = 100,  // interrogation command
  C_CI_NA_1 = 101,  // counter interrogation command
  C_CS_NA_1 = 103,  // clock synchronisation command
};

// 101 7.2.3: causes of transmission.
enum Cot : std::uint8_t {
  kCotPeriodic = 1,
  kCotSpontaneous = 3,
  kCotInitialised = 4,
  kCotActivation = 6,
  kCotActivationCon = 7,
  kCotDeactivation = 8,
  kCotDeactivationCon = 9,
  kCotActivationTerm = 10,
  kCotInterrogatedStation = 20,  // 21 .. 36: group 1 .. 16
  kCotRequestedCounters = 37,    // 38 .. 41: counter group 1 .. 4
  kCotUnknownType = 44,
  kCotUnknownCause = 45,
  kCotUnknownCa = 46,
  kCotUnknownIoa = 47,
};
inline constexpr std::uint8_t kCotMask = 0x3F;
inline constexpr std::uint8_t kCotNegative = 0x40;  // P/N bit
inline constexpr std::uint8_t kCotTest = 0x80;      // T bit

// 101 7.2.6.22: qualifier of interrogation: station 20, groups 21 .. 36.
inline constexpr std::uint8_t kQoiStation = 20;
inline constexpr std::uint8_t kQoiGroup1 = 21;
inline constexpr std::uint8_t kQoiGroup16 = 36;
inline constexpr int kGroups = 16;
// 101 7.2.6.23: qualifier of counter interrogation: RQT 1..4 groups, 5 general;
// FRZ (the top two bits) 0 read, 1 freeze without reset, 2 freeze with reset,
// 3 reset.
inline constexpr std::uint8_t kQccRqtMask = 0x3F;
inline constexpr std::uint8_t kQccGeneral = 5;
inline constexpr std::uint8_t kQccFrzShift = 6;
inline constexpr std::uint8_t kFrzRead = 0;
inline constexpr std::uint8_t kFrzFreeze = 1;
inline constexpr std::uint8_t kFrzFreezeReset = 2;
inline constexpr std::uint8_t kFrzReset = 3;
// 101 7.2.6.21: cause of initialisation, local power on.
inline constexpr std::uint8_t kCoiLocalPowerOn = 0;

// 101 7.2.6.1 / .2 / .3: quality bits.
inline constexpr std::uint8_t kQualityOverflow = 0x01;  // OV (QDS)
inline constexpr std::uint8_t kQualityInvalid = 0x80;   // IV (SIQ, DIQ, QDS)
inline constexpr std::uint8_t kBcrInvalid = 0x80;       // IV of BCR's last octet
inline constexpr std::uint8_t kBcrSeqMask = 0x1F;       // SQ: bumped by every freeze
// 101 7.2.6.2: double-point states.
inline constexpr std::uint8_t kDpiOff = 1;
inline constexpr std::uint8_t kDpiOn = 2;
// 101 7.2.6.15 / .39: select (1) or execute (0) in SCO and QOS.
inline constexpr std::uint8_t kSelect = 0x80;

// 101 7.3: element lengths (after the IOA).
inline constexpr std::size_t kCp56Length = 7;
inline constexpr std::size_t kSiqLength = 1;
inline constexpr std::size_t kScaledLength = 3;  // SVA + QDS
inline constexpr std::size_t kFloatLength = 5;   // IEEE STD 754 + QDS
inline constexpr std::size_t kBcrLength = 5;     // counter + sequence/flags

}  // namespace telvaro::forwarder::iec104
