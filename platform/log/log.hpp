#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Leveled structured events: a short fixed message plus ordered fields, one line each on
// stderr. Never put a secret (password, token, client secret, session id, URI with a
// password) in a message or a field.
//
// Text lines (the default):
//   INFO reconciling name=a namespace=b
// A value is quoted when it is empty or holds a blank, a control character, '"', '='
// or '\'; inside quotes '"' and '\' are escaped with '\', and control characters as
// \n, \r, \t or \u00XX. Control characters in the message are escaped the same way, so
// one event is always one line.
//
// JSON lines, one compact object per event, fields nested so that no field name can
// collide with the fixed keys:
//   {"level":"info","message":"reconciling","fields":{"name":"a","namespace":"b"}}
// ("fields" is left out when there are none).
//
// Neither form carries a timestamp: the process's supervisor (container runtime,
// journal) stamps each line as it arrives. Invalid UTF-8 in messages and values is
// replaced with U+FFFD, so a JSON line is always valid JSON.
namespace platform::log {

enum class Level { debug, info, warn, error };
enum class Format { text, json };

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Event {
    Level level;
    std::string message;
    Fields fields;

    bool operator==(const Event&) const = default;
};

void log(Level level, std::string_view message, Fields fields = {});
void debug(std::string_view message, Fields fields = {});
void info(std::string_view message, Fields fields = {});
void warn(std::string_view message, Fields fields = {});
void error(std::string_view message, Fields fields = {});

// Events below the level are not written (default info). Capture sees every event.
void set_level(Level level);
void set_format(Format format);

// Reads LOG_LEVEL (debug|info|warn|error, default info) and LOG_FORMAT (text|json,
// default text), case-insensitively; unset or empty means the default. On a malformed
// value nothing changes and the error is one line naming the setting, for the program
// to print before it stops.
std::expected<void, std::string> init_from_env();

std::optional<Level> parse_level(std::string_view text);
std::optional<Format> parse_format(std::string_view text);
std::string_view level_name(Level level);  // "debug", "info", "warn", "error"

// The line written for an event, without the trailing newline.
std::string text_line(const Event& event);
std::string json_line(const Event& event);

// While a Capture lives, every event logged anywhere in the process (any thread, any
// level) is recorded in it, in the order the events were logged; several Captures may
// live at once, each seeing the events from its own construction on. Output to stderr
// goes on as usual. Meant for tests that assert the exact events of an operation.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<Event> events() const;
    void clear();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::log
