/* The engine library: EngineStart, EngineStop and the exported variable
 * engineResolver, which holds the address of EngineResolver. EngineResolver
 * gives the engine function for a module name and a function name, or null
 * for a name it does not know; the caller casts it to the function's type
 * below and calls it at once. Engine functions return 0 for success. */
#ifndef SORBEL_H
#define SORBEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SORBEL_API __attribute__((visibility("default")))

/* The value that opens an engine connection: the COM name of the phone's
 * diagnostic port (NUL-terminated when shorter than 8 characters), then a
 * 32-bit word that is always 0. Passed by value. */
typedef struct EnginePortRecord {
    char name[8];
    int32_t reserved;
} EnginePortRecord;

typedef void (*EngineProc)(void);
typedef EngineProc (*EngineResolverFn)(const char* module, const char* function);

SORBEL_API int32_t EngineStart(void);
SORBEL_API int32_t EngineStop(void);
SORBEL_API extern const EngineResolverFn engineResolver;

/* For a progress display: the engine calls made on the calling thread from
 * now on tell fn how far the frame on the line has got (bytes sent when
 * sending is nonzero, else received, of total). Null stops it. It changes
 * nothing the engine sends or answers. */
typedef void (*EngineTransferFn)(void* context, bool sending, size_t done, size_t total);
SORBEL_API void EngineWatchTransfer(EngineTransferFn fn, void* context);

/* "dllpvx" */
typedef int32_t (*PVX3_6OpenComPortFn)(EnginePortRecord port, int32_t channel); /* channel 1: the diagnostic port */
typedef int32_t (*PVX3_1CloseFn)(void);
/* "dv10main" */
typedef int32_t (*Dv11_12TransmissionPingFn)(int32_t waitMs, int32_t token);
typedef int32_t (*Dv11_13InitTatVarFn)(void);
/* "dva0data" */
typedef int32_t (*Dva1_11ReadAdjustedParametersFn)(int32_t timeoutMs, void* record, int32_t group);
typedef int32_t (*Dva1_12WriteAdjustedParametersFn)(int32_t timeoutMs, const void* record, int32_t group);
typedef int32_t (*Dva1_13WriteFileParametersFn)(const char* fileName, const void* record, int32_t size, int32_t group);
typedef int32_t (*Dva1_14ReadFileParametersFn)(const char* path, void* record, int32_t size, int32_t group);

/* The engine's results other than 0. */
enum {
    ENGINE_ERR_ARGUMENT = 1,     /* a null pointer, an unknown group or a wrong size */
    ENGINE_ERR_NOT_OPEN = 2,     /* no connection is open */
    ENGINE_ERR_PORT = 3,         /* the port could not be opened */
    ENGINE_ERR_NO_REPLY = 4,     /* no usable reply in time, or the line dropped */
    ENGINE_ERR_REFUSED = 5,      /* the phone answered with a failure */
    ENGINE_ERR_NOT_READY = 6,    /* the phone answered the ping with "not ready" */
    ENGINE_ERR_FILE = 7,         /* a backup file could not be written or read */
    ENGINE_ERR_BAD_BACKUP = 8,   /* a backup file is damaged or of another group */
};

#ifdef __cplusplus
}
#endif

#endif
