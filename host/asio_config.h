// Include before any asio header; bases.h and eventloop.h do.
//
// Asio's configuration reads the standard library's own macros, so a standard
// header comes first: a file that reached asio before any standard header
// took operator new for its aligned allocations while the others took
// aligned_alloc, and memory one file allocated another freed the other way.
//
// Asio 1.22 turns its coroutines on for clang only with libc++'s
// <experimental/coroutine>; clang with libstdc++ has the standard <coroutine>,
// which asio then uses once told coroutines are there. Without this, a plug-in
// built with clang cannot read the hooks' types.
#pragma once

#include <version>

#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine) && __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif
