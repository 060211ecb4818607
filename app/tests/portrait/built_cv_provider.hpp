#pragma once
// The CV provider library of this build, opened once with dlopen as the engine opens it; the path
// comes from the build (CORV_CV_PROVIDER_PATH).

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "portrait/cv_operations.hpp"

namespace corv::test {

inline const CvProviderEntries& built_cv_provider() {
    static const CvProviderEntries entries = [] {
        void* handle = dlopen(CORV_CV_PROVIDER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw std::runtime_error(std::string("cannot open the CV provider: ") + dlerror());
        auto found = resolve_cv_provider_entries([handle](const char* name) { return dlsym(handle, name); });
        if (!found) throw std::runtime_error(found.error());
        return *found;
    }();
    return entries;
}

}  // namespace corv::test
