// QEMU's fw_cfg device through its I/O ports: the scenario arrives as a named file under opt/.
#ifndef FW_CFG_H_
#define FW_CFG_H_

#include <stdint.h>

namespace rom {

// Copies the fw_cfg file Name into Buffer (at most Limit bytes). Returns its size, or -1 when the
// device is absent, the file does not exist or it does not fit.
int32_t FwCfgReadFile(const char *Name, uint8_t *Buffer, uint32_t Limit);

}  // namespace rom

#endif  // FW_CFG_H_
