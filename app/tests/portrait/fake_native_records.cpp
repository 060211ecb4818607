// The records the stand-in landmarker and provider libraries report to, exported by the test
// program (linked with --export-dynamic) so that a library it loads finds them by name.

#include "support/fake_native_libraries.h"

extern "C" {
__attribute__((visibility("default"))) FakeLandmarkerState corv_fake_landmarker_state{};
__attribute__((visibility("default"))) FakeProviderState corv_fake_provider_state{};
}
