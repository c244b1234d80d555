# Optimised builds compile the tree-sitter runtime (lib.c), the grammars,
# the child listing and our parsing module for link-time optimisation, and
# the executable links them as one: the per-file walks step a cursor and read
# a node through the runtime a few calls a node, and a grammar's lexer calls
# the runtime's lexer back for every character, each a call into another
# unit without it. Only those objects carry the compiler's intermediate
# code, so the link recompiles them alone (about 20 s, twice the runtime's alone).
# They are fat (machine code too): the test programs and benchmarks link them
# plainly. The debug and sanitizer trees and other compilers build as before.
option(TESSARIN_RUNTIME_LTO "Link the tree-sitter runtime, the grammars and the parsing module with link-time optimisation" ON)
if(TESSARIN_RUNTIME_LTO AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$"
   AND NOT TESSARIN_SANITIZE AND NOT TESSARIN_TSAN
   AND CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT tessarin_lto_works OUTPUT tessarin_lto_why LANGUAGES C CXX)
  if(tessarin_lto_works)
    set(tessarin_lto_compile -flto=auto -ffat-lto-objects)
    set_property(SOURCE ${grammar_srcs} APPEND PROPERTY COMPILE_OPTIONS ${tessarin_lto_compile})
    target_compile_options(tessarin_parsing PRIVATE ${tessarin_lto_compile})
    target_link_options(tessarin PRIVATE -flto=auto)
  else()
    message(STATUS "no link-time optimisation: ${tessarin_lto_why}")
  endif()
endif()
