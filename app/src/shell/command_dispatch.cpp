#include "shell/command_dispatch.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/utf8_text.hpp"
#include "shell/command_args.hpp"

namespace corv {

std::string command_not_found_text(std::string_view name) {
    // The name comes from a request path and may be any bytes; the reply must stay text.
    return "Command " + utf8_lossy(name) + " not found";
}

// Outside the unnamed namespace: the dispatcher's runtime, a member of a class the header
// declares, holds two of these.
class AsioTaskPool final : public TaskPool {
public:
    explicit AsioTaskPool(unsigned threads) : pool_(threads) {}
    void post(std::function<void()> task) override {
        asio::post(pool_, [task = std::move(task)] {
            // A task answers through the reply it carries; a fault must not end the process.
            try {
                task();
            } catch (...) {
            }
        });
    }
    void join() { pool_.join(); }
    asio::thread_pool& pool() noexcept { return pool_; }

private:
    asio::thread_pool pool_;
};

namespace {

unsigned threads_or_default(unsigned requested, unsigned minimum) {
    if (requested != 0) return requested;
    return std::max(minimum, std::thread::hardware_concurrency());
}

// Parses the argument object of a JSON call. An empty text carries no arguments.
bool parse_payload(CommandContext& context) {
    if (context.raw_body) return true;
    if (context.body.empty()) {
        context.payload = std::make_shared<const nlohmann::json>();
        return true;
    }
    auto value = read_json(context.body, kCommandArgsReadOptions);
    if (!value) {
        context.reply.fail("invalid JSON payload for command `" + context.name + "`: " + value.error().text());
        return false;
    }
    context.payload = std::make_shared<const nlohmann::json>(std::move(*value));
    return true;
}

void run_body(const CommandBody& body, CommandContext& context) {
    try {
        if (!parse_payload(context)) return;
        body(context);
    } catch (...) {
        context.reply.fail(unanswered_command_text(context.name));
    }
}

}  // namespace

struct CommandDispatcher::Runtime {
    Runtime(unsigned runtime_threads, unsigned blocking_threads)
        : commands(runtime_threads), blocking(blocking_threads) {}
    AsioTaskPool commands;
    AsioTaskPool blocking;
};

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<StateRegistry> states,
                                     DispatcherOptions options)
    : table_(std::move(table)),
      states_(std::move(states)),
      clock_(options.clock ? std::move(options.clock) : steady_monotonic_clock()),
      runtime_(std::make_unique<Runtime>(threads_or_default(options.runtime_threads, 1),
                                         threads_or_default(options.blocking_threads, 2))) {
    if (!table_) table_ = std::make_shared<const CommandTable>();
    if (!states_) states_ = std::make_shared<StateRegistry>();
}

CommandDispatcher::~CommandDispatcher() {
    runtime_->commands.join();
    runtime_->blocking.join();
}

TaskPool& CommandDispatcher::blocking_pool() noexcept { return runtime_->blocking; }

bool CommandDispatcher::dispatch_command(CommandCall& call, CommandAnswerFn& answer) {
    const CommandRow* row = table_->find(call.name);
    if (row == nullptr) return false;

    CommandContext context;
    context.name = std::move(call.name);
    context.raw_body = call.raw_body;
    context.body = std::move(call.body);
    context.headers = std::move(call.headers);
    context.states = states_;
    context.blocking = &runtime_->blocking;
    context.clock = clock_;
    auto shared_answer = std::make_shared<CommandAnswerFn>(std::move(answer));
    context.reply = CommandReply(
        context.name,
        [shared_answer](bool ok, std::string text) {
            if (*shared_answer) (*shared_answer)(CommandAnswer{ok, std::move(text)});
        },
        [shared_answer](std::string bytes) {
            if (*shared_answer) (*shared_answer)(CommandAnswer{true, std::move(bytes), true});
        },
        [shared_answer](std::string json_text) {
            if (*shared_answer) (*shared_answer)(CommandAnswer{false, std::move(json_text), false, true});
        });

    if (row->mode == CommandMode::sync && !row->offload) {
        run_body(row->body, context);
        return true;
    }
    if (row->offload) {
        // Reading a large argument and doing the work would hold the window's thread; the blocking
        // pool does both and answers from there.
        asio::post(runtime_->blocking.pool(), [row, context = std::move(context)]() mutable {
            run_body(row->body, context);
        });
        return true;
    }
    // Detached: nothing awaits the task and nothing cancels it; it answers from its thread.
    asio::post(runtime_->commands.pool(), [row, context = std::move(context)]() mutable {
        run_body(row->body, context);
    });
    return true;
}

void CommandDispatcher::call(CommandCall call, CommandAnswerFn answer) {
    if (dispatch_command(call, answer)) return;
    if (answer) answer(CommandAnswer{false, command_not_found_text(call.name)});
}

}  // namespace corv
