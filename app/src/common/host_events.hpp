#pragma once
// Events from the host to the page: a named event with a JSON payload, delivered to every window's
// `listen` handlers. The desktop host registers its sink as a managed state; tests register a
// recording one, and where none is registered (the browser test host) events are dropped. Sending
// never blocks and its failure changes nothing for the sender.

#include <string>
#include <string_view>

namespace corv {

class HostEventSink {
public:
    static constexpr std::string_view kManagedStateName = "HostEventSink";
    virtual ~HostEventSink() = default;
    // Any thread. `payload_json` is a complete JSON value.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace corv
