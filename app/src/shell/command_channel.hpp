#pragma once
// The seam between the page bridge (desktop web view or the browser test host) and the command
// dispatcher. The bridge turns one POST /ipc/<name> into a CommandCall and hands it over; the
// dispatcher answers exactly once, possibly later and from another thread.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corv {

struct CommandCall {
    std::string name;
    // false: `body` is the JSON text of the argument object; true: `body` is the raw bytes of a
    // raw-body command, whose parameters come in `headers`.
    bool raw_body = false;
    std::string body;
    // Header names in lower case, values as received.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct CommandAnswer {
    bool ok = false;
    // ok: the JSON text of the reply value, or the raw bytes when `binary`. Otherwise: the failure
    // text for the page.
    std::string text;
    // A successful reply of raw bytes (a file's content), sent as application/octet-stream.
    bool binary = false;
    // A failure whose `text` is the JSON text of a failure value (an object) rather than a sentence.
    bool failure_value = false;
};

using CommandAnswerFn = std::function<void(CommandAnswer)>;

class CommandChannel {
public:
    virtual ~CommandChannel() = default;
    // Never blocks on command work; `answer` is called exactly once, on any thread.
    virtual void call(CommandCall call, CommandAnswerFn answer) = 0;
};

}  // namespace corv
