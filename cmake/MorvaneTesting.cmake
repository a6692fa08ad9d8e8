# Test registration by convention, so that parallel work on different
# subsystems never edits the same CMake file:
#   tests/<dir>/<name>_test.cpp  one GoogleTest executable per file; its ctest
#                                labels come from a line "// ctest-labels: a b".
#                                The label soak marks a long real-time or
#                                many-call run: scripts/test runs those of the
#                                normal tree beside the other stages.
#   tests/fuzz/<name>_fuzz.cpp   a libFuzzer target (see tests/fuzz).
find_package(GTest REQUIRED)

function(morvane_labels_of file out)
  file(STRINGS ${file} lines REGEX "^// ctest-labels:" LIMIT_COUNT 1)
  set(labels "")
  if(lines)
    string(REGEX REPLACE "^// ctest-labels:[ ]*" "" labels "${lines}")
    string(REPLACE " " ";" labels "${labels}")
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# morvane_add_test_dir(<dir>): every *_test.cpp of tests/<dir> becomes a test
# executable linked to the driver, the test support library and gtest.
function(morvane_add_test_dir dir)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    string(REPLACE "/" "_" prefix ${dir})
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE morvane_testsupport GTest::gtest GTest::gmock)
    target_precompile_headers(${target} REUSE_FROM morvane_testsupport)
    target_link_options(${target} PRIVATE ${MORVANE_TEST_LINK_OPTIONS})
    morvane_labels_of(${src} labels)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS "${labels}" TIMEOUT 600
      ENVIRONMENT "MORVANE_TEST_TMP=${CMAKE_CURRENT_BINARY_DIR}/tmp/${target}")
    # A soak test (a long real-time or many-call run) starts before the
    # others of the same ctest run, so that it does not end the run alone.
    if("soak" IN_LIST labels)
      set_tests_properties(${target} PROPERTIES COST 10000)
    endif()
    # A board run through the host moves simulated hardware in real time on
    # threads of its own (bus, line, board): it counts as two of ctest's
    # slots, so that a parallel run leaves those threads room and a
    # descheduled simulation does not lose the data the test compares.
    if("boards" IN_LIST labels AND "host" IN_LIST labels)
      set_tests_properties(${target} PROPERTIES PROCESSORS 2)
    endif()
  endforeach()
endfunction()
