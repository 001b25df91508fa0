#pragma once
// GCC 12 at -O2 reports -Wrestrict inside its inlined copies for
// "literal" + std::string and std::string = "literal": a known false positive
// of that compiler (source and destination are distinct buffers). The
// statements it flags are wrapped in these macros, which silence that one
// warning for them alone.
#if defined(__GNUC__) && !defined(__clang__)
#define QMX_STRING_RESTRICT_OFF _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define QMX_STRING_RESTRICT_ON _Pragma("GCC diagnostic pop")
#else
#define QMX_STRING_RESTRICT_OFF
#define QMX_STRING_RESTRICT_ON
#endif
