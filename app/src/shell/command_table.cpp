/*
 * Carries a command's answer from its body to the host's reply functions, and keeps the table in
 * which command names are looked up. Copies of a CommandReply share one Channel, whose atomic flag
 * lets a single answer through; when the last copy goes with the flag still clear, the Channel
 * sends the failure itself. The table keeps its rows in order of adding, beside an index by name
 * length that find reads. No lock guards the table, so adding has to be over before other threads
 * look names up.
 */
#include "shell/command_table.hpp"

#include <atomic>
#include <limits>
#include <utility>

#include "common/json.hpp"

#include "common/ordered_json_writer.hpp"

namespace corv {

std::string unanswered_command_text(std::string_view name) {
    return "Command " + std::string(name) + " ended without a reply";
}

struct CommandReply::Channel {
    std::string name;
    CommandReplyFn reply;
    CommandBytesReplyFn bytes_reply;
    CommandFailureValueFn failure_value_reply;
    std::atomic<bool> answered{false};

    // Calls a reply function once. One that throws before its answer left has delivered nothing:
    // the command counts as unanswered again, so that a later answer (or the ended-without-a-reply
    // one) can go. One that throws after has answered, and stays so.
    template <class Fn, class... Args>
    void deliver(const Fn& fn, Args&&... args) {
        // Lives in this frame while AnswerLeft holds its address, so a reply function must not
        // keep that handle after returning.
        bool left = false;
        try {
            fn(std::forward<Args>(args)..., AnswerLeft(left));
        } catch (...) {
            if (!left) answered.store(false, std::memory_order_release);
            // Passed on so that a boundary such as JobBoundary::finish can try fail_quietly, which
            // gets through only if the flag was cleared above.
            throw;
        }
    }
    void send(bool ok, std::string text) {
        // Test and claim in one step: of two threads answering together, one reads false and goes
        // on. The claim precedes delivery, so answered() may be true while the reply function
        // still runs.
        if (answered.exchange(true, std::memory_order_acq_rel)) return;
        if (reply) deliver(reply, ok, std::move(text));
    }
    void send_bytes(std::string bytes) {
        if (!bytes_reply) {
            // Handed to send before the flag is claimed here; claimed first, send would take the
            // failure for a second answer and drop it.
            send(false, "Command " + name + " cannot deliver a binary reply here");
            return;
        }
        if (answered.exchange(true, std::memory_order_acq_rel)) return;
        deliver(bytes_reply, std::move(bytes));
    }
    void send_failure_value(std::string json_text) {
        if (!failure_value_reply) {
            send(false, std::move(json_text));
            return;
        }
        if (answered.exchange(true, std::memory_order_acq_rel)) return;
        deliver(failure_value_reply, std::move(json_text));
    }
    ~Channel() {
        // A destructor that throws ends the program; a command that cannot be answered now stays so.
        try {
            if (!answered.load(std::memory_order_acquire)) send(false, unanswered_command_text(name));
        } catch (...) {
        }
    }
};

CommandReply::CommandReply(std::string command_name, CommandReplyFn reply)
    : channel_(std::make_shared<Channel>()) {
    channel_->name = std::move(command_name);
    channel_->reply = std::move(reply);
}

CommandReply::CommandReply(std::string command_name, CommandReplyFn reply, CommandBytesReplyFn bytes_reply)
    : CommandReply(std::move(command_name), std::move(reply)) {
    channel_->bytes_reply = std::move(bytes_reply);
}

CommandReply::CommandReply(std::string command_name, CommandReplyFn reply, CommandBytesReplyFn bytes_reply,
                           CommandFailureValueFn failure_value_reply)
    : CommandReply(std::move(command_name), std::move(reply), std::move(bytes_reply)) {
    channel_->failure_value_reply = std::move(failure_value_reply);
}

void CommandReply::ok(const nlohmann::json& value) const {
    // A default-made reply has no channel: its answers vanish and answered() stays false. Below,
    // the text is written before send claims the flag, so a fault in writing it leaves the command
    // open to a failure answer.
    if (!channel_) return;
    // Compact text, members in ascending byte order, numbers in the JSON layout.
    channel_->send(true, reply_json_text(value));
}
void CommandReply::ok_json_text(std::string text) const {
    if (channel_) channel_->send(true, std::move(text));
}
void CommandReply::ok_null() const {
    if (channel_) channel_->send(true, "null");
}
void CommandReply::ok_bytes(std::string bytes) const {
    if (channel_) channel_->send_bytes(std::move(bytes));
}
void CommandReply::fail(std::string text) const {
    if (channel_) channel_->send(false, std::move(text));
}
void CommandReply::fail_json_text(std::string json_text) const {
    if (channel_) channel_->send_failure_value(std::move(json_text));
}
void CommandReply::fail_quietly(std::string text) const noexcept {
    try {
        fail(std::move(text));
    } catch (...) {
    }
}
void CommandReply::withhold() const {
    // Also keeps the Channel's destructor from sending its ended-without-a-reply text.
    if (channel_) channel_->answered.store(true, std::memory_order_release);
}
bool CommandReply::answered() const noexcept {
    return channel_ && channel_->answered.load(std::memory_order_acquire);
}

namespace {

bool valid_command_name(std::string_view name) {
    if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> CommandTable::add(CommandRow row) {
    if (!valid_command_name(row.name)) return std::unexpected("invalid command name `" + row.name + "`");
    if (find(row.name) != nullptr) return std::unexpected("command `" + row.name + "` registered twice");
    if (!row.body) return std::unexpected("command `" + row.name + "` has no body");
    // Positions are kept in 16 bits: at most 65535 rows, the last at 65534.
    if (rows_.size() >= std::numeric_limits<std::uint16_t>::max()) return std::unexpected("command table full");
    // Taken before the row goes in, while the size is still its position: with three rows present,
    // the new one gets 3.
    by_length_[row.name.size()].push_back(static_cast<std::uint16_t>(rows_.size()));
    rows_.push_back(std::move(row));
    return {};
}

// The pointer leads into rows_, so a later add may move the rows and leave it dangling.
const CommandRow* CommandTable::find(std::string_view name) const noexcept {
    // Keeps the index below inside by_length_, whose slots run from 0 to 34. A 12-byte name is
    // then compared only with the rows in slot 12.
    if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return nullptr;
    for (std::uint16_t index : by_length_[name.size()]) {
        if (rows_[index].name == name) return &rows_[index];
    }
    return nullptr;
}

}  // namespace corv
