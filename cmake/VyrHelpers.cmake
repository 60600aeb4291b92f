# Unity builds, opt-in per folder: vyr_folder(<name> UNITY ...). A folder without UNITY compiles file by file as
# before. Most of a sanitizer build's compiler time goes to code every object emits again: the inline and template
# functions of the standard library, GoogleTest and Boost, instrumented in each object. A unity build compiles a
# group of sources as one unit, so each of those is parsed and emitted once per group. A group holds the C++
# sources of one sub-folder (a sub-folder of more than VYR_UNITY_SPLIT is split by the first letter of the file
# name), so a new file joins one group and leaves the others as they were. The files of a group share one unit:
# two of them defining the same name in an anonymous namespace fail to compile there, and so does a class of a named
# namespace with a member of an anonymous-namespace type (-Wsubobject-linkage: the file is no longer the main
# file). Rename, or compile the file alone with
#   set_source_files_properties(<file> PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# after the vyr_folder call. The same warning rejects a coroutine whose frame keeps, across a suspension, a value
# whose type has no linkage (a lambda, a local class) or is file-local: hold such a callable as std::function,
# make such a class a nested class of the coroutine's own class, or compile the file alone. The coroutine
# templates that keep a caller's factory (RunInContext, LaunchDetached, RunTaskAndWait, a task group's Launch)
# hold it behind an interface, so handing them a lambda is fine. The test preset turns VYR_UNITY on;
# -DVYR_UNITY=OFF compiles every source alone (quicker when editing one file again and again, and it shows an
# include a source lacks but its group provides). C sources are never grouped.
option(VYR_UNITY "Compile the sources of folders marked UNITY in groups" OFF)
# Larger groups parse the shared headers fewer times per source: against 10, 24 cut the compiler time of the
# sub-folders it joins from 780 to 640 s (51 units to 18), no unit above 1.8 GB (ASan -O1), and 16 only from 509
# to 421 s. -DVYR_UNITY_SPLIT=N tries another size.
if(NOT DEFINED VYR_UNITY_SPLIT)
    set(VYR_UNITY_SPLIT 24)
endif()

# _vyr_unity(<target> <source>...): groups <target>'s C++ sources (paths relative to the current source folder).
function(_vyr_unity target)
    if(NOT VYR_UNITY)
        return()
    endif()
    set(_sources "")
    set(_keys "")
    set(_groups "")
    foreach(_source IN LISTS ARGN)
        if(_source MATCHES "\\.cpp$")
            get_filename_component(_dir "${_source}" DIRECTORY)
            string(MAKE_C_IDENTIFIER "d_${_dir}" _key)
            list(APPEND _sources "${_source}")
            list(APPEND _keys "${_key}")
        endif()
    endforeach()
    foreach(_source _key IN ZIP_LISTS _sources _keys)
        set(_same ${_keys})
        list(FILTER _same INCLUDE REGEX "^${_key}$")
        list(LENGTH _same _count)
        set(_group "${_key}")
        if(_count GREATER VYR_UNITY_SPLIT)
            get_filename_component(_name "${_source}" NAME)
            string(TOLOWER "${_name}" _name)
            if(_name MATCHES "^[0-9a-f]")
                string(APPEND _group "_a")
            elseif(_name MATCHES "^[g-o]")
                string(APPEND _group "_g")
            else()
                string(APPEND _group "_p")
            endif()
        endif()
        list(APPEND _groups "${_group}")
    endforeach()
    # A group of one source gains nothing: that source compiles alone, as the main file.
    foreach(_source _group IN ZIP_LISTS _sources _groups)
        set(_same ${_groups})
        list(FILTER _same INCLUDE REGEX "^${_group}$")
        list(LENGTH _same _count)
        if(_count EQUAL 1)
            set_property(SOURCE "${_source}" PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
        else()
            set_property(SOURCE "${_source}" PROPERTY UNITY_GROUP "${_group}")
        endif()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# vyr_library(<target> [UNITY] [SOURCES ...] [DEPS ...] [PUBLIC_DEPS ...])
#   A static library of project code with the project's warnings; the folder's parent is on its include path,
#   so code includes "common/thing.h".
function(vyr_library target)
    cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VYR_WARNING_FLAGS})
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
    if(ARG_UNITY)
        _vyr_unity(${target} ${ARG_SOURCES})
    endif()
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

# vyr_gtest(<target> [UNITY] [CAPTURED_LOG] SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary per
# library, its cases registered one by one with ctest. CAPTURED_LOG: the binary's main
# (threading/captured-log-test-main.cpp) has every test log into memory, for code that logs from any thread.
function(vyr_gtest target)
    cmake_parse_arguments(ARG "UNITY;CAPTURED_LOG" "" "SOURCES;DEPS;LABELS" ${ARGN})
    if(NOT VYR_BUILD_TESTS)
        return()
    endif()
    add_executable(${target} ${ARG_SOURCES})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${VYR_WARNING_FLAGS})
    if(ARG_CAPTURED_LOG)
        set(_main vyr-captured-log-test-main GTest::gtest)
    else()
        set(_main GTest::gtest_main)
    endif()
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gmock ${_main} Threads::Threads)
    if(ARG_UNITY)
        _vyr_unity(${target} ${ARG_SOURCES})
    endif()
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

# vyr_folder(<name> [RECURSE] [UNITY] [CAPTURED_LOG] [EXCLUDE <subdir>...] [DEPS ...] [PUBLIC_DEPS ...]
#            [TEST_DEPS ...])
#   The one library of a top-level folder, built from every .cpp in it (sub-folders too with RECURSE) but the
#   tests: target vyr-<name>; every *-test.cpp goes into the folder's one GoogleTest binary <name>-test.
#   New files join on the next build (CONFIGURE_DEPENDS), so parallel work never edits this list. UNITY compiles
#   the library and the test binary in unity groups (see the top of this file); CAPTURED_LOG gives the test
#   binary the main that has every test log into memory (see vyr_gtest).
function(vyr_folder name)
    cmake_parse_arguments(ARG "RECURSE;UNITY;CAPTURED_LOG" "" "EXCLUDE;DEPS;PUBLIC_DEPS;TEST_DEPS" ${ARGN})
    set(_unity "")
    if(ARG_UNITY)
        set(_unity UNITY)
    endif()
    set(_captured_log "")
    if(ARG_CAPTURED_LOG)
        set(_captured_log CAPTURED_LOG)
    endif()
    if(ARG_RECURSE)
        file(GLOB_RECURSE _all CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "*.cpp" "*.c")
    else()
        file(GLOB _all CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "*.cpp" "*.c")
    endif()
    set(_sources "")
    set(_tests "")
    foreach(_f IN LISTS _all)
        set(_skip OFF)
        foreach(_ex IN LISTS ARG_EXCLUDE)
            if(_f MATCHES "^${_ex}/")
                set(_skip ON)
            endif()
        endforeach()
        if(_skip OR _f MATCHES "(^|/)fuzz-" OR _f MATCHES "-main\\.cpp$")
            continue()
        endif()
        if(_f MATCHES "-test\\.cpp$")
            list(APPEND _tests "${_f}")
        else()
            list(APPEND _sources "${_f}")
        endif()
    endforeach()
    if(_sources)
        vyr_library(vyr-${name} ${_unity} SOURCES ${_sources} DEPS ${ARG_DEPS} PUBLIC_DEPS ${ARG_PUBLIC_DEPS})
    else()
        vyr_header_library(vyr-${name} PUBLIC_DEPS ${ARG_PUBLIC_DEPS} ${ARG_DEPS})
    endif()
    if(_tests)
        vyr_gtest(${name}-test ${_unity} ${_captured_log}
            SOURCES ${_tests} DEPS vyr-${name} ${ARG_TEST_DEPS} LABELS ${name})
    endif()
endfunction()

# vyr_agent_allocator(<target>...): the agent's processes allocate through mimalloc. Its shared library
# takes malloc and free over for the whole process once it is loaded, so it is linked even though no
# symbol of it is named (the toolchain links with --as-needed). Sanitizer builds keep the sanitizer's
# allocator, which must see every allocation.
function(vyr_agent_allocator)
    if(VYR_SANITIZE)
        return()
    endif()
    find_package(mimalloc 2.0 REQUIRED CONFIG)
    foreach(target IN LISTS ARGN)
        target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" mimalloc "-Wl,--pop-state")
    endforeach()
endfunction()
