# The tree-sitter runtime and the grammars, compiled from the pinned npm sources.
set(TS_MODULES ${CMAKE_SOURCE_DIR}/node_modules)
if(NOT EXISTS ${TS_MODULES}/tree-sitter/vendor/tree-sitter/lib/src/lib.c)
  message(FATAL_ERROR "tree-sitter sources missing: run scripts/setup")
endif()

# name=source dir (relative to node_modules)
set(TS_GRAMMARS
  "c=tree-sitter-c/src"
  "cpp=tree-sitter-cpp/src"
  "c_sharp=tree-sitter-c-sharp/src"
  "css=tree-sitter-css/src"
  "dart=tree-sitter-dart/src"
  "elixir=tree-sitter-elixir/src"
  "go=tree-sitter-go/src"
  "html=tree-sitter-html/src"
  "java=tree-sitter-java/src"
  "javascript=tree-sitter-javascript/src"
  "kotlin=tree-sitter-kotlin/src"
  "perl=tree-sitter-perl/src"
  "php=tree-sitter-php/php/src"
  "php_only=tree-sitter-php/php_only/src"
  "python=tree-sitter-python/src"
  "ruby=tree-sitter-ruby/src"
  "rust=tree-sitter-rust/src"
  "scss=tree-sitter-scss/src"
  "swift=tree-sitter-swift/src"
  "typescript=tree-sitter-typescript/typescript/src"
  "tsx=tree-sitter-typescript/tsx/src")

set(ts_root ${TS_MODULES}/tree-sitter/vendor/tree-sitter/lib)
set(grammar_srcs ${ts_root}/src/lib.c)
set_source_files_properties(${ts_root}/src/lib.c PROPERTIES INCLUDE_DIRECTORIES "${ts_root}/src;${ts_root}/include")
# The symbol walk's child listing reads the runtime's own child arrays, so it
# is built beside the runtime, with its headers.
set(ts_child_listing ${CMAKE_SOURCE_DIR}/src/parsing/visible_children.c)
set_source_files_properties(${ts_child_listing} PROPERTIES
  INCLUDE_DIRECTORIES "${ts_root}/src;${ts_root}/include;${CMAKE_SOURCE_DIR}/src")
list(APPEND grammar_srcs ${ts_child_listing})
foreach(entry ${TS_GRAMMARS})
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 1 gdir)
  set(dir ${TS_MODULES}/${gdir})
  set(files ${dir}/parser.c)
  foreach(scanner scanner.c scanner.cc)
    if(EXISTS ${dir}/${scanner})
      list(APPEND files ${dir}/${scanner})
    endif()
  endforeach()
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES ${dir})
  list(APPEND grammar_srcs ${files})
endforeach()

add_library(tessarin_grammars STATIC ${grammar_srcs})
target_include_directories(tessarin_grammars SYSTEM PUBLIC ${ts_root}/include)
# Generated tables: warnings are not ours. The test tree takes -O1 to keep the
# compile quick; optimised builds parse at full speed.
target_compile_options(tessarin_grammars PRIVATE -w -g0 $<IF:$<CONFIG:Release,RelWithDebInfo>,-O2,-O1>)
# The runtime's parse loop (stack, subtree and table look-ups in one unit)
# runs about 2.5% fewer instructions at -O3; the grammars' tables gain nothing.
# The runtime's and the scanners' array macros reach every array through a
# cast to one struct type, so a store through that type must not be taken as
# apart from a load through the array's own type: with strict aliasing, a
# grown array's old null contents pointer was used once a profile let the
# allocator call inline (the profiles now carry the targets of indirect
# calls, which inline such calls more often).
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set_source_files_properties(${ts_root}/src/lib.c PROPERTIES COMPILE_OPTIONS "-O3")
  target_compile_options(tessarin_grammars PRIVATE -fno-strict-aliasing)
endif()

# The training build (cmake/training/train.cmake makes it): the same objects
# instrumented, and the trainer that runs them.
if(TESSARIN_GRAMMAR_TRAINING)
  target_compile_options(tessarin_grammars PRIVATE -fprofile-generate=${TESSARIN_GRAMMAR_COUNTS}
    -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-update=single)
  add_executable(parse_trainer ${CMAKE_SOURCE_DIR}/cmake/training/parse_trainer.c
    ${CMAKE_SOURCE_DIR}/cmake/training/sample_code.c)
  target_link_libraries(parse_trainer PRIVATE tessarin_grammars)
  target_link_options(parse_trainer PRIVATE -fprofile-generate)
  return()
endif()

# Optimised builds lay the runtime and the grammars out by the branch and
# call counts of a training parse, and the parsing module by those of a
# training run of its extraction. The debug and sanitizer trees skip it, and
# so do compilers without GCC's profile path options.
option(TESSARIN_GRAMMAR_PROFILE "Build the tree-sitter runtime, the grammars and the parsing module from a training run's profile" ON)
if(TESSARIN_GRAMMAR_PROFILE AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$"
   AND NOT TESSARIN_SANITIZE AND NOT TESSARIN_TSAN
   AND CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 11)
  set(profile_dir ${CMAKE_BINARY_DIR}/grammar-profile)
  set(profile_flags ${CMAKE_BINARY_DIR}/grammar-profile.rsp)
  # The parsing module's options, from the same run (cmake/ParsingProfile.cmake).
  set(tessarin_parsing_profile_flags ${CMAKE_BINARY_DIR}/parsing-profile.rsp)
  file(GLOB_RECURSE parsing_srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/parsing/*.cpp ${CMAKE_SOURCE_DIR}/src/parsing/*.h)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  add_custom_command(OUTPUT ${profile_flags} ${tessarin_parsing_profile_flags}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DBINARY_DIR=${CMAKE_BINARY_DIR}
      -DPROFILE_DIR=${profile_dir} -DFLAGS_FILE=${profile_flags}
      -DPARSING_FLAGS_FILE=${tessarin_parsing_profile_flags} -DGENERATOR=${CMAKE_GENERATOR}
      -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
      "-DC_FLAGS=${CMAKE_C_FLAGS}" "-DC_FLAGS_CONFIG=${CMAKE_C_FLAGS_${config}}"
      "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DCXX_FLAGS_CONFIG=${CMAKE_CXX_FLAGS_${config}}"
      -P ${CMAKE_SOURCE_DIR}/cmake/training/train.cmake
    DEPENDS ${grammar_srcs} ${parsing_srcs} ${CMAKE_SOURCE_DIR}/cmake/Grammars.cmake
      ${CMAKE_SOURCE_DIR}/cmake/ParsingProfile.cmake
      ${CMAKE_SOURCE_DIR}/cmake/training/train.cmake ${CMAKE_SOURCE_DIR}/cmake/training/parse_trainer.c
      ${CMAKE_SOURCE_DIR}/cmake/training/extract_trainer.cpp
      ${CMAKE_SOURCE_DIR}/cmake/training/sample_code.c ${CMAKE_SOURCE_DIR}/cmake/training/sample_code.h
    COMMENT "Training the tree-sitter runtime, the grammars and the parsing module"
    USES_TERMINAL VERBATIM)
  target_sources(tessarin_grammars PRIVATE ${profile_flags})
  set_source_files_properties(${grammar_srcs} PROPERTIES OBJECT_DEPENDS ${profile_flags})
  target_compile_options(tessarin_grammars PRIVATE "@${profile_flags}")
  # The cache cannot see which counts an object was built from.
  set_target_properties(tessarin_grammars PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
endif()
