#pragma once
// The location of a throw or assertion site: file, function signature, line and column, filled in by the
// compiler at the site. Both texts are static literals, so copying a location never allocates.
#include <boost/assert/source_location.hpp>

namespace vyr {

using SourceLocation = boost::source_location;

}  // namespace vyr

// The location of the code that expands it.
#define VYR_HERE BOOST_CURRENT_LOCATION
