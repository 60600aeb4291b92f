// Every file that logs includes the front end's header, so the header stays free of Boost.Format. This file
// is compiled alone (kept out of the unity groups) with the header as its only include, so the check below
// sees exactly what the header pulls in.
#include "common/logging/logger-frontend.h"

#if defined(BOOST_FORMAT_HPP) || defined(BOOST_FORMAT_FWD_HPP)
#error "common/logging/logger-frontend.h must not include Boost.Format"
#endif

// A formatted record's argument list stays two words per argument on the caller's stack.
static_assert(sizeof(vyr::detail::LogArg) == 2 * sizeof(void*));
