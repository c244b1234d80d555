# Run as a build step of an optimised build (cmake -P): builds the tree-sitter
# runtime, the grammars and the parsing module instrumented, beside their
# trainers, in a build of their own, runs the trainers over the sample files
# the checkout holds, and writes FLAGS_FILE and PARSING_FLAGS_FILE: the
# options that lay the optimised build's grammar objects and parsing module
# out by the counts. When a step fails its file and those after it are
# written empty, so those objects build plainly: a failed training never
# fails the build.
#
# In: SOURCE_DIR, BINARY_DIR (the optimised build), PROFILE_DIR, FLAGS_FILE,
# PARSING_FLAGS_FILE, GENERATOR, BUILD_TYPE, C_COMPILER, CXX_COMPILER,
# C_FLAGS, C_FLAGS_CONFIG, CXX_FLAGS, CXX_FLAGS_CONFIG.
set(train_dir ${BINARY_DIR}/grammar-training)
set(counts ${PROFILE_DIR}/counts)
set(log ${PROFILE_DIR}/training.log)
file(REMOVE_RECURSE ${PROFILE_DIR})
file(MAKE_DIRECTORY ${counts})
file(WRITE ${FLAGS_FILE} "")
file(WRITE ${PARSING_FLAGS_FILE} "")

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(APPEND ${log} "${out}")
  if(NOT rc EQUAL 0)
    string(LENGTH "${out}" n)
    if(n GREATER 2000)
      math(EXPR from "${n} - 2000")
      string(SUBSTRING "${out}" ${from} -1 out)
    endif()
    message(WARNING "grammar training: ${what} failed (${rc}); ${without} without a profile.\n${out}")
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()

set(failed FALSE)
set(without "the runtime, the grammars and the parsing module build")
string(TOUPPER "${BUILD_TYPE}" config)
step("configuring the training build"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${train_dir} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_C_FLAGS_${config}=${C_FLAGS_CONFIG}"
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_CXX_FLAGS_${config}=${CXX_FLAGS_CONFIG}"
  -DTESSARIN_GRAMMAR_TRAINING=ON -DTESSARIN_GRAMMAR_COUNTS=${counts})
if(NOT failed)
  step("building the trainer" ${CMAKE_COMMAND} --build ${train_dir} --target parse_trainer)
endif()
if(NOT failed)
  # Real code of the languages the index reads: the checkout's own sources,
  # tests and fixtures, and the JavaScript and type declarations npm put in;
  # and generated text of the languages the checkout holds little of (Java,
  # C, Rust, Python ...), so their lexers and parse paths count as hot.
  set(samples ${SOURCE_DIR}/src ${SOURCE_DIR}/tests ${SOURCE_DIR}/bench ${SOURCE_DIR}/scripts
    ${SOURCE_DIR}/node_modules/@modelcontextprotocol/sdk/dist --generated)
  step("the training run" ${train_dir}/parse_trainer ${samples})
endif()
if(NOT failed)
  file(GLOB_RECURSE written ${counts}/*.gcda)
  if(NOT written)
    message(WARNING "grammar training wrote no counts; ${without} without a profile")
    set(failed TRUE)
  endif()
endif()
if(failed)
  file(REMOVE_RECURSE ${counts})
endif()
# Counts are named by each object's path below its build folder, the same
# in both builds. Code the samples never reach is optimised as without a
# profile, not for size. A parsing source edited since its counts were
# taken loses its profile with a warning instead of failing the build. The
# counts hold the targets of indirect calls too (the lexer's callbacks, the
# allocator, the extraction's std::function hooks): a hot one is called
# directly, and inlined where link-time optimisation sees its body.
set(use_flags "\"-fprofile-use=${counts}\" \"-fprofile-prefix-path=${BINARY_DIR}\" -fprofile-partial-training -Wno-missing-profile -Wno-error=coverage-mismatch\n")
if(NOT failed)
  file(WRITE ${FLAGS_FILE} "${use_flags}")
  # The parsing module's trainer runs last; its parses add to the grammars'
  # counts, taken the way the load calls them. A trainer that crashes writes
  # no counts, so the grammars' stay as the first run left them.
  set(without "the parsing module builds")
  step("building the parsing trainer" ${CMAKE_COMMAND} --build ${train_dir} --target extract_trainer)
endif()
if(NOT failed)
  step("the parsing training run" ${train_dir}/extract_trainer ${samples})
endif()
if(NOT failed)
  file(WRITE ${PARSING_FLAGS_FILE} "${use_flags}")
endif()
