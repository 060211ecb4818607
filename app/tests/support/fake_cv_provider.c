/* A stand-in CV provider that lacks kv_cv_dilate640: the engine must refuse it and unload it
 * again. It counts its loads and unloads in the test program's record. */

#include "support/fake_native_libraries.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

__attribute__((constructor)) static void count_load(void) { ++corv_fake_provider_state.loads; }
__attribute__((destructor)) static void count_unload(void) { ++corv_fake_provider_state.unloads; }

FAKE_EXPORT int32_t kv_cv_gaussian640(void) { return -1; }
FAKE_EXPORT int32_t kv_cv_distance640(void) { return -1; }
FAKE_EXPORT int32_t kv_cv_alpha512_to640(void) { return -1; }
FAKE_EXPORT int32_t kv_cv_rgb256(void) { return -1; }
FAKE_EXPORT int32_t kv_cv_prob640(void) { return -1; }
FAKE_EXPORT int32_t kv_cv_path640(void) { return -1; }
