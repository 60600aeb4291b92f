# vyr_library(<target> [SOURCES ...] [DEPS ...] [PUBLIC_DEPS ...])
#   A static library of project code with the project's warnings; the folder's parent is on its include path,
#   so code includes "common/thing.h".
function(vyr_library target)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VYR_WARNING_FLAGS})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# vyr_header_library(<target> [PUBLIC_DEPS ...]): an interface library for header-only folders.
function(vyr_header_library target)
    cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS" ${ARGN})
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_PUBLIC_DEPS})
endfunction()

# vyr_program(<target> SOURCES ... [DEPS ...]): an executable of project code.
function(vyr_program target)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VYR_WARNING_FLAGS})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS})
endfunction()

# vyr_gtest(<target> SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary per library,
# its cases registered one by one with ctest.
function(vyr_gtest target)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT VYR_BUILD_TESTS)
        return()
    endif()
    add_executable(${target} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VYR_WARNING_FLAGS})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${target}
        DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${ARG_LABELS}" ENVIRONMENT "VYR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# vyr_benchmark(<target> SOURCES ... [DEPS ...]): a Google Benchmark program (Release builds only).
function(vyr_benchmark target)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
