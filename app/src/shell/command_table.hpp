#pragma once
// The command table: one row per named command (name, mode, owning subsystem, argument keys in
// decoding order, body). Rows are made from a command's declaration (shell/command_declaration), so
// the keys a row lists are the keys its body reads; the dispatcher matches names against the table.
//
// A command answers exactly once through its CommandReply. The reply handle is copyable (a
// blocking task may carry it); the first answer wins and later ones are ignored; if every copy is
// dropped without an answer, the command answers with kUnansweredCommandText so the page never
// waits for ever.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/state_registry.hpp"

namespace corv {

enum class CommandMode : std::uint8_t { sync, async };

inline constexpr std::size_t kMinCommandNameLength = 9;
inline constexpr std::size_t kMaxCommandNameLength = 34;

// Failure text of a body that ended (or threw) without answering; {name} is the command name.
std::string unanswered_command_text(std::string_view name);

using CommandHeaders = std::vector<std::pair<std::string, std::string>>;

// Handed to a reply function, which calls it at the point where its answer leaves for the page.
// A fault of the function before that point has delivered nothing: the command counts as
// unanswered again, so that another answer can go. A fault after it (the function's own
// bookkeeping once the answer is out) leaves the command answered, so that the failure path that
// follows cannot give the page a second answer. A function that returns has delivered.
class AnswerLeft {
public:
    explicit AnswerLeft(bool& left) noexcept : left_(&left) {}
    void operator()() const noexcept { *left_ = true; }

private:
    bool* left_;
};

// ok: the JSON text of the reply value; otherwise the failure text.
using CommandReplyFn = std::function<void(bool ok, std::string text, const AnswerLeft& left)>;
// A successful reply made of raw bytes rather than JSON (a file's content).
using CommandBytesReplyFn = std::function<void(std::string bytes, const AnswerLeft& left)>;
// A failure that is a JSON value (an object the page reads fields of) rather than a sentence.
using CommandFailureValueFn = std::function<void(std::string json_text, const AnswerLeft& left)>;

class CommandReply {
public:
    CommandReply() = default;
    CommandReply(std::string command_name, CommandReplyFn reply);
    // A channel that can also carry raw bytes; without `bytes_reply` a bytes answer becomes a
    // failure, since the caller could not tell the bytes from JSON.
    CommandReply(std::string command_name, CommandReplyFn reply, CommandBytesReplyFn bytes_reply);
    // A channel that can also carry failure values; without `failure_value_reply` a failure value
    // goes out as a failure text holding its JSON.
    CommandReply(std::string command_name, CommandReplyFn reply, CommandBytesReplyFn bytes_reply,
                 CommandFailureValueFn failure_value_reply);

    void ok(const nlohmann::json& value) const;   // the value as JSON text
    void ok_json_text(std::string text) const;    // an already written JSON text
    void ok_null() const;
    void ok_bytes(std::string bytes) const;       // raw bytes
    void fail(std::string text) const;
    void fail_json_text(std::string json_text) const;  // a failure value already written as JSON
    // The failure answer of a boundary that must not throw (a pool's thread, a destructor): a fault
    // of the answer itself (an answer function that throws) is swallowed. The text is the caller's,
    // moved in, so that the answer needs no memory of its own. A command left unanswered by it
    // still gets its ended-without-a-reply answer when the last copy of its reply goes, if that can
    // be sent then.
    void fail_quietly(std::string text) const noexcept;
    // Marks the command answered without sending anything: the process is ending and the page
    // is not to hear back.
    void withhold() const;
    bool answered() const noexcept;

private:
    struct Channel;
    std::shared_ptr<Channel> channel_;
};

// Heavy work of a command runs here (the runtime's blocking pool).
class TaskPool {
public:
    virtual ~TaskPool() = default;
    virtual void post(std::function<void()> task) = 0;
};

// The invoke message as a command body sees it, with what the host hands to every body.
struct CommandContext {
    std::string name;
    bool raw_body = false;
    std::string body;         // raw bytes of a raw-body call, else the JSON text of the arguments
    CommandHeaders headers;   // lower-case names
    // The parsed argument object of a JSON call (null for a raw body).
    std::shared_ptr<const nlohmann::json> payload;
    std::shared_ptr<StateRegistry> states;
    TaskPool* blocking = nullptr;
    MonotonicClock clock;
    CommandReply reply;

    MonotonicInstant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
    // The clock jobs started by this call keep: the given one, else the steady clock.
    MonotonicClock clock_or_steady() const { return clock ? clock : steady_monotonic_clock(); }
    // Heavy work goes to the blocking pool, keeping the runtime's worker threads free; without a
    // pool (tests that call a body directly) it runs here.
    void run_blocking(std::function<void()> work) const {
        if (blocking != nullptr) {
            blocking->post(std::move(work));
        } else {
            work();
        }
    }
    template <class T>
    std::shared_ptr<T> state() const {
        return states ? states->get<T>() : nullptr;
    }
};

using CommandBody = std::function<void(CommandContext&)>;

// The subsystem a command belongs to (the numbering of the program's subsystems).
enum class Subsystem : std::uint8_t {
    shell = 1,
    jobs = 2,
    document = 3,
    project = 4,
    artwork = 5,
    contour_fields = 6,
    contour_tracing = 7,
    contour = 8,
    outline = 9,
    outline_routes = 10,
    precision = 11,
    filled = 12,
    filled_v5 = 13,
    export_files = 14,
    color = 15,
    color_policies = 16,
    color_editing = 17,
    quality = 18,
    editing = 19,
    spacing = 20,
    repair = 21,
    owned_jobs = 22,
    owned = 23,
    lettering = 24,
    glyphs = 25,
    text_objects = 26,
    lettering_placement = 27,
    scatter = 28,
    studio = 29,
    portrait = 30,
    portrait_features = 31,
    library = 32,
    collection = 33,
    updates = 34,
};

struct CommandRow {
    std::string name{};
    CommandMode mode = CommandMode::sync;
    Subsystem owner = Subsystem::shell;
    std::vector<std::string> keys{};  // argument keys in decoding order
    bool raw_body = false;            // bytes body; parameters come from x-... headers
    // A synchronous row whose body (its arguments' reading included) runs on the blocking pool: the
    // page sees the same command, and the thread that dispatched it (the window's) is free at once.
    bool offload = false;
    CommandBody body{};
};

class CommandTable {
public:
    // Refuses a name that is not 9 to 34 bytes of [a-z0-9_], a repeated name, or a row without body.
    std::expected<void, std::string> add(CommandRow row);
    // Exact, case-sensitive whole-name match; no allocation.
    const CommandRow* find(std::string_view name) const noexcept;
    const std::vector<CommandRow>& rows() const noexcept { return rows_; }

private:
    std::vector<CommandRow> rows_;
    std::array<std::vector<std::uint16_t>, kMaxCommandNameLength + 1> by_length_{};
};

}  // namespace corv
