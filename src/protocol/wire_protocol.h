#pragma once

// The protocol between a producer and its server: the two ports, the sizes
// of what travels on them, the status and command codes. Internal to the
// build: the producer's library, the receiving library, the tools and the
// tests share it. The public headers keep their own macros for C callers;
// each library checks those against these.

#include <cstdint>

namespace mirvo::wire {

inline constexpr int kDataPort = 3001;
inline constexpr int kAddressPort = 3000;

// Command, reply and data-message header.
inline constexpr int kControlSize = 12;
// Every data message, header included.
inline constexpr int kMessageSize = 16384;
inline constexpr int kPayloadSize = kMessageSize - kControlSize;

// Address service: the record (text, zero, zero padding) and the message
// either side sends.
inline constexpr int kAddressSize = 80;
inline constexpr int kAddressMessageSize = 24;
// Big-endian in bytes 0-3 of the acknowledgement.
inline constexpr std::uint32_t kAddressMagic = 27182818;

// Reply status, little-endian in bytes 0-3 of a reply or data message.
inline constexpr int kReplyOk = 0;
inline constexpr int kReplyFail = 1;
inline constexpr int kReplyNoread = 2;  // end-of-data message

// Command code: byte 3 of a command, read as a signed 8-bit value.
inline constexpr int kCmdNoop = 0;
inline constexpr int kCmdInit = 1;
inline constexpr int kCmdRead = 2;
inline constexpr int kCmdExit = -1;  // 0xFF on the wire

}  // namespace mirvo::wire
