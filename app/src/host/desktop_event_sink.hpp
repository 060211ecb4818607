#pragma once
// The desktop host's sink of host events: sends each event to the page of the main window once
// the setup step has opened it; events before that are dropped.

#include <atomic>

#include "common/host_events.hpp"

namespace corv {

class DesktopHost;

class DesktopEventSink final : public HostEventSink {
public:
    // Main thread, once the window is open.
    void attach(DesktopHost* host);
    void emit(std::string_view event, std::string payload_json) override;

private:
    std::atomic<DesktopHost*> host_{nullptr};
};

}  // namespace corv
