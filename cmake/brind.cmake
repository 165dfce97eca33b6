# brind_module(NAME [PUBLIC deps...] [PRIVATE deps...]): one static library per folder of src/,
# built from every .cpp in it. A dependency is PUBLIC only when a public header of the module
# includes its headers; what only the module's own .cpp files and private headers use is
# PRIVATE. tests/layering checks the lists against the includes.
function(brind_module name)
  cmake_parse_arguments(M "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "brind_module(${name}): dependencies go after PUBLIC or PRIVATE: ${M_UNPARSED_ARGUMENTS}")
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(brind_${name} STATIC ${_srcs})
  target_include_directories(brind_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(brind_${name} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  _brind_code_options(brind_${name})
  if(BRIND_UNITY_MODULES)
    set_target_properties(brind_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIND_UNITY_MODULE_BATCH})
  endif()
  # One precompiled header for every module: they share their compile flags, and a header per
  # module cost as much as a dozen of its files. Its own small target makes it, so no module
  # waits for another one's files.
  _brind_pch_owner(brind_module_pch)
  target_precompile_headers(brind_${name} REUSE_FROM brind_module_pch)
endfunction()

# A target whose only work is the precompiled header of pch.hpp (with GoogleTest's header for
# the tests), for others to share with REUSE_FROM.
function(_brind_pch_owner target)
  if(TARGET ${target})
    return()
  endif()
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json Threads::Threads ${ARGN})
  _brind_code_options(${target})
  set(_headers ${PROJECT_SOURCE_DIR}/cmake/pch.hpp)
  if(ARGN)
    list(APPEND _headers <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# Unity batches include the source files as if they were headers, and GCC then warns of every
# type of a file's anonymous namespace used in a named one (-Wsubobject-linkage): in a batch
# that is expected, not a fault. The precompiled headers take the same options, or GCC would
# refuse to reuse them, and so does a build without batches, so its warnings are the same.
function(_brind_code_options target)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# The GoogleTest suites of the tests that start the real program under WebKitWebDriver (a new
# suite of them joins the list): each keeps about two processors busy (the sanitized program
# and its web and network processes) and runs for many seconds.
set(BRIND_WEBDRIVER_TESTS "PageChats.*:PageConnectors.*:PageEndToEnd.*:PageFullPower.*:PageGroups.*:PageKnowledge.*:PageBrain.*:PagePrompt.*:PageSettings.*:*/PageSettingsAccessibility.*:PageTools.*:PageLook.*:PageLookTurn.*:*/PageLookAxe.*:*/PageLookFit.*:*/PageTerminal.*:PageTerminalTranscript.*:PageBattle.*:*/PageJobs.*:PageExpo.*:PageStreaming.*:EndToEnd.*:ShellWebDriver.*")

# Suites outside the GUI executables whose cases take seconds each (they start programs, servers
# or browsers, or kill and restart writers): each case keeps a CTest entry of its own, where the
# cases of other suites share one process in groups (cmake/gtest_groups.cmake). Measured on a
# whole run: every case that took more than 8 s there. A new slow suite joins the list.
set(BRIND_SOLO_SUITES AtomicWrites AttachFiles Battles BrainBuild BrainGraphReader BrainSetup
  Cases/CitationStreamSplits CatalogueSchemas ChatFiles ChatFilesOdd ChatFilesUnderKill CheckProjectReal
  ChromeHost ChromeWithRealBrowser CitationStream Clips/WatchVideoClips CommandCorpus ConnectorCall Dispatcher EditFileTool EncodingPolyfill
  Exa FinishGate GraphTool HttpSession JpegDataUrl McpClientProgram MediaCommands NameScrub OAuthServers
  OfficeReaders OfficeText OutputCapture PdfHostile PdfPagesChild PdfRunner PdfTextChild PictureEdit
  PictureMasks PillowFixtures Previews Programs RealHiddenBrowser RealNodeSearch RealPages Runner
  SearchCrossCheck SelectionCleanup SetThreadFlags SettingsCommands SpreadsheetCells StdioSession
  StreamFuzzInputs ThreadFork ThreadSearchCache ToolTurn ToolsForMode Transcript TranscriptJson
  UsageDurability UsageRecorder ViewImage WatchVideo WordLines)

# One test executable and its CTest entries. GUI executables drive GTK and WebKit, which keep
# global allocations for the life of the process, so leak checking is off for them; SERIAL
# ones run with nothing beside them. A GUI executable's WebDriver tests each count as two
# processors, so that ctest -j N runs no more of them at once than the machine can carry. They
# carry no made-up COST: CTest keeps a test's cost as the running mean of its times with that
# figure as its first value, so its record showed minutes for a test of seconds.
function(_brind_test_executable target gui serial filter)
  set(_srcs ${ARGN})
  list(FIND _srcs LIBS _at)
  list(SUBLIST _srcs ${_at} -1 _libs)
  list(SUBLIST _srcs 0 ${_at} _srcs)
  list(REMOVE_AT _libs 0)
  add_executable(${target} ${_srcs})
  if(NOT TARGET brind_test_main)
    add_library(brind_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fixtures/test_main.cpp)
    target_link_libraries(brind_test_main PRIVATE GTest::gtest GTest::gmock)
    _brind_code_options(brind_test_main)
  endif()
  target_link_libraries(${target} PRIVATE ${_libs} GTest::gtest GTest::gmock brind_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  _brind_code_options(${target})
  target_compile_definitions(${target} PRIVATE
    BRIND_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    BRIND_BINARY_DIR="${PROJECT_BINARY_DIR}"
    BRIND_SHARED_TESTDATA="${PROJECT_SOURCE_DIR}/../shared/testdata")
  # The test executables share one precompiled header too, made by a target of its own so
  # that no test executable waits for another one's files.
  _brind_pch_owner(brind_test_pch GTest::gtest)
  target_precompile_headers(${target} REUSE_FROM brind_test_pch)
  if(BRIND_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIND_UNITY_BATCH})
  endif()
  set(_props TIMEOUT 300)
  if(gui)
    list(APPEND _props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endif()
  if(serial)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  set(_left_out ${filter})
  if(gui AND NOT serial)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_LIST ${target}_WEBDRIVER_TESTS
      TEST_FILTER "${BRIND_WEBDRIVER_TESTS}" PROPERTIES ${_props} PROCESSORS 2)
    string(JOIN ":" _left_out ${_left_out} ${BRIND_WEBDRIVER_TESTS})
  endif()
  set(_filter)
  if(_left_out)
    set(_filter "-${_left_out}")
  endif()
  if(gui)
    # The cases of a GUI executable are long and start whole programs: one entry each.
    if(_filter)
      set(_filter TEST_FILTER "${_filter}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${_filter} PROPERTIES ${_props})
  else()
    _brind_discover_groups(${target} "${_filter}" ${_props})
  endif()
endfunction()

# CTest entries for the cases of a test executable in groups of at most BRIND_TEST_GROUP cases of
# one suite (cmake/gtest_groups.cmake), written after each link as gtest_discover_tests does.
function(_brind_discover_groups target filter)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(_tests_file ${_dir}/${target}_groups.cmake)
  set(_include_file ${_dir}/${target}_groups_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${_tests_file}
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${_dir}"
      -D "CTEST_FILE=${_tests_file}"
      -D "GROUP_SIZE=${BRIND_TEST_GROUP}"
      -D "SOLO_SUITES=${BRIND_SOLO_SUITES}"
      -D "TEST_FILTER=${filter}"
      -D "TEST_PROPERTIES=${ARGN}"
      -D "DISCOVERY_TIMEOUT=60"
      -P ${PROJECT_SOURCE_DIR}/cmake/gtest_groups.cmake
    VERBATIM)
  file(WRITE ${_include_file}
    "if(EXISTS \"${_tests_file}\")\n  include(\"${_tests_file}\")\nelse()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
endfunction()

# brind_test(MODULE [GUI] [NOT_DISCOVERED FILTER] [GUI_SOURCES files... [GUI_DEPS libs...] [GUI_SERIAL]
#            [GUI_TARGET name]] [DEPS] libs...)
# The test executable test_MODULE, from every .cpp in tests/MODULE, linked with brind_MODULE
# and the libs. GUI: the whole executable drives a display. GUI_SOURCES are the GUI tests of a
# module whose other tests run without a display and with leak checking on: they go into an
# executable of their own (GUI_TARGET, default test_MODULE_gui) linked with brind_MODULE and
# GUI_DEPS; GUI_SERIAL runs them with nothing beside them. Tests matching the gtest FILTER are
# left out of the discovered entries: the module registers their runs itself (the keyring
# tests, inside scripts/test_keyring).
function(brind_test name)
  cmake_parse_arguments(T "GUI;GUI_SERIAL" "NOT_DISCOVERED;GUI_TARGET" "GUI_SOURCES;GUI_DEPS;DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A module's npm folder holds the packages its tests run, some with C++ sources of their own.
  list(FILTER _srcs EXCLUDE REGEX "/node_modules/")
  foreach(f ${T_GUI_SOURCES})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  _brind_test_executable(test_${name} "${T_GUI}" OFF "${T_NOT_DISCOVERED}"
    ${_srcs} LIBS brind_${name} ${T_DEPS} ${T_UNPARSED_ARGUMENTS})
  if(T_GUI_SOURCES)
    if(NOT T_GUI_TARGET)
      set(T_GUI_TARGET test_${name}_gui)
    endif()
    _brind_test_executable(${T_GUI_TARGET} ON "${T_GUI_SERIAL}" ""
      ${T_GUI_SOURCES} LIBS brind_${name} ${T_GUI_DEPS})
  endif()
endfunction()
