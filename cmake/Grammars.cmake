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
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set_source_files_properties(${ts_root}/src/lib.c PROPERTIES COMPILE_OPTIONS -O3)
endif()
