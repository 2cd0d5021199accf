# halvo_library(<name> [DEPS ...] [PRIVATE_DEPS ...])
# One library per folder: include/halvo/<lib>/ public headers, src/ sources (globbed, recursive),
# tests/*_test.cpp, each file its own test executable registered with CTest and linked with the
# test support (halvo::rt_testing).
function(halvo_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(halvo_${name} STATIC ${srcs})
  add_library(halvo::${name} ALIAS halvo_${name})
  target_include_directories(halvo_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(halvo_${name} PRIVATE ${HALVO_WARNINGS})
  target_link_libraries(halvo_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(halvo_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  if(HALVO_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
    file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
    if(test_support)
      add_library(halvo_${name}_test_support STATIC ${test_support})
      target_include_directories(halvo_${name}_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                                              ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(halvo_${name}_test_support PUBLIC halvo_${name} halvo::rt_testing GTest::gtest GTest::gmock
                                                           ${ARG_TEST_DEPS})
      target_compile_options(halvo_${name}_test_support PRIVATE ${HALVO_WARNINGS})
    endif()
    foreach(t ${tests})
      get_filename_component(tn ${t} NAME_WE)
      set(exe ${name}_${tn})
      add_executable(${exe} ${t})
      target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_compile_options(${exe} PRIVATE ${HALVO_WARNINGS})
      target_link_libraries(${exe} PRIVATE halvo_${name} halvo::rt_testing GTest::gtest_main GTest::gmock ${ARG_TEST_DEPS})
      if(test_support)
        target_link_libraries(${exe} PRIVATE halvo_${name}_test_support)
      endif()
      target_compile_definitions(${exe} PRIVATE HALVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                 HALVO_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      add_test(NAME ${exe} COMMAND ${exe})
      # A bound for a hang, above the tests' own waits (minutes) on a loaded 2-core machine.
      set_tests_properties(${exe} PROPERTIES LABELS ${name} TIMEOUT 900)
    endforeach()
  endif()
endfunction()
