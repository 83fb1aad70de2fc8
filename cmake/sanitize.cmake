# -DGLIMMET_SANITIZE=address,undefined: the program, libglimmet, the plug-ins,
# the tests and the benchmarks are all compiled and linked with these
# sanitizers, so that a plug-in loaded with dlopen is checked like the rest.
# Any finding ends the process that made it (nothing is only printed), and
# ctest runs every test with the options of glimmet_sanitized_test below.
# A build for checking only: it is not meant to be installed.

# glimmet_sanitized_test(name): the sanitizers' run-time options for a test of
# a sanitized build; nothing otherwise.
function(glimmet_sanitized_test name)
  if(NOT GLIMMET_SANITIZE)
    return()
  endif()
  # Leaks are looked for in every process that ends through exit(); forked
  # children end with _exit and are not. Crashes stay signals: the tests check
  # how a child ended, so AddressSanitizer must not turn SIGSEGV into exit 1.
  # A finding exits with 86, a status glimmet never gives: with the sanitizers'
  # own exit 1 a test expecting the program to fail would pass on a finding.
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT_MODIFICATION
    "ASAN_OPTIONS=set:detect_leaks=1:exitcode=86:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0"
    "UBSAN_OPTIONS=set:print_stacktrace=1:halt_on_error=1:exitcode=86")
endfunction()

if(GLIMMET_SANITIZE)
  add_compile_options(-fsanitize=${GLIMMET_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${GLIMMET_SANITIZE})
  # g++ warns of values "maybe used uninitialized" inside std::variant once
  # the sanitizers' checks are inlined; the plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
