/*
 * Turns leveled events into single text or JSON lines on stderr and copies them into live
 * captures. Events pass through log(), which builds an Event only if the level threshold or the
 * capture count asks for one; the threshold filters written lines, not captures. Level and format
 * are process-wide atomics, while captures share a registry guarded by a mutex.
 */
#include "platform/log/log.hpp"

#include "platform/util/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace platform::log {
namespace {

constexpr std::string_view level_env = "LOG_LEVEL";
constexpr std::string_view format_env = "LOG_FORMAT";

// Relaxed access is enough because no other data is published through these two. They are
// independent, so an event logged during a reconfiguration may see the new level with the old
// format.
std::atomic<Level> current_level{Level::info};
std::atomic<Format> current_format{Format::text};

spdlog::logger& output() {
    // Never destroyed: events logged while statics are torn down must still find it.
    static spdlog::logger* const logger = [] {
        auto* l = new spdlog::logger("platform", std::make_shared<spdlog::sinks::stderr_sink_mt>());
        // The line already carries its level, so the pattern is the bare message. Setting trace
        // here leaves all filtering to current_level, and flushing at trace pushes out each line
        // at once.
        l->set_pattern("%v");
        l->set_level(spdlog::level::trace);
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    return *logger;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
    case Level::debug:
        return spdlog::level::debug;
    case Level::info:
        return spdlog::level::info;
    case Level::warn:
        return spdlog::level::warn;
    case Level::error:
        return spdlog::level::err;
    }
    // Reached only by a value outside the enumerators, such as one made by a cast; it is treated
    // as an error.
    return spdlog::level::err;
}

std::string_view upper_name(Level level) {
    switch (level) {
    case Level::debug:
        return "DEBUG";
    case Level::info:
        return "INFO";
    case Level::warn:
        return "WARN";
    case Level::error:
        return "ERROR";
    }
    return "ERROR";
}

// Takes unsigned char on purpose: UTF-8 bytes from 0x80 up would be negative as a signed char and
// pass the c < 0x20 test.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

void append_control(std::string& out, unsigned char c) {
    switch (c) {
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
    }
    }
}

// Set escape_quotes for text placed inside quotes, where a bare '"' would end the value early.
// Messages and keys are printed unquoted and leave it off.
void append_escaped(std::string& out, std::string_view s, bool escape_quotes) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_control(c)) {
            append_control(out, c);
        } else if (escape_quotes && (ch == '"' || ch == '\\')) {
            out += '\\';
            out += ch;
        } else {
            out += ch;
        }
    }
}

// An unquoted value has to end at the next blank, so anything that would blur that boundary or
// look like another key=value pair forces quotes.
bool needs_quotes(std::string_view v) {
    if (v.empty()) return true;
    return std::any_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == ' ' || is_control(c) || ch == '"' || ch == '=' || ch == '\\';
    });
}

// Expects valid UTF-8, since bytes from 0x80 up are copied unchanged; callers run outside text
// through utf8_lossy first.
void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    // JSON has no \u escape for DEL and needs none; only C0 controls are escaped.
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
            append_control(out, c);
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else {
            out += ch;
        }
    }
    out += '"';
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The size check must come first: std::equal reads as many characters from b as a holds.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

// Captures: a registry guarded by one mutex, so the events of all live captures are
// appended in one order. The counter lets log() skip the lock when nothing captures.
struct Registry {
    std::mutex mutex;
    // Not owned. Each pointer leads to the events of a live Capture, whose destructor removes it
    // before that storage is released.
    std::vector<std::vector<Event>*> sinks;
    std::atomic<int> count{0};
};

// Left allocated for the life of the process, so logging during static teardown still finds a
// usable mutex.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

}  // namespace

// Guarded by the registry's mutex, because log() appends here from whichever thread logs.
struct Capture::State {
    std::vector<Event> events;
};

std::string_view level_name(Level level) {
    switch (level) {
    case Level::debug:
        return "debug";
    case Level::info:
        return "info";
    case Level::warn:
        return "warn";
    case Level::error:
        return "error";
    }
    return "error";
}

// Compares against level_name(), so the accepted spellings and the printed ones cannot drift
// apart; "WARN" matches "warn".
std::optional<Level> parse_level(std::string_view text) {
    for (const Level l : {Level::debug, Level::info, Level::warn, Level::error})
        if (iequals(text, level_name(l))) return l;
    return std::nullopt;
}

std::optional<Format> parse_format(std::string_view text) {
    if (iequals(text, "text")) return Format::text;
    if (iequals(text, "json")) return Format::json;
    return std::nullopt;
}

std::string text_line(const Event& event) {
    std::string out(upper_name(event.level));
    out += ' ';
    append_escaped(out, util::utf8_lossy(event.message), false);
    for (const auto& [key, value] : event.fields) {
        out += ' ';
        append_escaped(out, util::utf8_lossy(key), false);
        out += '=';
        // Converted before the quoting decision, so needs_quotes judges the text that is actually
        // printed.
        const std::string v = util::utf8_lossy(value);
        if (needs_quotes(v)) {
            out += '"';
            append_escaped(out, v, true);
            out += '"';
        } else {
            out += v;
        }
    }
    return out;
}

std::string json_line(const Event& event) {
    std::string out = "{\"level\":";
    append_json_string(out, level_name(event.level));
    out += ",\"message\":";
    append_json_string(out, util::utf8_lossy(event.message));
    if (!event.fields.empty()) {
        out += ",\"fields\":{";
        bool first = true;
        for (const auto& [key, value] : event.fields) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, util::utf8_lossy(key));
            out += ':';
            append_json_string(out, util::utf8_lossy(value));
        }
        out += '}';
    }
    out += '}';
    return out;
}

void log(Level level, std::string_view message, Fields fields) {
    // Relies on the enumerators being declared from least to most severe.
    const bool write = level >= current_level.load(std::memory_order_relaxed);
    Registry& reg = registry();
    // Only a hint for skipping the lock. The sink list is read again under the mutex, so a capture
    // that ends in between is simply not appended to.
    const bool capture = reg.count.load(std::memory_order_acquire) > 0;
    if (!write && !capture) return;

    Event event{level, std::string(message), std::move(fields)};
    // Writing happens outside the registry lock, so slow output does not block captures. With
    // several threads, the order on stderr may therefore differ from the captured order.
    if (write) {
        const std::string line =
            current_format.load(std::memory_order_relaxed) == Format::json ? json_line(event) : text_line(event);
        // Passed as a finished string view, not as a format string, so braces in a message are
        // printed as they are.
        output().log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    }
    if (capture) {
        std::lock_guard lock(reg.mutex);
        for (auto* sink : reg.sinks) sink->push_back(event);
    }
}

void debug(std::string_view message, Fields fields) { log(Level::debug, message, std::move(fields)); }
void info(std::string_view message, Fields fields) { log(Level::info, message, std::move(fields)); }
void warn(std::string_view message, Fields fields) { log(Level::warn, message, std::move(fields)); }
void error(std::string_view message, Fields fields) { log(Level::error, message, std::move(fields)); }

void set_level(Level level) { current_level.store(level, std::memory_order_relaxed); }
void set_format(Format format) { current_format.store(format, std::memory_order_relaxed); }

std::expected<void, std::string> init_from_env() {
    // A string_view does not promise a terminator, so a temporary std::string supplies one for
    // getenv.
    const char* level_text = std::getenv(std::string(level_env).c_str());
    const char* format_text = std::getenv(std::string(format_env).c_str());

    std::optional<Level> level;
    if (level_text != nullptr && *level_text != '\0') {
        level = parse_level(level_text);
        if (!level)
            return std::unexpected(std::string(level_env) + ": expected debug, info, warn or error, got \"" +
                                   level_text + "\"");
    }
    std::optional<Format> format;
    if (format_text != nullptr && *format_text != '\0') {
        format = parse_format(format_text);
        if (!format)
            return std::unexpected(std::string(format_env) + ": expected text or json, got \"" + format_text + "\"");
    }
    // Both values have been accepted by this point, so a bad format cannot leave a new level
    // behind. An unset variable also overrides an earlier set_level() or set_format() with the
    // default.
    set_level(level.value_or(Level::info));
    set_format(format.value_or(Format::text));
    return {};
}

Capture::Capture() : state_(std::make_shared<State>()) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // The address stays valid because State lives on the heap and a Capture cannot be copied.
    reg.sinks.push_back(&state_->events);
    reg.count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    // Holding the mutex means no log() call is halfway through appending. The state itself is
    // released only after this body ends.
    std::erase(reg.sinks, &state_->events);
    reg.count.fetch_sub(1, std::memory_order_release);
}

// Returns a copy taken under the lock, so the caller can inspect it while other threads go on
// logging.
std::vector<Event> Capture::events() const {
    std::lock_guard lock(registry().mutex);
    return state_->events;
}

void Capture::clear() {
    std::lock_guard lock(registry().mutex);
    state_->events.clear();
}

}  // namespace platform::log
