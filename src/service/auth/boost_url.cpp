// Boost.URL is compiled here, once, instead of being linked from a prebuilt library.
#include <boost/url/src.hpp>
