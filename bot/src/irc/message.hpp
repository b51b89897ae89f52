#pragma once
// One IRC line: optional IRCv3 tags, optional prefix, command and parameters.
//
// parse() and to_line() agree on one form, so that parse(to_line(m)) == m for every
// message parse() gives, and to_line() refuses what it could not write so that it
// reads back the same:
// - tags: absent, or at least one tag, each with a key of its own (no blank, ';',
//   '=' or line break); values are escaped on the way out. An empty tag section and
//   tags without a key are dropped by the parser.
// - prefix: absent, or a word (no blank, not empty).
// - command: letters, or three digits.
// - parameters: every one but the last is a middle word (not empty, no blank, not
//   starting with ':'); to_line() writes the last one in trailing form (after " :"),
//   so blanks inside it stay part of it.
// CR, LF and NUL cannot stand inside an IRC message (RFC 2812). The parser refuses a
// line holding one; to_line() refuses them in the structural parts and drops them
// from the last parameter and from tag values, so no text can ever yield a second
// line (or a second command).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bot::irc {

// The most bytes one line may hold, CR LF included, tags excluded (RFC 1459 §2.3).
inline constexpr std::size_t max_line_bytes = 512;

struct Tag {
    std::string key;
    std::string value;  // empty for a tag without a value
    bool operator==(const Tag&) const = default;
};

struct MessageError {
    std::string message;
    const std::string& text() const { return message; }
};
using ParseError = MessageError;

struct IrcMessage {
    std::optional<std::vector<Tag>> tags;
    std::optional<std::string> prefix;
    std::string command;
    std::vector<std::string> params;

    static IrcMessage privmsg(std::string_view target, std::string_view text);
    static IrcMessage join(std::string_view channel);
    static IrcMessage part(std::string_view channel);
    static IrcMessage nick(std::string_view nick);

    // The line to send, ending in CR LF; refused when it would not read back as this message.
    std::expected<std::string, MessageError> to_line() const;

    bool operator==(const IrcMessage&) const = default;
};

// Parses one line from a server (with or without its CR LF).
std::expected<IrcMessage, ParseError> parse(std::string_view line);

// The messages of the script's IRC calls, fitted to one line (max_line_bytes): the
// text of a PRIVMSG is cut to the room its line leaves (its CR, LF and NUL dropped
// first); a target, channel or nickname that cannot stand as one middle parameter,
// or leaves no room in the line, refuses the message.
std::expected<IrcMessage, MessageError> privmsg_line(std::string_view target, std::string_view text);
std::expected<IrcMessage, MessageError> join_line(std::string_view channel);
std::expected<IrcMessage, MessageError> part_line(std::string_view channel);
std::expected<IrcMessage, MessageError> nick_line(std::string_view nick);

// True when text can be written as one middle parameter: not empty, no blank, not
// starting with ':', no CR, LF or NUL.
bool is_middle_param(std::string_view text);

// The longest start of text that fits in `room` bytes, cut before a UTF-8 character
// rather than inside one.
std::string_view cut_to_fit(std::string_view text, std::size_t room);

}  // namespace bot::irc
