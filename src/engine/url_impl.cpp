// Boost.URL compiled into this one translation unit, so no Boost library needs to be linked.
#include <boost/url/src.hpp>
