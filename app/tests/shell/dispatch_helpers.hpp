#pragma once
// Calling the dispatcher from a test and waiting for its one answer.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/command_dispatch.hpp"

namespace corv::testing {

inline CommandCall json_call(std::string name, std::string json) {
    CommandCall call;
    call.name = std::move(name);
    call.body = std::move(json);
    return call;
}

inline CommandCall raw_call(std::string name, std::string bytes, CommandHeaders headers) {
    CommandCall call;
    call.name = std::move(name);
    call.raw_body = true;
    call.body = std::move(bytes);
    call.headers = std::move(headers);
    return call;
}

// Calls through the page's channel and waits for the answer; counts answers to catch a second one.
inline CommandAnswer call_and_wait(CommandChannel& channel, CommandCall call) {
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    channel.call(std::move(call), [promise, count](CommandAnswer answer) {
        if (count->fetch_add(1) == 0) promise->set_value(std::move(answer));
        else ADD_FAILURE() << "answered twice: " << answer.text;
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

}  // namespace corv::testing
