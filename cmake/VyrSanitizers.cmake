# Sanitizer and warning flags applied to the whole tree (third-party code we compile opts out of warnings).
if(VYR_SANITIZE)
    string(REPLACE ";" "," _vyr_san "${VYR_SANITIZE}")
    add_compile_options(-fsanitize=${_vyr_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_vyr_san})
endif()

set(VYR_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if("thread" IN_LIST VYR_SANITIZE)
    # Boost.Asio's headers use std::atomic_thread_fence, which GCC warns ThreadSanitizer does not model.
    list(APPEND VYR_WARNING_FLAGS -Wno-tsan)
endif()
if(VYR_WERROR)
    list(APPEND VYR_WARNING_FLAGS -Werror)
endif()
