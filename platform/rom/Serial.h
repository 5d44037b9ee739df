// The result report's transport: COM1, polled, one line per record.
#ifndef SERIAL_H_
#define SERIAL_H_

#include <stdint.h>

namespace rom {

void SerialWrite(const char *Text);
// Hexadecimal without leading zeros or prefix ("0" for 0), as the host parser reads it.
void SerialWriteHex(uint32_t Value);
void SerialWriteHex64(uint64_t Value);
void SerialWriteByteHex(uint8_t Value);

}  // namespace rom

#endif  // SERIAL_H_
