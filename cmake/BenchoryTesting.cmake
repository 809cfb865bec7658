# Helpers shared by every folder's tests, fuzz targets and benchmarks.

# benchory_add_test(name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest program whose cases are registered with CTest one by one.
function(benchory_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    # GoogleTest's EXPECT and ASSERT macros end in an else of their own: gcc
    # warns on "if (c) EXPECT_...;" although it does what it says.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-dangling-else)
    endif()
    # Tests are not part of the program folder: keep them beside their build dir.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    target_compile_definitions(${name} PRIVATE BENCHORY_PROGRAM_DIR="${BENCHORY_PROGRAM_DIR}")
    set(props TIMEOUT 120)
    if(T_LABELS)
        list(APPEND props LABELS "${T_LABELS}")
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# benchory_add_fuzzer(name SOURCES ... LIBS ...)
# A libFuzzer target, built only with BENCHORY_FUZZ and clang; CTest runs it
# for a short time so that CI catches what it finds.
function(benchory_add_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT BENCHORY_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        return()
    endif()
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set(seconds $ENV{BENCHORY_FUZZ_SECONDS})
    if(NOT seconds)
        set(seconds 15)
    endif()
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
    file(MAKE_DIRECTORY ${corpus})
    set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${name}.seeds)
    if(EXISTS ${seeds})
        set(seed_arg ${seeds})
    endif()
    add_test(NAME fuzz.${name}
             COMMAND ${name} -max_total_time=${seconds} -rss_limit_mb=2048 ${corpus} ${seed_arg})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# benchory_add_benchmark(name SOURCES ... LIBS ...)
# A Google Benchmark program; never part of the test run.
function(benchory_add_benchmark name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    if(NOT BENCHORY_BENCH)
        return()
    endif()
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
    target_compile_definitions(${name} PRIVATE BENCHORY_PROGRAM_DIR="${BENCHORY_PROGRAM_DIR}")
endfunction()
