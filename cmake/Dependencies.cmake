# Libraries from Debian; each is found once and bundled into tessarin_deps.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(CLI11 CONFIG QUIET)
pkg_check_modules(LIBGIT2 REQUIRED IMPORTED_TARGET libgit2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)

# Every start loads and relocates each shared library, before the first
# answer: libgit2 alone brings twelve. Where Debian ships the archives they
# are linked in instead (ICU, fmt and spdlog stay shared: no archive, or one
# that would put its 30 MB of data in every test program).
option(TESSARIN_STATIC_DEPS "Link libgit2, OpenSSL, SQLite, PCRE2 and libyaml from their static archives" ON)
# In link order: each archive before the archives it uses. libssh2 is left
# out (src/git/ssh_absent.c answers for it), and with it all of OpenSSL but
# the SHA-256 our hashes use.
set(tessarin_static_names git2 mbedtls mbedx509 mbedcrypto http_parser crypto z sqlite3 pcre2-8 yaml)
set(tessarin_static_archives)
if(TESSARIN_STATIC_DEPS)
  foreach(name ${tessarin_static_names})
    find_library(TESSARIN_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT TESSARIN_ARCHIVE_${name})
      message(STATUS "no lib${name}.a: linking the shared libraries")
      set(tessarin_static_archives)
      break()
    endif()
    list(APPEND tessarin_static_archives ${TESSARIN_ARCHIVE_${name}})
  endforeach()
endif()

# The executable goes further (property TESSARIN_STATIC_RUNTIME, set in the
# top CMakeLists.txt): ICU from its archives and the C++ runtime linked in,
# fmt's and spdlog's compiled parts built from their headers
# (src/observability/log_library.cpp), so that it loads the C library alone.
# The test programs keep the shared ICU: its data archive is 30 MB. The
# sanitizer trees keep the shared C++ runtime their run-time libraries expect.
set(tessarin_static_runtime OFF)
if(tessarin_static_archives AND NOT TESSARIN_SANITIZE AND NOT TESSARIN_TSAN)
  set(tessarin_static_runtime ON)
  set(tessarin_icu_archives)
  foreach(name icui18n icuuc icudata)
    find_library(TESSARIN_ARCHIVE_${name} NAMES lib${name}.a)
    if(NOT TESSARIN_ARCHIVE_${name})
      message(STATUS "no lib${name}.a: the executable loads the shared ICU and C++ runtime")
      set(tessarin_static_runtime OFF)
      break()
    endif()
    list(APPEND tessarin_icu_archives ${TESSARIN_ARCHIVE_${name}})
  endforeach()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a OUTPUT_VARIABLE tessarin_libstdcxx_archive
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${tessarin_libstdcxx_archive}")
    message(STATUS "no libstdc++.a: the executable loads the shared ICU and C++ runtime")
    set(tessarin_static_runtime OFF)
  endif()
endif()
if(tessarin_static_runtime)
  set(tessarin_icu "$<IF:$<BOOL:$<TARGET_PROPERTY:TESSARIN_STATIC_RUNTIME>>,${tessarin_icu_archives},ICU::uc;ICU::i18n>")
else()
  set(tessarin_icu ICU::uc ICU::i18n)
endif()

add_library(tessarin_deps INTERFACE)
target_link_libraries(tessarin_deps INTERFACE
  Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog "${tessarin_icu}" Threads::Threads)
if(tessarin_static_archives)
  # libgit2's Negotiate login (HTTP remotes only) would need the Kerberos
  # libraries, which have no archive; a stub answers in their place. Its SSH
  # transport (ssh:// remotes only) gets one too, and the CA bundle it parses
  # at start for HTTPS remotes is not loaded.
  add_library(tessarin_remotes_absent STATIC ${CMAKE_SOURCE_DIR}/src/git/gssapi_absent.c
                                            ${CMAKE_SOURCE_DIR}/src/git/ssh_absent.c
                                            ${CMAKE_SOURCE_DIR}/src/git/certificates_absent.c)
  target_link_options(tessarin_deps INTERFACE
    "LINKER:--wrap=mbedtls_x509_crt_parse_file,--wrap=mbedtls_x509_crt_parse_path")
  target_include_directories(tessarin_deps INTERFACE ${LIBGIT2_INCLUDE_DIRS} ${PCRE2_INCLUDE_DIRS} ${YAML_INCLUDE_DIRS}
                                                     ${SQLite3_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR})
  target_link_libraries(tessarin_deps INTERFACE
    ${tessarin_static_archives} tessarin_remotes_absent ${CMAKE_DL_LIBS} rt)
else()
  target_link_libraries(tessarin_deps INTERFACE
    SQLite::SQLite3 OpenSSL::Crypto OpenSSL::SSL PkgConfig::LIBGIT2 PkgConfig::PCRE2 PkgConfig::YAML)
endif()
# libcurl is loaded when first used (install/version.cpp): only its header here.
target_include_directories(tessarin_deps INTERFACE ${CURL_INCLUDE_DIRS})
if(TARGET CLI11::CLI11)
  target_link_libraries(tessarin_deps INTERFACE CLI11::CLI11)
endif()
target_compile_definitions(tessarin_deps INTERFACE SPDLOG_FMT_EXTERNAL PCRE2_CODE_UNIT_WIDTH=8)
