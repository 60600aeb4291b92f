# The includes of the stack's lower folders, checked the way the layering rules check their links:
# a header from a folder above compiles without any link (every library has the source root on its
# include path), so the link rules alone would miss it.
#   cmake -DROOT=<source root> -P cmake/check-includes.cmake
# Fails, naming each file and include, when the library sources of
#   buffers/      include a project folder other than buffers/, common/ and threading/;
#   metrics/      include a project folder other than metrics/, common/ and threading/;
#   transport/    include replication/ or a folder above it;
#   replication/  include a folder of the guest side.
# Tests, their support headers and fuzz targets are not part of a library and are not checked.
cmake_minimum_required(VERSION 3.25)
if(NOT ROOT)
    message(FATAL_ERROR "check-includes: ROOT is not set")
endif()

set(_rules
    "buffers|only|buffers,common,threading"
    "metrics|only|metrics,common,threading"
    "transport|never|replication,guest,win-guest,tool"
    "replication|never|guest,win-guest,tool")

# The project's folders: an include whose first component is one of them is the project's own.
file(GLOB _entries LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
set(_project "")
foreach(_entry IN LISTS _entries)
    if(IS_DIRECTORY "${ROOT}/${_entry}")
        list(APPEND _project "${_entry}")
    endif()
endforeach()

set(_breaches "")
set(_checked 0)
foreach(_rule IN LISTS _rules)
    string(REPLACE "|" ";" _rule "${_rule}")
    list(GET _rule 0 _folder)
    list(GET _rule 1 _kind)
    list(GET _rule 2 _names)
    string(REPLACE "," ";" _names "${_names}")
    if(NOT IS_DIRECTORY "${ROOT}/${_folder}")
        message(FATAL_ERROR "check-includes: ${ROOT}/${_folder} is not a folder")
    endif()
    file(GLOB_RECURSE _files RELATIVE "${ROOT}"
        "${ROOT}/${_folder}/*.h" "${ROOT}/${_folder}/*.hpp" "${ROOT}/${_folder}/*.inl"
        "${ROOT}/${_folder}/*.c" "${ROOT}/${_folder}/*.cpp")
    foreach(_file IN LISTS _files)
        get_filename_component(_name "${_file}" NAME)
        if(_name MATCHES "(^|-)test(-|\\.)" OR _name MATCHES "^fuzz-")
            continue()
        endif()
        math(EXPR _checked "${_checked} + 1")
        file(STRINGS "${ROOT}/${_file}" _includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
        foreach(_line IN LISTS _includes)
            if(NOT _line MATCHES "include[ \t]*[<\"]([^>\"]*)[>\"]")
                continue()
            endif()
            set(_path "${CMAKE_MATCH_1}")
            # A path that climbs out of its folder names the folder it lands in.
            if(_path MATCHES "^\\.\\./")
                get_filename_component(_dir "${ROOT}/${_file}" DIRECTORY)
                get_filename_component(_abs "${_dir}/${_path}" ABSOLUTE)
                file(RELATIVE_PATH _path "${ROOT}" "${_abs}")
            endif()
            if(NOT _path MATCHES "^([^/]+)/")
                continue()
            endif()
            set(_top "${CMAKE_MATCH_1}")
            if(NOT _top IN_LIST _project)
                continue()
            endif()
            if(_kind STREQUAL "only")
                if(NOT _top IN_LIST _names)
                    list(APPEND _breaches "${_file} includes ${_path}")
                endif()
            elseif(_top IN_LIST _names)
                list(APPEND _breaches "${_file} includes ${_path}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(_checked EQUAL 0)
    message(FATAL_ERROR "check-includes: no source checked under ${ROOT}")
endif()
if(_breaches)
    list(JOIN _breaches "\n  " _text)
    message(FATAL_ERROR "includes from a folder above:\n  ${_text}")
endif()
message(STATUS "check-includes: ${_checked} sources, no include from a folder above")
