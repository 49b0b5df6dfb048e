# veyra_library(name SOURCES ... DEPS ...): one static library per package, named veyra_<name>,
# with the alias veyra::<name>; headers are included as "<package>/<file>.h".
function(veyra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(veyra_${name} STATIC ${ARG_SOURCES})
  add_library(veyra::${name} ALIAS veyra_${name})
  get_filename_component(parent ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  target_include_directories(veyra_${name} PUBLIC ${parent})
  target_link_libraries(veyra_${name} PUBLIC ${ARG_DEPS})
  veyra_register_library(veyra_${name})
endfunction()

# veyra_test(name SOURCES ... DEPS ...): a GoogleTest program registered with CTest under the label "unit".
function(veyra_test name)
  if(NOT VEYRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()

# Every package library is recorded so that the benchmark and fuzz programs can link whatever they need.
function(veyra_register_library target)
  set_property(GLOBAL APPEND PROPERTY VEYRA_LIBRARIES ${target})
endfunction()
