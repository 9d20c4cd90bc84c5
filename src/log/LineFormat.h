// The message of a log line, formatted without the C library's printf when
// its format is a plain one: conversions %s, %d, %i, %u, %x, %X, %c, %ld,
// %li, %lu, %lx, %lX and %% with no flags, width or precision (every format
// of the library is such). printf sets up a string stream and walks its full
// grammar for each call, which cost as much as writing the line to its file.
#pragma once

#include <cstdarg>
#include <cstddef>

// Writes the first nRoom characters of what vsnprintf would give for the
// format into pszOut, then a NUL (pszOut holds nRoom + 1 bytes), and returns
// how many it wrote. Returns -1 when the format is not a plain one or a %s
// argument is null: then vsnprintf is the one to ask, with a fresh copy of
// the arguments, since these may be spent.
int FormatPlain(char* pszOut, size_t nRoom, const char* pszFormat, va_list args);
