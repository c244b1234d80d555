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

add_library(tessarin_deps INTERFACE)
target_link_libraries(tessarin_deps INTERFACE
  Boost::headers nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog
  SQLite::SQLite3 OpenSSL::Crypto OpenSSL::SSL ICU::uc ICU::i18n
  PkgConfig::LIBGIT2 PkgConfig::PCRE2 PkgConfig::YAML Threads::Threads)
# libcurl is loaded when first used (cli/version.cpp): only its header here.
target_include_directories(tessarin_deps INTERFACE ${CURL_INCLUDE_DIRS})
if(TARGET CLI11::CLI11)
  target_link_libraries(tessarin_deps INTERFACE CLI11::CLI11)
endif()
target_compile_definitions(tessarin_deps INTERFACE SPDLOG_FMT_EXTERNAL PCRE2_CODE_UNIT_WIDTH=8)
