// Include before any asio header. Asio 1.22 turns its coroutines on for clang
// only with libc++'s <experimental/coroutine>; clang with libstdc++ has the
// standard <coroutine>, which asio then uses once told coroutines are there.
// Without this, a plug-in built with clang cannot read the hooks' types.
#pragma once

#if defined(__clang__) && !defined(ASIO_HAS_CO_AWAIT) && defined(__cpp_impl_coroutine) && __has_include(<coroutine>)
#define ASIO_HAS_CO_AWAIT 1
#endif
