# One place for the warnings and strict Qt defines shared by every target.
add_library(bv5_common_flags INTERFACE)
target_compile_options(bv5_common_flags INTERFACE -Wall -Wextra)
target_compile_definitions(bv5_common_flags INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_CONTEXTLESS_CONNECT
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_KEYWORDS)

set(BV5_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(BV5_SANITIZE)
  target_compile_options(bv5_common_flags INTERFACE
    -fsanitize=${BV5_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(bv5_common_flags INTERFACE -fsanitize=${BV5_SANITIZE})
endif()

# Fuzzing builds instrument every library for coverage; only the fuzz targets
# link the libFuzzer driver. Every sanitizer report is fatal, so a fuzzer stops
# on it and keeps the input.
# The coverage ignore list leaves Qt's and the C++ library's inline code out of
# the coverage the fuzzers steer by; its checksum goes on the command line so
# that editing it rebuilds everything (compiler caches included).
if(BV5_FUZZ)
  set(ignorelist ${CMAKE_SOURCE_DIR}/tools/fuzz/coverage-ignorelist.txt)
  file(MD5 ${ignorelist} ignorelist_md5)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ignorelist})
  target_compile_options(bv5_common_flags INTERFACE -fsanitize=fuzzer-no-link
    -fsanitize-coverage-ignorelist=${ignorelist})
  target_compile_definitions(bv5_common_flags INTERFACE BV5_COVERAGE_IGNORELIST_MD5=${ignorelist_md5})
  if(NOT BV5_SANITIZE)
    target_compile_options(bv5_common_flags INTERFACE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(bv5_common_flags INTERFACE -fsanitize=address,undefined)
  endif()
endif()
