# Turns the assembled boot program into a C++ array.
#   cmake -DOBJDUMP=<objdump> -DOBJECT=<object> -DINPUT=<raw binary> -DOUTPUT=<cpp> -P embed-boot-program.cmake
# The object is assembled without linking, so a relocation left in it would leave a wrong address in
# the raw bytes: refuse it.
execute_process(COMMAND "${OBJDUMP}" -r "${OBJECT}" OUTPUT_VARIABLE relocations RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "objdump failed on ${OBJECT}")
endif()
if(relocations MATCHES "R_386_")
    message(FATAL_ERROR "The boot program has unresolved relocations:\n${relocations}")
endif()

file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" digits)
math(EXPR size "${digits} / 2")
if(NOT size EQUAL 440)
    message(FATAL_ERROR "The boot program is ${size} bytes; it must be exactly 440")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from boot-program.s at build time; do not edit.
#include \"disklib/synthetic/boot-program.h\"

namespace vyr::disklib {

const std::array<std::uint8_t, kBootProgramSize> kBootProgram = {
    ${bytes}
};

}  // namespace vyr::disklib
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
