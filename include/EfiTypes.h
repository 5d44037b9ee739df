// Base types of the PI environment, written for this project from the documented PI layouts.
// Freestanding: only <stdint.h> and <stddef.h>, which a freestanding compiler provides. Valid C99
// and C++: platform PEIMs are written in C, the module and our platform code in C++.
#ifndef EFI_TYPES_H_
#define EFI_TYPES_H_

#include <stddef.h>
#include <stdint.h>

// The PI calling convention: cdecl on IA-32, all arguments on the stack, whatever register
// convention the firmware build uses inside the module; on an x86-64 host build the PI convention
// is the Microsoft one, so host fakes that stand in for PI services must be declared EFIAPI too.
#if defined(__i386__)
#define EFIAPI __attribute__((cdecl, regparm(0)))
#elif defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

#define CONST const
#define IN
#define OUT
#define OPTIONAL

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uintptr_t UINTN;
typedef UINT8 BOOLEAN;
typedef void VOID;

typedef UINT64 EFI_PHYSICAL_ADDRESS;

// A status is an error when its top bit (of the natural width) is set; warnings are not errors.
typedef UINTN EFI_STATUS;

#define EFI_ERROR_BIT (((EFI_STATUS)1) << (sizeof(EFI_STATUS) * 8 - 1))
#define EFI_ENCODE_ERROR(Code) (EFI_ERROR_BIT | (EFI_STATUS)(Code))
#define EFI_ERROR(Status) ((((EFI_STATUS)(Status)) & EFI_ERROR_BIT) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFI_ENCODE_ERROR(1)
#define EFI_INVALID_PARAMETER EFI_ENCODE_ERROR(2)
#define EFI_UNSUPPORTED EFI_ENCODE_ERROR(3)
#define EFI_BUFFER_TOO_SMALL EFI_ENCODE_ERROR(5)
#define EFI_DEVICE_ERROR EFI_ENCODE_ERROR(7)
#define EFI_OUT_OF_RESOURCES EFI_ENCODE_ERROR(9)
#define EFI_NOT_FOUND EFI_ENCODE_ERROR(14)
#define EFI_ACCESS_DENIED EFI_ENCODE_ERROR(15)
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)

// 16 bytes: a 32-bit and two 16-bit fields stored little-endian, then eight bytes in order.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

// A GUID constant of a header: one object shared by every C++ translation unit, a read-only copy
// per C translation unit that uses it (C has no inline variables). Either way it is const data.
#ifdef __cplusplus
#define EFI_GUID_DEFINITION inline constexpr EFI_GUID
#else
#define EFI_GUID_DEFINITION static const EFI_GUID
#endif

// A layout check at file scope: static_assert in C++; in C, an array declaration whose size is
// negative when the check fails, which C99 compilers reject as well.
#ifdef __cplusplus
#define PI_LAYOUT_CHECK(Condition, Message) static_assert(Condition, Message)
#else
#define PI_LAYOUT_CHECK(Condition, Message) extern char PiLayoutCheck[(Condition) ? 1 : -1]
#endif

PI_LAYOUT_CHECK(sizeof(EFI_GUID) == 16, "EFI_GUID is 16 bytes");

#endif  // EFI_TYPES_H_
