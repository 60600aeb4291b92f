# The libraries form a stack: a library links only what lies below it. The link line of static
# libraries hides a cycle (each archive simply appears twice), so nothing else would notice a library
# that starts to use one above it; the rules here fail the configure instead.
#
#   vyr_layering_only(<target> <allowed>...)
#       every project library that <target> reaches through its link dependencies, directly or not,
#       is one of <allowed> or is reached through them.
#   vyr_layering_never(<target> <forbidden>...)
#       <target> reaches none of <forbidden>.
#
# Project libraries are the targets named vyr-*; imported and system libraries are not checked.

# _vyr_link_closure(<target> <out>): the vyr-* targets that <target> links, directly or not.
function(_vyr_link_closure target out)
    set(_seen "")
    set(_queue "${target}")
    while(_queue)
        list(POP_FRONT _queue _current)
        if(NOT TARGET "${_current}")
            continue()
        endif()
        get_target_property(_type "${_current}" TYPE)
        set(_links "")
        if(NOT _type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(_direct "${_current}" LINK_LIBRARIES)
            if(_direct)
                list(APPEND _links ${_direct})
            endif()
        endif()
        get_target_property(_interface "${_current}" INTERFACE_LINK_LIBRARIES)
        if(_interface)
            list(APPEND _links ${_interface})
        endif()
        foreach(_link IN LISTS _links)
            # A static library's private dependencies reach its users as $<LINK_ONLY:...>.
            if(_link MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
                set(_link "${CMAKE_MATCH_1}")
            endif()
            if(_link MATCHES "^vyr-" AND TARGET "${_link}" AND NOT _link IN_LIST _seen)
                list(APPEND _seen "${_link}")
                list(APPEND _queue "${_link}")
            endif()
        endforeach()
    endwhile()
    set(${out} "${_seen}" PARENT_SCOPE)
endfunction()

function(vyr_layering_only target)
    if(NOT TARGET "${target}")
        return()
    endif()
    set(_allowed ${ARGN})
    foreach(_below IN LISTS ARGN)
        _vyr_link_closure("${_below}" _reach)
        list(APPEND _allowed ${_reach})
    endforeach()
    set(_names ${ARGN})
    list(JOIN _names ", " _names)
    _vyr_link_closure("${target}" _reached)
    foreach(_library IN LISTS _reached)
        if(NOT _library IN_LIST _allowed)
            message(FATAL_ERROR "${target} links ${_library}, which does not lie below it "
                "(it may link only ${_names} and what they link)")
        endif()
    endforeach()
endfunction()

function(vyr_layering_never target)
    if(NOT TARGET "${target}")
        return()
    endif()
    _vyr_link_closure("${target}" _reached)
    foreach(_library IN LISTS ARGN)
        if(_library IN_LIST _reached)
            message(FATAL_ERROR "${target} links ${_library}, which lies above it")
        endif()
    endforeach()
endfunction()
