// The markers every public header of the library puts on its declarations.
//
// The headers are read by C (C11 and later) and C++ (C++17 and later)
// programs alike: each wraps its declarations in extern "C", so a function has
// one unmangled name whichever language calls it.
//
// The shared library is built with hidden visibility: only what carries
// VORN_API is exported, and the version script of the build places those
// names under the library's version node. Anything else in the library is
// internal and may change without notice.
#pragma once

#define VORN_API __attribute__((visibility("default")))

// A result the caller must look at. C++ callers discard one deliberately with
// a cast to void; before C23 a C compiler only has GNU's attribute, which
// such a cast does not silence.
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ > 201710L)
#define VORN_NODISCARD [[nodiscard]]
#else
#define VORN_NODISCARD __attribute__((warn_unused_result))
#endif

#ifdef __cplusplus
#define VORN_BEGIN_DECLS extern "C" {
#define VORN_END_DECLS }
#else
#define VORN_BEGIN_DECLS
#define VORN_END_DECLS
#endif
