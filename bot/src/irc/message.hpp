#pragma once
// One IRC line: optional IRCv3 tags, optional prefix, command and parameters.
//
// to_line() writes the command, then the parameters in order with the last one in
// trailing form (after " :"), so blanks inside it stay part of it. CR, LF and NUL
// cannot stand inside an IRC message (RFC 2812): to_line() drops every one of them
// from every part, so no text can ever yield a second line (or a second command).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bot::irc {

struct Tag {
    std::string key;
    std::string value;  // empty for a tag without a value
    bool operator==(const Tag&) const = default;
};

struct IrcMessage {
    std::optional<std::vector<Tag>> tags;
    std::optional<std::string> prefix;
    std::string command;
    std::vector<std::string> params;

    static IrcMessage privmsg(std::string_view target, std::string_view text);
    static IrcMessage join(std::string_view channel);
    static IrcMessage part(std::string_view channel);
    static IrcMessage nick(std::string_view nick);

    // The line to send, ending in CR LF.
    std::string to_line() const;

    bool operator==(const IrcMessage&) const = default;
};

struct ParseError {
    std::string message;
    const std::string& text() const { return message; }
};

// Parses one line from a server (with or without its CR LF).
std::expected<IrcMessage, ParseError> parse(std::string_view line);

}  // namespace bot::irc
