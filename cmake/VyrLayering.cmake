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
# Every name a rule gives must be a target: a rule about a renamed or misspelt library would
# otherwise hold for ever without checking anything.
#
# The walk errs on the side of reaching too much, never too little: a name inside a generator
# expression counts as linked whatever the condition, an alias counts as the target it stands for,
# and the walk goes on through every target built here (also one not named vyr-*).

function(_vyr_layering_require_targets rule)
    foreach(_name IN LISTS ARGN)
        if(NOT TARGET "${_name}")
            message(FATAL_ERROR "${rule}: ${_name} is not a target")
        endif()
    endforeach()
endfunction()

# _vyr_link_names(<item> <out>): the targets that one link item may name.
function(_vyr_link_names item out)
    set(_names "")
    # Entries ::@(directory) mark links made from another folder; they name nothing.
    if(NOT item MATCHES "^::@")
        # A namespace separator is not a generator expression's ':'; keep it through the split.
        string(REPLACE "::" "~ns~" _item "${item}")
        string(REGEX REPLACE "[$<>:,;]+" ";" _tokens "${_item}")
        foreach(_token IN LISTS _tokens)
            string(REPLACE "~ns~" "::" _token "${_token}")
            string(STRIP "${_token}" _token)
            if(_token AND TARGET "${_token}")
                get_target_property(_aliased "${_token}" ALIASED_TARGET)
                if(_aliased)
                    set(_token "${_aliased}")
                endif()
                list(APPEND _names "${_token}")
            endif()
        endforeach()
    endif()
    set(${out} "${_names}" PARENT_SCOPE)
endfunction()

# _vyr_link_closure(<target> <out>): the vyr-* targets that <target> links, directly or not.
function(_vyr_link_closure target out)
    set(_seen "")
    set(_walked "${target}")
    set(_queue "${target}")
    while(_queue)
        list(POP_FRONT _queue _current)
        get_target_property(_imported "${_current}" IMPORTED)
        if(_imported)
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
            _vyr_link_names("${_link}" _names)
            foreach(_name IN LISTS _names)
                if(NOT _name IN_LIST _walked)
                    list(APPEND _walked "${_name}")
                    list(APPEND _queue "${_name}")
                    if(_name MATCHES "^vyr-")
                        list(APPEND _seen "${_name}")
                    endif()
                endif()
            endforeach()
        endforeach()
    endwhile()
    set(${out} "${_seen}" PARENT_SCOPE)
endfunction()

# The rules run when the top-level folder has been read whole, so that a link made after the rule
# (in a folder added later, bench/ for one) is checked too.
function(vyr_layering_only target)
    _vyr_layering_defer(_vyr_layering_only "${target}" ${ARGN})
endfunction()

function(vyr_layering_never target)
    _vyr_layering_defer(_vyr_layering_never "${target}" ${ARGN})
endfunction()

# A deferred call reads its arguments' variables when it runs, in the top-level scope: the names
# are written into it now, each as a bracket argument.
function(_vyr_layering_defer command)
    set(_arguments "")
    foreach(_name IN LISTS ARGN)
        string(APPEND _arguments " [==[${_name}]==]")
    endforeach()
    cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY [==[${CMAKE_SOURCE_DIR}]==] CALL ${command}${_arguments})")
endfunction()

function(_vyr_layering_only target)
    _vyr_layering_require_targets("vyr_layering_only(${target})" "${target}" ${ARGN})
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

function(_vyr_layering_never target)
    _vyr_layering_require_targets("vyr_layering_never(${target})" "${target}" ${ARGN})
    _vyr_link_closure("${target}" _reached)
    foreach(_library IN LISTS ARGN)
        if(_library IN_LIST _reached)
            message(FATAL_ERROR "${target} links ${_library}, which lies above it")
        endif()
    endforeach()
endfunction()
