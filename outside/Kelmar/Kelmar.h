/* The NV items library: reads and writes the phone's non-volatile records over
 * its diagnostic port. One connection per InitNVComm ... CloseNVComm; every
 * result is a byte-wide truth value, non-zero for success. */
#ifndef KELMAR_H
#define KELMAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELMAR_API __attribute__((visibility("default")))

/* Opens the NV connection on the port with this COM name (for example COM7). */
KELMAR_API unsigned char InitNVComm(const char* portName);

/* Each record has one size; any other length fails before anything is sent. */
KELMAR_API unsigned char ReadFTMFlagInfo(void* buffer, int32_t length);      /* 4 */
KELMAR_API unsigned char WriteFTMFlagInfo(const void* buffer, int32_t length);
KELMAR_API unsigned char ReadProductionParam(void* buffer, int32_t length);  /* 160 */
KELMAR_API unsigned char WriteProductionParam(const void* buffer, int32_t length);
KELMAR_API unsigned char ReadBTAddrInfo(void* buffer, int32_t length);       /* 12 */
KELMAR_API unsigned char WriteBTAddrInfo(const void* buffer, int32_t length);

/* Writes length bytes at a flash offset. The phone accepts only its
 * download-mode flag: offset 0x86000, length 4. */
KELMAR_API unsigned char WriteNVParam(int32_t offset, int32_t length, const void* value);

/* Ends the connection; non-zero only when the phone confirmed the end. */
KELMAR_API unsigned char CloseNVComm(void);

#ifdef __cplusplus
}
#endif

#endif
