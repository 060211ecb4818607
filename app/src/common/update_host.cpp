/*
 * Turns a compile-time macro, defaulting to an empty literal, into a string view.
 */
#include "common/update_host.hpp"

#ifndef CORVENSTEAD_UPDATE_HOST
#define CORVENSTEAD_UPDATE_HOST ""
#endif

namespace corv {

std::string_view built_update_host() { return CORVENSTEAD_UPDATE_HOST; }

}  // namespace corv
