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
  brind_module_library(brind_${name} SOURCES ${_srcs} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
endfunction()

# brind_module_library(TARGET SOURCES files... [PUBLIC deps...] [PRIVATE deps...]): a static
# library built as the modules are, for a part of a module that a small program links alone.
function(brind_module_library target)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE ${M_PRIVATE})
  _brind_code_options(${target})
  if(BRIND_UNITY_MODULES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIND_UNITY_MODULE_BATCH})
  endif()
  # One precompiled header for every module: they share their compile flags, and a header per
  # module cost as much as a dozen of its files. Its own small target makes it, so no module
  # waits for another one's files.
  _brind_pch_owner(brind_module_pch)
  target_precompile_headers(${target} REUSE_FROM brind_module_pch)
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
  # Named through the include path (cmake/ is on every target's), not by its absolute path, so
  # that the generated header that includes it reads the same in every checkout and the
  # compiler cache can share the result.
  set(_headers [["pch.hpp"]])
  if(ARGN)
    list(APPEND _headers <gtest/gtest.h> [["fixtures/build_paths.hpp"]])
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    _brind_test_code_options(${target})
  endif()
  target_precompile_headers(${target} PRIVATE ${_headers})
endfunction()

# The test files, GoogleTest's main and the tests' precompiled header are compiled without the
# sanitizers' instrumentation (BRIND_SANITIZE_TESTS=ON instruments them too): the faults the
# sanitizers find live in the product's libraries, which stay instrumented, and the test
# executables still link the sanitizers' runtimes, so every allocation has its red zones and a
# product function that a test calls is checked as before. The line holds because nothing on
# either side changes a type's layout with the instrumentation: libstdc++ annotates no container
# for AddressSanitizer unless _GLIBCXX_SANITIZE_VECTOR is defined, which this build never does
# (an annotated vector grown by uninstrumented code would report false overflows). What crosses
# the line uninstrumented is code the test files compile themselves: a product template or
# inline function that a test file instantiates may be linked from the test's copy (the linker
# keeps one), and its accesses are then not checked. BRIND_ASAN_RUNTIME tells a test that the
# sanitizers' runtime is there though its own file is not instrumented.
function(_brind_test_code_options target)
  if(BRIND_SANITIZE)
    target_compile_definitions(${target} PRIVATE BRIND_ASAN_RUNTIME=1)
    if(NOT BRIND_SANITIZE_TESTS)
      target_compile_options(${target} PRIVATE -fno-sanitize=all)
    endif()
  endif()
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
set(BRIND_WEBDRIVER_TESTS "PageSharedReset.*:PageChats.*:PageConnectors.*:PageEndToEnd.*:PageFullPower.*:PageGroups.*:PageKnowledge.*:PageBrain.*:PagePrompt.*:PageSettings.*:*/PageSettingsAccessibility.*:PageTools.*:PageLook.*:PageLookTurn.*:*/PageLookAxe.*:*/PageLookFit.*:*/PageTerminal.*:PageTerminalTranscript.*:PageBattle.*:*/PageJobs.*:PageExpo.*:PageStreaming.*:PageControls.*:EndToEnd.*:ShellWebDriver.*:PageSettingsOwn.*:PageChanges.*:PageSmallWindow.*:PageComposerTools.*:PageEngine.*:PageChromeCard.*:PageChrome.*:PageBrowser.*:PageSiteIcons.*:PageSiteIconsInside.*")
string(APPEND BRIND_WEBDRIVER_TESTS ":PageWaylandControl.*")
string(APPEND BRIND_WEBDRIVER_TESTS ":PageScreens.*")
string(APPEND BRIND_WEBDRIVER_TESTS ":PageAgents.*")
string(APPEND BRIND_WEBDRIVER_TESTS ":PageBridgePreview.*")

# The WebDriver suites whose cases share one program and driver session (tests/app/shared_page.hpp)
# run up to BRIND_GUI_GROUP cases in one process, one CTest entry per group, so that the program
# starts once per group; the cases of the other WebDriver suites keep an entry each. A suite
# joins the list once its cases use the shared page.
set(BRIND_SHARED_GUI_SUITES PageSharedReset PageEndToEnd PageChats PageTools PageStreaming PageFullPower PageControls PageChromeCard
  PageSettings PageChanges PageSmallWindow PageComposerTools PageEngine
  PageKnowledge PageBrain PageGroups PagePrompt PageConnectors PageLook PageLookTurn)
list(APPEND BRIND_SHARED_GUI_SUITES PageScreens)
list(APPEND BRIND_SHARED_GUI_SUITES PageAgents)
set(BRIND_GUI_GROUP 3 CACHE STRING "Cases of a shared-program GUI suite that run in one process (a CTest entry)")

# Suites outside the GUI executables whose cases take seconds each (they start programs, servers
# or browsers, or kill and restart writers): each case keeps a CTest entry of its own, where the
# cases of other suites share one process in groups (cmake/gtest_groups.cmake). Measured on a
# whole run: every case that took more than 8 s there, less those whose cases have since taken
# under 2 s on a whole run. A new slow suite joins the list.
set(BRIND_SOLO_SUITES AtomicWrites AttachFiles Battles BrainBuild BrainGraphReader BrainSetup
  Modes/StdioSessionFaults CatalogueSchemas ChatFiles ChatFilesOdd ChatFilesUnderKill CheckProjectReal
  ChromeHost ChromeWithRealBrowser ExtensionInChromium CitationStream Clips/WatchVideoClips CommandCorpus ConnectorCall Dispatcher Keyboard KeyboardLostServer Pointer EncodingPolyfill
  Exa FinishGate GraphTool HttpSession IconNamespace McpClientProgram MediaCommands NameScrub OAuthServers
  OfficeReaders OfficeText PdfHostile PdfPagesChild PdfRunner PictureEdit
  PictureMasks PillowFixtures PreviewNamespace Previews Programs RealHiddenBrowser RealNodeSearch RealPages Runner
  SearchCrossCheck SelectionCleanup SetThreadFlags SettingsCommands SlowApplication StdioSession
  StreamFuzzInputs ThreadFork ToolTurn ToolsForMode Transcript TranscriptJson
  UsageDurability UsageRecorder ViewImage WatchVideo MotionBlockPages
  Templates/MotionKitPage MotionKitPages MotionKitFilm MotionKitTools BuiltInKitTest)
list(APPEND BRIND_SOLO_SUITES AccessRequestsTimeouts AccessRequestsRealBus DesktopLaunchWindows)
# Small suites whose few cases together take seconds (they start agent programs, servers or a
# desktop of their own): they keep an entry of their own instead of sharing one with their
# neighbours (BRIND_TEST_PACK), so that no shared entry grows long. Measured on a whole run:
# every such entry that took over 3.5 s there. So are the suites that skip where a tool or a
# namespace is missing: in a shared entry their skip would not show.
set(BRIND_UNPACKED_SUITES EngineDialogs ProviderStatusJobs ProviderUpdate RealAgentPrograms ProviderPiProbe
  ProviderCheck AgentVersions HelperClients AcpSideCommands ThreadListCache BrainGraphView StartProgramReaping
  EscapeWatch ConnectorServers ReadPageInNamespace CliUsageCcusage)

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
    configure_file(${PROJECT_SOURCE_DIR}/tests/fixtures/build_paths.cpp.in ${PROJECT_BINARY_DIR}/tests/build_paths.cpp @ONLY)
    add_library(brind_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fixtures/test_main.cpp
                                       ${PROJECT_BINARY_DIR}/tests/build_paths.cpp)
    target_include_directories(brind_test_main PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(brind_test_main PRIVATE GTest::gtest GTest::gmock)
    _brind_code_options(brind_test_main)
    _brind_test_code_options(brind_test_main)
  endif()
  target_link_libraries(${target} PRIVATE ${_libs} GTest::gtest GTest::gmock brind_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  _brind_code_options(${target})
  _brind_test_code_options(${target})
  # BRIND_SOURCE_DIR and BRIND_BINARY_DIR come from fixtures/build_paths.hpp (in the tests'
  # precompiled header); this and every other path definition of the target is rewritten to a
  # path relative to them once the whole tree is configured.
  target_compile_definitions(${target} PRIVATE BRIND_SHARED_TESTDATA="${PROJECT_SOURCE_DIR}/../shared/testdata")
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _brind_relative_test_paths [[${target}]])")
  # The test executables share one precompiled header too, made by a target of its own so
  # that no test executable waits for another one's files.
  _brind_pch_owner(brind_test_pch GTest::gtest)
  target_precompile_headers(${target} REUSE_FROM brind_test_pch)
  if(BRIND_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${BRIND_UNITY_BATCH})
  endif()
  set(_props TIMEOUT 300)
  if(gui)
    # Every GUI entry holds one slot of the "gui" resource, of which scripts/test offers as many
    # as the run has processors: WebKit's processes beside each other thrash a small machine.
    list(APPEND _props ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0" RESOURCE_GROUPS "gui:1")
  endif()
  if(serial)
    list(APPEND _props RUN_SERIAL TRUE)
  endif()
  set(_left_out ${filter})
  if(gui AND NOT serial)
    _brind_discover_groups(${target} "${BRIND_WEBDRIVER_TESTS}" ${_props} PROCESSORS 2
      GROUP_SIZE ${BRIND_GUI_GROUP} GROUPED_SUITES "${BRIND_SHARED_GUI_SUITES}" SUFFIX _webdriver)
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

# A test file that has a folder of this checkout compiled in compiles differently in every
# checkout, and the compiler cache cannot serve it to another one. The target's definitions
# whose value is a path in the source or the build tree ("/abs/path" or "$<TARGET_FILE:t>")
# become calls that join the path, relative to its tree, to the folder build_paths.cpp holds.
function(_brind_relative_test_paths target)
  get_target_property(_defs ${target} COMPILE_DEFINITIONS)
  if(NOT _defs)
    return()
  endif()
  set(_out)
  foreach(_d IN LISTS _defs)
    if(_d MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      set(_name ${CMAKE_MATCH_1})
      set(_value ${CMAKE_MATCH_2})
      if(_value MATCHES "^\\$<TARGET_FILE:[^>]+>$")
        set(_d "${_name}=(::brind::testing::in_binary(\"$<PATH:RELATIVE_PATH,${_value},${PROJECT_BINARY_DIR}>\"))")
      else()
        foreach(_tree binary source)
          string(TOUPPER ${_tree} _TREE)
          set(_root ${PROJECT_${_TREE}_DIR})
          if(_value STREQUAL _root OR _value MATCHES "^${_root}/")
            file(RELATIVE_PATH _rel ${_root} ${_value})
            set(_d "${_name}=(::brind::testing::in_${_tree}(\"${_rel}\"))")
            break()
          endif()
        endforeach()
      endif()
    endif()
    list(APPEND _out "${_d}")
  endforeach()
  set_property(TARGET ${target} PROPERTY COMPILE_DEFINITIONS "${_out}")
endfunction()

# CTest entries for the cases of a test executable in groups of at most BRIND_TEST_GROUP cases of
# one suite, small suites packed together up to BRIND_TEST_PACK cases (cmake/gtest_groups.cmake),
# written after each link as gtest_discover_tests does.
# GROUP_SIZE n, GROUPED_SUITES list and SUFFIX s, when given after the properties, set another
# group size, the only suites to group, and a suffix that keeps a second set of entries of the
# same executable apart.
function(_brind_discover_groups target filter)
  cmake_parse_arguments(G "" "GROUP_SIZE;SUFFIX" "GROUPED_SUITES" ${ARGN})
  # Small suites share entries only outside the shared-program GUI suites, whose groups are
  # sized for one program and WebDriver session.
  set(_pack ${BRIND_TEST_PACK})
  if(G_GROUPED_SUITES)
    set(_pack 0)
  endif()
  if(NOT G_GROUP_SIZE)
    set(G_GROUP_SIZE ${BRIND_TEST_GROUP})
  endif()
  set(_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(_tests_file ${_dir}/${target}_groups${G_SUFFIX}.cmake)
  set(_include_file ${_dir}/${target}_groups${G_SUFFIX}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${_tests_file}
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_WORKING_DIR=${_dir}"
      -D "CTEST_FILE=${_tests_file}"
      -D "GROUP_SIZE=${G_GROUP_SIZE}"
      -D "PACK_SIZE=${_pack}"
      -D "UNPACKED_SUITES=${BRIND_UNPACKED_SUITES}"
      -D "SOLO_SUITES=${BRIND_SOLO_SUITES}"
      -D "GROUPED_SUITES=${G_GROUPED_SUITES}"
      -D "TEST_FILTER=${filter}"
      -D "TEST_PROPERTIES=${G_UNPARSED_ARGUMENTS}"
      -D "DISCOVERY_TIMEOUT=60"
      -P ${PROJECT_SOURCE_DIR}/cmake/gtest_groups.cmake
    VERBATIM)
  file(WRITE ${_include_file}
    "if(EXISTS \"${_tests_file}\")\n  include(\"${_tests_file}\")\nelse()\n"
    "  add_test(${target}${G_SUFFIX}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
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
