# Common flags for every target of ours.
add_library(quorlane_flags INTERFACE)
target_compile_options(quorlane_flags INTERFACE -Wall -Wextra -Wshadow)
if(QUORLANE_WERROR)
  target_compile_options(quorlane_flags INTERFACE -Werror)
endif()
if(QUORLANE_SANITIZE)
  target_compile_options(quorlane_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorlane_flags INTERFACE -fsanitize=address,undefined)
endif()
target_include_directories(quorlane_flags INTERFACE ${PROJECT_SOURCE_DIR}/src)

# quorlane_library(<dir> SOURCES ... DEPS ...): the static library of one src/ directory.
function(quorlane_library dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(quorlane_${dir} STATIC ${ARG_SOURCES})
  target_link_libraries(quorlane_${dir} PUBLIC quorlane_flags ${ARG_DEPS})
endfunction()

# quorlane_test(<name> SOURCES ... DEPS ...): one GoogleTest executable, registered with ctest.
function(quorlane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE quorlane_flags quorlane_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES ${props}
    ENVIRONMENT "QUORLANE_BIN=$<TARGET_FILE:quorlane>;QUORLANE_BUILD_DIR=${PROJECT_BINARY_DIR};QUORLANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
