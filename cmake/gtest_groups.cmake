# Run at build time, after a test executable is linked: lists its GoogleTest cases and writes
# one CTest entry per group of cases of one suite, each group run in one process.
#
# Every entry of its own would start the sanitized executable once per case, and loading it
# (its libraries, their relocations, the sanitizer's set-up and leak scan) costs a large part of
# a second of processor time: more than most cases take to run. A group keeps to a few cases so
# that an entry stays short and the run keeps its parallelism.
#
# The cases of a suite in SOLO_SUITES run for seconds each (they start programs, servers or
# browsers): beside that a start is small, and in a group they would only wait for each other,
# so each keeps an entry of its own, named Suite.Case.
#
# GROUPED_SUITES, when given, names the only suites whose cases are grouped; every other suite
# then has one entry per case. The GUI suites that share one program among their cases use it.
#
# PACK_SIZE, when above 1, lets small suites that follow each other share an entry (below);
# the suites in UNPACKED_SUITES keep entries of their own.
#
# Inputs: TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, GROUP_SIZE, PACK_SIZE and UNPACKED_SUITES (may be empty),
# SOLO_SUITES, GROUPED_SUITES (may be empty), TEST_FILTER (may be empty), TEST_PROPERTIES (a list of property/value pairs), DISCOVERY_TIMEOUT.
# A TEST_FILTER either leaves cases out ("-Pattern:Pattern") or names the only ones to take.
cmake_minimum_required(VERSION 3.25)
set(_filter_args)
set(_positive OFF)
if(TEST_FILTER AND NOT TEST_FILTER MATCHES "^-")
  set(_positive ON)
endif()
if(TEST_FILTER)
  set(_filter_args "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests ${_filter_args}
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _listing
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${TEST_EXECUTABLE} failed (${_result}):\n${_listing}")
endif()

# The listing names a suite on a line of its own ("Suite." or "Prefix/Suite.  # TypeParam = ..."),
# then its cases indented by two spaces ("  Case" or "  Case/0  # GetParam() = ...").
string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
set(_suites)
set(_suite)
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "  #.*$" "" _line "${_line}")
  if(_line MATCHES "^  ([^ ]+)$")
    if(_suite)
      list(APPEND "_cases_${_suite}" "${_suite}.${CMAKE_MATCH_1}")
    endif()
  elseif(_line MATCHES "^([^ ]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    list(APPEND _suites "${_suite}")
  endif()
endforeach()

set(_out "")
# Writes one entry: its name, its gtest filter.
macro(_emit _name _select)
  string(APPEND _out "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_select}]==])\n")
  string(APPEND _out "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] SKIP_RETURN_CODE 77")
  set(_props ${TEST_PROPERTIES})
  while(_props)
    list(POP_FRONT _props _key _value)
    string(APPEND _out " ${_key} [==[${_value}]==]")
  endwhile()
  string(APPEND _out ")\n")
endmacro()

# Small suites (at most GROUP_SIZE cases) that follow each other share one entry, up to
# PACK_SIZE cases: most suites have a case or two, and an entry each would start the executable
# for about a second of work. The entry is named after all of its suites joined by "+", so that
# `ctest -R Suite` still finds each one; the name is kept short enough to read.
set(_pack_suites)
set(_pack_count 0)
macro(_flush_pack)
  if(_pack_suites)
    list(JOIN _pack_suites "+" _pname)
    set(_psel)
    foreach(_ps IN LISTS _pack_suites)
      list(APPEND _psel "${_ps}.*")
    endforeach()
    list(JOIN _psel ":" _psel)
    if(TEST_FILTER AND NOT _positive)
      # The executable's own negative filter (cases that run elsewhere) stays in force.
      string(APPEND _psel "${TEST_FILTER}")
    elseif(_positive)
      # Only the listed cases of these suites were found: name them one by one.
      set(_psel)
      foreach(_ps IN LISTS _pack_suites)
        list(APPEND _psel ${_cases_${_ps}})
      endforeach()
      list(JOIN _psel ":" _psel)
    endif()
    _emit("${_pname}" "${_psel}")
  endif()
  set(_pack_suites)
  set(_pack_count 0)
endmacro()

if(NOT PACK_SIZE)
  set(PACK_SIZE 0)
endif()
foreach(_suite IN LISTS _suites)
  set(_cases ${_cases_${_suite}})
  list(LENGTH _cases _count)
  if(_count EQUAL 0)
    continue()
  endif()
  set(_size ${GROUP_SIZE})
  if("${_suite}" IN_LIST SOLO_SUITES)
    set(_size 1)
  endif()
  if(GROUPED_SUITES AND NOT "${_suite}" IN_LIST GROUPED_SUITES)
    set(_size 1)
  endif()
  if(_size GREATER 1 AND PACK_SIZE GREATER 1 AND NOT _count GREATER _size AND NOT "${_suite}" IN_LIST UNPACKED_SUITES)
    list(JOIN _pack_suites "+" _pname)
    string(LENGTH "${_pname}+${_suite}" _plen)
    math(EXPR _after "${_pack_count} + ${_count}")
    if(_pack_suites AND (_after GREATER PACK_SIZE OR _plen GREATER 90))
      _flush_pack()
    endif()
    list(APPEND _pack_suites "${_suite}")
    math(EXPR _pack_count "${_pack_count} + ${_count}")
    continue()
  endif()
  _flush_pack()
  math(EXPR _groups "(${_count} + ${_size} - 1) / ${_size}")
  set(_first 0)
  foreach(_g RANGE 1 ${_groups})
    list(SUBLIST _cases ${_first} ${_size} _group)
    math(EXPR _first "${_first} + ${_size}")
    if(_size EQUAL 1)
      set(_name "${_group}")
      set(_select "${_group}")
    elseif(_groups EQUAL 1 AND NOT _positive)
      set(_name "${_suite}")
      # The executable's own negative filter (cases that run elsewhere) stays in force.
      set(_select "${_suite}.*${TEST_FILTER}")
    else()
      set(_name "${_suite}#${_g}")
      if(_groups EQUAL 1)
        set(_name "${_suite}")
      endif()
      list(JOIN _group ":" _select)
    endif()
    _emit("${_name}" "${_select}")
  endforeach()
endforeach()
_flush_pack()
file(WRITE "${CTEST_FILE}" "${_out}")
