# The bit-level decoders of the trace viewer's display mode Bits: the engine,
# LAPD and layer 3, ASN.1 and ROSE, T.30. No toolkit: the window program,
# the tests, the fuzz targets and the benchmarks all link it.
add_library(tracer_bits STATIC
  ${CMAKE_CURRENT_LIST_DIR}/bitdecoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lapdbits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rosebits.cpp
  ${CMAKE_CURRENT_LIST_DIR}/t30bits.cpp)
target_include_directories(tracer_bits PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_options(tracer_bits PRIVATE ${MORVANE_FUZZED_CODE_OPTIONS})

morvane_link_tests(tracer tracer_bits)
foreach(fuzz tracerbits_program tracerbits_lapd tracerbits_facility tracerbits_t30)
  morvane_link_fuzz(${fuzz} tracer_bits)
endforeach()
