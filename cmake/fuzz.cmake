# Fuzz targets. A target is a source file that defines LLVMFuzzerTestOneInput; one line in
# tests/fuzz/CMakeLists.txt adds it:
#
#   brind_add_fuzz_target(NAME SOURCES file.cpp... LIBS brind_module... [SECONDS n] [DICT file])
#
# With -DBRIND_FUZZ=ON (a clang build with libFuzzer, made by scripts/fuzz in build/fuzz)
# every object is built with coverage instrumentation, AddressSanitizer and UBSan, and the
# target becomes the libFuzzer program fuzz_NAME; scripts/fuzz runs it for SECONDS
# (default 30) from the seeds in tests/fuzz/corpus/NAME, with DICT as its dictionary.
# In the ordinary build the same source is linked with a small replay driver instead, and
# CTest runs it once over those seeds (fuzz_replay.NAME).

option(BRIND_FUZZ "Build the libFuzzer targets (needs a clang with libFuzzer; see scripts/fuzz)" OFF)

if(BRIND_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "BRIND_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-19")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
  # scripts/fuzz reads this list: one line per target, "name<TAB>seconds<TAB>dictionary".
  set(BRIND_FUZZ_MANIFEST ${PROJECT_BINARY_DIR}/fuzz_targets.tsv)
  file(WRITE ${BRIND_FUZZ_MANIFEST} "")
  add_custom_target(fuzz_targets)
endif()

function(brind_add_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  set(_seeds ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(BRIND_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets fuzz_${name})
    set(_dict "")
    if(F_DICT)
      set(_dict ${CMAKE_CURRENT_SOURCE_DIR}/${F_DICT})
    endif()
    file(APPEND ${BRIND_FUZZ_MANIFEST} "${name}\t${F_SECONDS}\t${_dict}\n")
  else()
    add_executable(fuzz_${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    if(EXISTS ${_seeds})
      add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name} ${_seeds})
    endif()
  endif()
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
endfunction()
