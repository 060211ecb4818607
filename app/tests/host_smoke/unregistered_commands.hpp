#pragma once
// A command channel with an empty command table: every name is answered the way the dispatcher
// answers a name it does not know. Used where no dispatcher is wired in yet.

#include "shell/command_channel.hpp"

namespace corv {

class UnregisteredCommandChannel final : public CommandChannel {
public:
    void call(CommandCall call, CommandAnswerFn answer) override {
        answer(CommandAnswer{false, "Command " + call.name + " not found"});
    }
};

}  // namespace corv
