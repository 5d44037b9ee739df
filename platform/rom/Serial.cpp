/*
 * Writes the report to COM1 by polling: each character waits until the line status shows the
 * transmitter empty, then goes to the data port. The hex writers emit lowercase digits through
 * that path, most significant first.
 */
#include "Serial.h"

#include "PortIo.h"

namespace rom {
namespace {

constexpr uint16_t kCom1 = 0x3F8;
constexpr uint16_t kLineStatus = kCom1 + 5;
constexpr uint8_t kTransmitterEmpty = 0x20;

void SerialPut(char Character) {
  while ((InByte(kLineStatus) & kTransmitterEmpty) == 0) {
  }
  OutByte(kCom1, static_cast<uint8_t>(Character));
}

char HexDigit(uint32_t Nibble) { return static_cast<char>(Nibble < 10 ? '0' + Nibble : 'a' + Nibble - 10); }

}  // namespace

void SerialWrite(const char *Text) {
  while (*Text != '\0') SerialPut(*Text++);
}

void SerialWriteHex(uint32_t Value) {
  // Leading zero nibbles are skipped but the last always prints, so 0 gives "0" and 0x1A0 gives
  // "1a0".
  int Shift = 28;
  while (Shift > 0 && (Value >> Shift) == 0) Shift -= 4;
  for (; Shift >= 0; Shift -= 4) SerialPut(HexDigit((Value >> Shift) & 0xF));
}

// Printed as two halves: 64-bit shifts would pull in library helpers.
void SerialWriteHex64(uint64_t Value) {
  const uint32_t High = static_cast<uint32_t>(Value >> 32);
  const uint32_t Low = static_cast<uint32_t>(Value);
  if (High == 0) {
    SerialWriteHex(Low);
    return;
  }
  SerialWriteHex(High);
  // The low half keeps all eight digits so inner zeros survive, e.g. 0x100000002 prints "1" then
  // "00000002".
  for (int Shift = 28; Shift >= 0; Shift -= 4) SerialPut(HexDigit((Low >> Shift) & 0xF));
}

void SerialWriteByteHex(uint8_t Value) {
  SerialPut(HexDigit(Value >> 4));
  SerialPut(HexDigit(Value & 0xF));
}

}  // namespace rom
