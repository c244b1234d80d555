# Run as a build step of an optimised build (cmake -P): builds the tree-sitter
# runtime and grammars instrumented, beside the trainer, in a build of their
# own, runs the trainer over the sample files the checkout holds, and writes
# FLAGS_FILE: the options that lay the optimised build's objects out by the
# counts. When any step fails FLAGS_FILE is written empty, so the objects
# build plainly: a failed training never fails the build.
#
# In: SOURCE_DIR, BINARY_DIR (the optimised build), PROFILE_DIR, FLAGS_FILE,
# GENERATOR, BUILD_TYPE, C_COMPILER, CXX_COMPILER, C_FLAGS, C_FLAGS_CONFIG.
set(train_dir ${BINARY_DIR}/grammar-training)
set(counts ${PROFILE_DIR}/counts)
set(log ${PROFILE_DIR}/training.log)
file(REMOVE_RECURSE ${PROFILE_DIR})
file(MAKE_DIRECTORY ${counts})
file(WRITE ${FLAGS_FILE} "")

function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(APPEND ${log} "${out}")
  if(NOT rc EQUAL 0)
    string(LENGTH "${out}" n)
    if(n GREATER 2000)
      math(EXPR from "${n} - 2000")
      string(SUBSTRING "${out}" ${from} -1 out)
    endif()
    message(WARNING "grammar training: ${what} failed (${rc}); the runtime and grammars build without a profile.\n${out}")
    file(REMOVE_RECURSE ${counts})
    set(failed TRUE PARENT_SCOPE)
  endif()
endfunction()

set(failed FALSE)
string(TOUPPER "${BUILD_TYPE}" config)
step("configuring the training build"
  ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${train_dir} -G ${GENERATOR}
  -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_C_FLAGS_${config}=${C_FLAGS_CONFIG}"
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
    message(WARNING "grammar training wrote no counts; the runtime and grammars build without a profile")
    file(REMOVE_RECURSE ${counts})
    set(failed TRUE)
  endif()
endif()
if(NOT failed)
  # Counts are named by each object's path below its build folder, the same
  # in both builds. Code the samples never reach is optimised as without a
  # profile, not for size.
  file(WRITE ${FLAGS_FILE}
    "\"-fprofile-use=${counts}\" \"-fprofile-prefix-path=${BINARY_DIR}\" -fprofile-partial-training -fno-profile-values -Wno-missing-profile\n")
endif()
