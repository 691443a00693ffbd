// Boost.JSON is compiled here, once, instead of being linked from a prebuilt library.
#include <boost/json/src.hpp>
