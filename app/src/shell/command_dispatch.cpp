#include "shell/command_dispatch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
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

IdleSpells::IdleSpells(std::vector<std::chrono::nanoseconds> delays) : delays_(std::move(delays)) {
    std::sort(delays_.begin(), delays_.end());
}

void IdleSpells::work_began() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
}

void IdleSpells::work_ended(std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        if (in_flight_ == 0) return;
        worked_ = true;
        if (--in_flight_ != 0) return;
        given_ = 0;
        spell_began_at_ = now;
    }
    spell_began_.notify_all();
}

std::optional<std::chrono::steady_clock::time_point> IdleSpells::due_locked() const {
    if (in_flight_ != 0 || !worked_ || given_ >= delays_.size()) return std::nullopt;
    return spell_began_at_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delays_[given_]);
}

std::optional<std::chrono::steady_clock::time_point> IdleSpells::give_back_due() const {
    std::lock_guard lock(mutex_);
    return due_locked();
}

bool IdleSpells::give_back_locked(std::chrono::steady_clock::time_point now, const std::function<void()>& give_back) {
    const auto due = due_locked();
    if (!due || now < *due) return false;
    // Every delay already passed is had by this one give-back.
    while (given_ < delays_.size() && spell_began_at_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                            delays_[given_]) <= now) {
        ++given_;
    }
    // The lock stays held: work that begins meanwhile waits until the heaps are left alone.
    try {
        give_back();
    } catch (...) {
    }
    return true;
}

bool IdleSpells::give_back_if_due(std::chrono::steady_clock::time_point now, const std::function<void()>& give_back) {
    std::lock_guard lock(mutex_);
    return give_back_locked(now, give_back);
}

void IdleSpells::keep_giving_back(std::stop_token stop, const std::function<void()>& give_back) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto due = due_locked();
        if (!due) {
            spell_began_.wait(lock, stop, [this] { return due_locked().has_value(); });
        } else if (!give_back_locked(std::chrono::steady_clock::now(), give_back)) {
            // Work that begins and ends meanwhile moves the time on, and a new spell starts its
            // delays from the first again: it is looked at again then, not when the old time comes.
            spell_began_.wait_until(lock, stop, *due, [&] { return due_locked() != due; });
        }
    }
}

// One work counted in flight from its making until end() or its destruction, whichever comes first
// (a reply dropped unanswered, a task a pool that shuts down never runs). Outside the unnamed
// namespace, as the pools whose tasks hold it are.
class CountedIdleWork {
public:
    // Null when nothing counts work.
    static std::shared_ptr<CountedIdleWork> of(const std::shared_ptr<IdleSpells>& spells) {
        return spells ? std::make_shared<CountedIdleWork>(spells) : nullptr;
    }
    explicit CountedIdleWork(std::shared_ptr<IdleSpells> spells) : spells_(std::move(spells)) { spells_->work_began(); }
    ~CountedIdleWork() { end(); }
    CountedIdleWork(const CountedIdleWork&) = delete;
    CountedIdleWork& operator=(const CountedIdleWork&) = delete;
    void end() {
        if (!ended_.exchange(true)) spells_->work_ended(std::chrono::steady_clock::now());
    }

private:
    std::shared_ptr<IdleSpells> spells_;
    std::atomic<bool> ended_{false};
};

// Outside the unnamed namespace: the dispatcher's runtime, a member of a class the header
// declares, holds two of these.
class AsioTaskPool final : public TaskPool {
public:
    explicit AsioTaskPool(unsigned threads) : pool_(threads), threads_(threads) {}
    void post(std::function<void()> task) override {
        asio::post(pool_, [task = std::move(task), work = CountedIdleWork::of(spells_)] {
            // A task answers through the reply it carries; a fault must not end the process.
            try {
                task();
            } catch (...) {
            }
            if (work) work->end();
        });
    }
    // Tasks posted from now on are counted in `spells` while they run.
    void count_tasks_in(std::shared_ptr<IdleSpells> spells) { spells_ = std::move(spells); }
    // Runs step() once on each of the pool's threads, for an idle pool: each task holds its thread
    // until every thread has taken one, so that no thread takes two. A thread still at work after a
    // second is not waited for (its task runs when it is free).
    void run_on_each_thread(const std::function<void()>& step) {
        struct Gathering {
            std::mutex mutex;
            std::condition_variable changed;
            unsigned arrived = 0;
            unsigned ended = 0;
        };
        auto gathering = std::make_shared<Gathering>();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        const unsigned threads = threads_;
        for (unsigned i = 0; i < threads; ++i) {
            asio::post(pool_, [gathering, step, threads, until] {
                std::unique_lock lock(gathering->mutex);
                ++gathering->arrived;
                gathering->changed.notify_all();
                gathering->changed.wait_until(lock, until, [&] { return gathering->arrived >= threads; });
                lock.unlock();
                try {
                    step();
                } catch (...) {
                }
                lock.lock();
                ++gathering->ended;
                gathering->changed.notify_all();
            });
        }
        std::unique_lock lock(gathering->mutex);
        gathering->changed.wait_until(lock, until + std::chrono::seconds(1),
                                      [&] { return gathering->ended >= threads; });
    }
    void join() { pool_.join(); }
    asio::thread_pool& pool() noexcept { return pool_; }

private:
    asio::thread_pool pool_;
    unsigned threads_;
    std::shared_ptr<IdleSpells> spells_;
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
        // The failure answer may throw in turn (no memory for its text, an answer function that
        // throws); on a pool's thread that would end the program, so nothing leaves here.
        try {
            context.reply.fail(unanswered_command_text(context.name));
        } catch (...) {
        }
    }
}

}  // namespace

struct CommandDispatcher::Runtime {
    Runtime(unsigned runtime_threads, unsigned blocking_threads)
        : commands(runtime_threads), blocking(blocking_threads) {}
    AsioTaskPool commands;
    AsioTaskPool blocking;
    std::jthread give_back;  // stopped and joined before the pools end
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
    // The give-back first: one due now would post steps to pools whose threads have gone and wait
    // for them in vain.
    if (runtime_->give_back.joinable()) {
        runtime_->give_back.request_stop();
        runtime_->give_back.join();
    }
    runtime_->commands.join();
    runtime_->blocking.join();
}

TaskPool& CommandDispatcher::blocking_pool() noexcept { return runtime_->blocking; }

void CommandDispatcher::give_back_heap_room_when_idle(
    std::vector<std::chrono::nanoseconds> delays, std::function<void(const HeapThreadSteps& on_pool_threads)> give_back) {
    if (idle_spells_) return;
    auto spells = std::make_shared<IdleSpells>(std::move(delays));
    // The runtime outlives the thread, which it holds and joins.
    HeapThreadSteps on_pool_threads = [runtime = runtime_.get()](const std::function<void()>& step) {
        runtime->commands.run_on_each_thread(step);
        runtime->blocking.run_on_each_thread(step);
    };
    try {
        runtime_->give_back = std::jthread([spells, give_back = std::move(give_back),
                                            on_pool_threads = std::move(on_pool_threads)](std::stop_token stop) {
            const std::function<void()> once = [&] { give_back(on_pool_threads); };
            spells->keep_giving_back(stop, once);
        });
    } catch (const std::system_error&) {
        // Without a thread the heaps keep their room, as they would without the give-back.
        return;
    }
    idle_spells_ = spells;
    runtime_->commands.count_tasks_in(spells);
    runtime_->blocking.count_tasks_in(spells);
}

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
    // The command is work until it has answered (whoever answers it, from wherever), and its body
    // is while it runs.
    auto answering = CountedIdleWork::of(idle_spells_);
    auto running = CountedIdleWork::of(idle_spells_);
    auto shared_answer = std::make_shared<CommandAnswerFn>(std::move(answer));
    context.reply = CommandReply(
        context.name,
        // The answer has left once the page's answer function returns: the idle count after it
        // is the dispatcher's own bookkeeping.
        [shared_answer, answering](bool ok, std::string text, const AnswerLeft& left) {
            if (*shared_answer) (*shared_answer)(CommandAnswer{ok, std::move(text)});
            left();
            if (answering) answering->end();
        },
        [shared_answer, answering](std::string bytes, const AnswerLeft& left) {
            if (*shared_answer) (*shared_answer)(CommandAnswer{true, std::move(bytes), true});
            left();
            if (answering) answering->end();
        },
        [shared_answer, answering](std::string json_text, const AnswerLeft& left) {
            if (*shared_answer) (*shared_answer)(CommandAnswer{false, std::move(json_text), false, true});
            left();
            if (answering) answering->end();
        });

    if (row->mode == CommandMode::sync && !row->offload) {
        run_body(row->body, context);
        return true;
    }
    if (row->offload) {
        // Reading a large argument and doing the work would hold the window's thread; the blocking
        // pool does both and answers from there.
        asio::post(runtime_->blocking.pool(), [row, context = std::move(context), running = std::move(running)]() mutable {
            run_body(row->body, context);
            if (running) running->end();
        });
        return true;
    }
    // Detached: nothing awaits the task and nothing cancels it; it answers from its thread.
    asio::post(runtime_->commands.pool(), [row, context = std::move(context), running = std::move(running)]() mutable {
        run_body(row->body, context);
        if (running) running->end();
    });
    return true;
}

void CommandDispatcher::call(CommandCall call, CommandAnswerFn answer) {
    if (dispatch_command(call, answer)) return;
    if (answer) answer(CommandAnswer{false, command_not_found_text(call.name)});
}

}  // namespace corv
