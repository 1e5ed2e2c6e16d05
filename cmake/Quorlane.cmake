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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 TEST_LIST ${name}_TESTS
    PROPERTIES ${props})
  # gtest_discover_tests passes a list value as separate arguments, which would leave only the
  # first variable set; so the environment comes from a file ctest reads after the test list.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(GENERATE OUTPUT ${env_file} CONTENT
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \"QUORLANE_BIN=$<TARGET_FILE:quorlane>;QUORLANE_BUILD_DIR=${PROJECT_BINARY_DIR};QUORLANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# Adds every subdirectory that has a CMakeLists.txt: each is one component, and link order
# is resolved by target names, so new components need no edit here.
function(quorlane_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
