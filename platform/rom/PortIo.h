// I/O port access for the ROM's devices: COM1, fw_cfg and isa-debug-exit.
#ifndef PORT_IO_H_
#define PORT_IO_H_

#include <stdint.h>

namespace rom {

inline void OutByte(uint16_t Port, uint8_t Value) { __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

inline void OutWord(uint16_t Port, uint16_t Value) { __asm__ __volatile__("outw %0, %1" : : "a"(Value), "Nd"(Port)); }

inline uint8_t InByte(uint16_t Port) {
  uint8_t Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

}  // namespace rom

#endif  // PORT_IO_H_
