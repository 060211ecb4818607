#pragma once
// The host of the application's update endpoint, a fixed setting of the build. The updates serve
// their manifest and installers from it, and the optional portrait resource package is downloaded
// from the same host. Empty unless the release process sets it: nothing may then be fetched.

#include <string_view>

namespace corv {

std::string_view built_update_host();

}  // namespace corv
