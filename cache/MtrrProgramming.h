// MTRR programming above the processor primitives: the variable-range layout, the fixed-range
// step, and the pieces of the reset. The two PPI operations are declared in CacheControlPpi.h.
#ifndef MTRR_PROGRAMMING_H_
#define MTRR_PROGRAMMING_H_

#include "CacheControlPpi.h"
#include "EfiTypes.h"

// Clears the run and then the setup bit of the cache no-eviction mode.
void LeaveNoEvictMode();

// Sets the fast-strings enable bit on processors of base family 0Fh; others are left alone.
void EnableFastStringsOnFamily0F();

#endif  // MTRR_PROGRAMMING_H_
