// Logging for the network module.
#pragma once

#if __has_include("core/log.h")
#include "core/log.h"
#else
#include <cstdarg>
#include <cstdio>
// Stand-in until the logging module lands.
inline void log_message(int, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
inline void log_message(int, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}
#endif
