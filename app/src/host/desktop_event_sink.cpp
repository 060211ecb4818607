/*
 * Forwards each host event to the attached DesktopHost; the release store pairs with the acquire
 * load, so emit may run on another thread.
 */
#include "host/desktop_event_sink.hpp"

#include <utility>

#include "host/desktop_host.hpp"

namespace corv {

void DesktopEventSink::attach(DesktopHost* host) { host_.store(host, std::memory_order_release); }

void DesktopEventSink::emit(std::string_view event, std::string payload_json) {
    DesktopHost* host = host_.load(std::memory_order_acquire);
    if (host != nullptr) host->emit(std::string(event), std::move(payload_json));
}

}  // namespace corv
