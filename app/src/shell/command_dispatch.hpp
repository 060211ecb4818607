#pragma once
// The one command handler of the application. It matches a command name against the command
// table byte for byte; a synchronous command runs inside the call, an asynchronous one is posted
// to the runtime's worker pool and answers later from there. Heavy work of a body goes to the
// blocking pool (CommandContext::blocking). An unknown name is answered "Command {name} not found".

#include <memory>
#include <string>
#include <string_view>

#include "shell/command_table.hpp"
#include "common/job_registry.hpp"
#include "common/state_registry.hpp"
#include "shell/command_channel.hpp"

namespace corv {

// "Command {name} not found", the name's bytes as lossy UTF-8 (each invalid sequence one U+FFFD).
std::string command_not_found_text(std::string_view name);

struct DispatcherOptions {
    unsigned runtime_threads = 0;   // 0: one per processor
    unsigned blocking_threads = 0;  // 0: one per processor, at least 2
    MonotonicClock clock;           // empty: the steady clock
};

class CommandDispatcher : public CommandChannel {
public:
    CommandDispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<StateRegistry> states,
                      DispatcherOptions options = {});
    // Waits for the running command tasks (the program itself never destroys its dispatcher).
    ~CommandDispatcher() override;

    CommandDispatcher(const CommandDispatcher&) = delete;
    CommandDispatcher& operator=(const CommandDispatcher&) = delete;

    // Returns false, leaving `call` and `answer` untouched, when the name is not in the table;
    // otherwise takes both and the command answers exactly once (before returning when it is
    // synchronous).
    bool dispatch_command(CommandCall& call, CommandAnswerFn& answer);

    // The channel the page bridge uses: an unknown name is answered with command_not_found_text.
    void call(CommandCall call, CommandAnswerFn answer) override;

    const CommandTable& table() const noexcept { return *table_; }
    TaskPool& blocking_pool() noexcept;

private:
    struct Runtime;
    std::shared_ptr<const CommandTable> table_;
    std::shared_ptr<StateRegistry> states_;
    MonotonicClock clock_;
    std::unique_ptr<Runtime> runtime_;
};

}  // namespace corv
