# The SIP and SDP grammars are compiled at build time into the word tables
# of the parse engine: grammarc (tools/grammarc) reads the ABNF sources here
# and writes one C++ table each, with the grammar's matcher code beside it,
# compiled into morvane_sip.
add_executable(grammarc ${PROJECT_SOURCE_DIR}/tools/grammarc/grammarc.cpp)
set(grammar_dir ${CMAKE_CURRENT_LIST_DIR})
set(generated_dir ${CMAKE_CURRENT_BINARY_DIR}/sip)
foreach(grammar sip:SipGrammar sdp:SdpGrammar)
  string(REPLACE ":" ";" parts ${grammar})
  list(GET parts 0 file)
  list(GET parts 1 table)
  set(output ${generated_dir}/${file}_grammar_table.cpp)
  set(names ${generated_dir}/${file}_grammar_rules.h)
  add_custom_command(
    OUTPUT ${output} ${names}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${generated_dir}
    COMMAND grammarc ${grammar_dir}/${file}.abnf ${table} ${output} ${names}
    DEPENDS grammarc ${grammar_dir}/${file}.abnf
    COMMENT "Compiling the ${file} grammar"
    VERBATIM)
  target_sources(morvane_sip PRIVATE ${output} ${names})
  # The matcher code is the parser's inner loop: optimised fully in every
  # build type but the unoptimised debug build.
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set_source_files_properties(${output} PROPERTIES COMPILE_OPTIONS "-O3")
  endif()
endforeach()
# The rule names as constants, for the library's own sources only
# ("sip/sip_grammar_rules.h").
target_include_directories(morvane_sip PRIVATE ${CMAKE_CURRENT_BINARY_DIR})
