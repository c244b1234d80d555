# The parsing module (the definitions' and references' walks a load runs on
# every file) profile-guided like the grammars: the training build
# (cmake/training/train.cmake) compiles it instrumented beside its trainer,
# and an optimised build takes the options that trainer's counts give
# (cmake/Grammars.cmake makes them, empty when the training failed).
if(TESSARIN_GRAMMAR_TRAINING)
  target_compile_options(tessarin_parsing PRIVATE -fprofile-generate=${TESSARIN_GRAMMAR_COUNTS}
    -fprofile-prefix-path=${CMAKE_BINARY_DIR} -fprofile-update=single)
  add_executable(extract_trainer ${CMAKE_SOURCE_DIR}/cmake/training/extract_trainer.cpp
    ${CMAKE_SOURCE_DIR}/cmake/training/sample_code.c)
  target_include_directories(extract_trainer PRIVATE ${CMAKE_SOURCE_DIR}/cmake/training)
  target_link_libraries(extract_trainer PRIVATE tessarin_parsing)
  target_link_options(extract_trainer PRIVATE -fprofile-generate)
elseif(tessarin_parsing_profile_flags AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  get_target_property(parsing_objects tessarin_parsing SOURCES)
  target_sources(tessarin_parsing PRIVATE ${tessarin_parsing_profile_flags})
  set_source_files_properties(${parsing_objects} PROPERTIES OBJECT_DEPENDS ${tessarin_parsing_profile_flags})
  target_compile_options(tessarin_parsing PRIVATE "@${tessarin_parsing_profile_flags}")
  # The cache cannot see which counts an object was built from.
  set_target_properties(tessarin_parsing PROPERTIES C_COMPILER_LAUNCHER "" CXX_COMPILER_LAUNCHER "")
endif()
