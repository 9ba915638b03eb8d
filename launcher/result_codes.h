// Every result code of the program. Codes are unsigned 32-bit numbers, 0 for success. Below
// 15000 they are OS/2 error numbers (host/os2.h), passed on unchanged; the program produces
// four of them itself. The program's own codes are those of the archive reader
// (archive/archive_errors.h) and the two below.
#pragma once

#include <cstdint>

#include "archive/archive_errors.h"
#include "host/os2.h"

constexpr uint32_t STUBERR_TOO_OLD = 15021;         // the registered installer is below 0.9.14
constexpr uint32_t STUBERR_NOT_REGISTERED = 15022;  // no installer directory in the profile

// The OS/2 numbers that the program itself produces keep their platform values.
static_assert(NO_ERROR == 0);
static_assert(ERROR_FILE_NOT_FOUND == 2);      // no installer copy found in the start directory
static_assert(ERROR_INVALID_DATA == 13);       // an empty module description
static_assert(ERROR_INVALID_PARAMETER == 87);  // ChangeDrivePath without a directory
static_assert(ERROR_INVALID_EXE_SIGNATURE == 191);  // no LX header, or no name table in it
