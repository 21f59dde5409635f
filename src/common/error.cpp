/*
 * Turns an Error that boost::system::result must throw into std::runtime_error carrying its
 * message.
 */
#include "common/error.h"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace vesk {

void throw_exception_from_error(const Error& e, const boost::source_location& loc) {
  boost::throw_exception(std::runtime_error(e.message()), loc);
}

}  // namespace vesk
