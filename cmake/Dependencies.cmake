# Every dependency is a Debian 12 package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
# OpenSSL is linked statically: loading the shared libssl and libcrypto made every
# short-lived hook process start a third slower. libcurl, opened at the first proxied
# request, keeps its own shared copy; our copy's symbols are not exported, so the two never
# mix.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(CURL REQUIRED) # headers only: libcurl is loaded on first use
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# Hooks start one process per agent event and the agent waits for each, so every shared
# library loaded at start counts. RE2 and utf8proc are linked from their static archives where
# Debian ships them; fmt's compiled part is built into the platform library (fmt_compiled.cpp),
# because a shared libfmt would also pull in the shared libstdc++.
foreach(lib RE2 UTF8PROC)
  string(TOLOWER ${lib} lib_name)
  if(lib STREQUAL "UTF8PROC")
    set(lib_name utf8proc)
  endif()
  find_library(${lib}_STATIC_ARCHIVE NAMES lib${lib_name}.a)
  if(${lib}_STATIC_ARCHIVE)
    set_target_properties(PkgConfig::${lib} PROPERTIES INTERFACE_LINK_LIBRARIES
      "${${lib}_STATIC_ARCHIVE};Threads::Threads")
  endif()
endforeach()
pkg_check_modules(TERMKEY REQUIRED IMPORTED_TARGET termkey)
if(QUORLANE_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORLANE_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Boost.Asio/Beast are header-only here; keep their deprecated parts out.
add_library(quorlane_boost INTERFACE)
target_link_libraries(quorlane_boost INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quorlane_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# libcurl is opened with dlopen on first use; only its headers are compiled against.
add_library(quorlane_curl_headers INTERFACE)
target_include_directories(quorlane_curl_headers INTERFACE ${CURL_INCLUDE_DIRS})
