#pragma once
// The one command handler of the application. It matches a command name against the command
// table byte for byte; a synchronous command runs inside the call, an asynchronous one is posted
// to the runtime's worker pool and answers later from there. Heavy work of a body goes to the
// blocking pool (CommandContext::blocking). An unknown name is answered "Command {name} not found".
// A program's dispatcher may also give the heaps' free room back once the program has been idle a
// while (IdleSpells).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command_table.hpp"
#include "common/job_registry.hpp"
#include "common/program_heap.hpp"
#include "common/state_registry.hpp"
#include "shell/command_channel.hpp"

namespace corv {

// "Command {name} not found", the name's bytes as lossy UTF-8 (each invalid sequence one U+FFFD).
std::string command_not_found_text(std::string_view name);

// How long the program has had no command and no task of one before it gives the heaps' free room
// back. A running job keeps the program busy however long it takes (its command or its task is in
// flight), and so does a user at work: edits, previews and generations follow each other within a
// second or two, and each would otherwise find the blocks of the one before given back and fault
// them in anew. A few seconds with nothing at all is a user who has stopped, and the idle window
// then holds only what its documents need, well before anybody looks.
inline constexpr std::chrono::seconds kIdleGiveBackDelay{5};
// A second give-back in the same spell, once the registries' sweepers have dropped what the last
// work left (jobs, uploads and prepared sources idle for two minutes, looked at every two seconds):
// a user who stops after a large generation has its results freed then, outside any command.
inline constexpr std::chrono::seconds kIdleGiveBackAfterSweeps{130};

// The work in flight (commands not yet answered and the tasks they run) and the idle spells between:
// a spell begins when the last work in flight ends and lasts until the next begins. Once a spell
// that follows some work has lasted a delay, the heaps' free room may go back to the system: once
// for each delay, from the shortest. Fed with times, so that its rule can be checked without a
// clock; shared by threads.
class IdleSpells {
public:
    explicit IdleSpells(std::chrono::nanoseconds delay) : IdleSpells(std::vector{delay}) {}
    // Delays from the spell's beginning, in any order.
    explicit IdleSpells(std::vector<std::chrono::nanoseconds> delays);
    IdleSpells(const IdleSpells&) = delete;
    IdleSpells& operator=(const IdleSpells&) = delete;

    // Work begins (a command is dispatched, a task of one is posted). Waits while a give-back runs,
    // so that none ever runs beside work.
    void work_began();
    // One work has ended at `now`; the last one in flight to end begins an idle spell.
    void work_ended(std::chrono::steady_clock::time_point now);
    // When the present spell's give-back is due: none while work is in flight, nor before any work,
    // nor once the spell has had its give-back.
    std::optional<std::chrono::steady_clock::time_point> give_back_due() const;
    // Runs give_back() when it is due at `now`, holding work that begins off until it has returned.
    // Whether it ran. A give_back that throws counts as run.
    bool give_back_if_due(std::chrono::steady_clock::time_point now, const std::function<void()>& give_back);
    // Runs give_back() in every spell once it is due, by the steady clock, until `stop` is
    // requested; sleeps while there is nothing to do (an idle program's spell is not woken again).
    void keep_giving_back(std::stop_token stop, const std::function<void()>& give_back);

private:
    std::optional<std::chrono::steady_clock::time_point> due_locked() const;
    bool give_back_locked(std::chrono::steady_clock::time_point now, const std::function<void()>& give_back);

    std::vector<std::chrono::nanoseconds> delays_;  // ascending
    mutable std::mutex mutex_;
    std::condition_variable_any spell_began_;
    std::size_t in_flight_ = 0;
    bool worked_ = false;    // the present spell follows work
    std::size_t given_ = 0;  // give-backs the present spell has had, one per delay
    std::chrono::steady_clock::time_point spell_began_at_{};
};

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

    // From now on, every command (from its dispatch until it has answered) and every task of the
    // runtime's pools (while it runs) is work, and give_back(on_pool_threads) runs on a thread of the
    // dispatcher's own in each idle spell of at least `delay` that follows work, never beside work;
    // on_pool_threads runs a step once on each thread of the runtime's pools (give_back_free_heap_room
    // has their heaps' tops given back). Called once, before the first command: the programs call
    // it, tests and benchmarks leave the heaps alone. One give-back for each delay of the spell.
    void give_back_heap_room_when_idle(std::vector<std::chrono::nanoseconds> delays,
                                       std::function<void(const HeapThreadSteps& on_pool_threads)> give_back);

    const CommandTable& table() const noexcept { return *table_; }
    TaskPool& blocking_pool() noexcept;

private:
    struct Runtime;
    std::shared_ptr<const CommandTable> table_;
    std::shared_ptr<StateRegistry> states_;
    MonotonicClock clock_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<IdleSpells> idle_spells_;  // null: nothing is given back
};

}  // namespace corv
