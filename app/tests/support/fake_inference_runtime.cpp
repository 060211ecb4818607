// A stand-in for the inference runtime library, built from our own header in several variants:
// the version it reports, whether it offers the requested API level and whether it exports its
// entry point at all are fixed when it is built. Nothing but the slots the shim reads is filled.

#include "portrait/ort_c_abi.h"

#include <array>

namespace {

struct FakeStatus {
    const char* message;
};

int environments_alive = 0;
OrtEnv* const kFakeEnv = reinterpret_cast<OrtEnv*>(&environments_alive);

const char* get_error_message(const OrtStatus* status) { return reinterpret_cast<const FakeStatus*>(status)->message; }

OrtStatus* create_env(OrtLoggingLevel level, const char* log_id, OrtEnv** out) {
    if (level != ORT_LOGGING_LEVEL_ERROR || log_id == nullptr) {
        return reinterpret_cast<OrtStatus*>(new FakeStatus{"fake: unexpected environment request"});
    }
    ++environments_alive;
    *out = kFakeEnv;
    return nullptr;
}

OrtStatus* disable_telemetry(const OrtEnv*) { return nullptr; }
void release_env(OrtEnv*) { --environments_alive; }
void release_status(OrtStatus* status) { delete reinterpret_cast<FakeStatus*>(status); }

std::array<void*, corv::ort::kLastUsedSlot + 1> make_table() {
    std::array<void*, corv::ort::kLastUsedSlot + 1> table{};
    table[corv::ort::kGetErrorMessage] = reinterpret_cast<void*>(&get_error_message);
    table[corv::ort::kCreateEnv] = reinterpret_cast<void*>(&create_env);
    table[corv::ort::kDisableTelemetryEvents] = reinterpret_cast<void*>(&disable_telemetry);
    table[corv::ort::kReleaseEnv] = reinterpret_cast<void*>(&release_env);
    table[corv::ort::kReleaseStatus] = reinterpret_cast<void*>(&release_status);
    return table;
}

const std::array<void*, corv::ort::kLastUsedSlot + 1> kTable = make_table();

const OrtApi* get_api(std::uint32_t level) {
#ifdef FAKE_ORT_NO_API
    (void)level;
    return nullptr;
#else
    return level == corv::ort::kApiLevel ? reinterpret_cast<const OrtApi*>(kTable.data()) : nullptr;
#endif
}

const char* version_string() { return FAKE_ORT_VERSION; }

const OrtApiBase kBase{&get_api, &version_string};

}  // namespace

#ifndef FAKE_ORT_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase() { return &kBase; }
#endif

