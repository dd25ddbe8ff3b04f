// Basic types and status codes shared by our stand-ins for the BeOS kits.
#pragma once

#include <climits>
#include <cstdint>

// Gives the fixed-width integers their short kit names and builds the status codes from a few
// bases, so that a plain signed 32-bit status_t can carry success as 0 and a failure as a negative
// number.
typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

typedef int32 status_t;
typedef int64 bigtime_t;  // microseconds

// Error codes in the kits' numbering: all negative, B_OK is 0.
enum {
    B_OK = 0,
    B_ERROR = -1,

    // The most negative 32-bit value, so adding an offset moves towards zero and the code stays
    // negative: B_BAD_VALUE is -2147483648 + 5 = -2147483643.
    B_GENERAL_ERROR_BASE = INT32_MIN,
    B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0,
    B_IO_ERROR = B_GENERAL_ERROR_BASE + 1,
    B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 2,
    B_BAD_INDEX = B_GENERAL_ERROR_BASE + 3,
    B_BAD_TYPE = B_GENERAL_ERROR_BASE + 4,
    B_BAD_VALUE = B_GENERAL_ERROR_BASE + 5,
    B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 6,
    B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 7,
    B_NAME_IN_USE = B_GENERAL_ERROR_BASE + 8,
    B_TIMED_OUT = B_GENERAL_ERROR_BASE + 9,
    B_INTERRUPTED = B_GENERAL_ERROR_BASE + 10,
    B_WOULD_BLOCK = B_GENERAL_ERROR_BASE + 11,
    // The offset goes from 11 to 13, so these members cannot be left to the enum's own counting.
    B_NO_INIT = B_GENERAL_ERROR_BASE + 13,

    B_OS_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000,
    B_BAD_SEM_ID = B_OS_ERROR_BASE + 0,
    B_NO_MORE_SEMS = B_OS_ERROR_BASE + 1,
    B_BAD_THREAD_ID = B_OS_ERROR_BASE + 0x100,
    B_NO_MORE_THREADS = B_OS_ERROR_BASE + 0x101,
    B_BAD_THREAD_STATE = B_OS_ERROR_BASE + 0x102,

    B_STORAGE_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x6000,
    B_ENTRY_NOT_FOUND = B_STORAGE_ERROR_BASE + 3,
};
