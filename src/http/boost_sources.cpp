// Boost.JSON and Boost.URL are compiled here, once, instead of being linked
// from prebuilt libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
