#pragma once
// Events from the host to the page: a named event with a JSON payload, delivered to every window's
// `listen` handlers. The desktop host registers its sink as a managed state; tests and the browser
// test host register recording ones, and where none is registered events are dropped. Sending
// never blocks and its failure changes nothing for the sender.

#include <string>
#include <string_view>
#include <utility>

namespace corv {

class HostEventSink {
public:
    static constexpr std::string_view kManagedStateName = "HostEventSink";
    virtual ~HostEventSink() = default;
    // Any thread. `payload_json` is a complete JSON value.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Sends a named event to every page when a sink is registered (`sink` may be null); a failure to
// send changes nothing for the sender.
inline void emit_event(HostEventSink* sink, std::string_view event, std::string payload_json) noexcept {
    if (sink == nullptr) return;
    try {
        sink->emit(event, std::move(payload_json));
    } catch (...) {
        // A lost event is never the sender's failure.
    }
}

}  // namespace corv
