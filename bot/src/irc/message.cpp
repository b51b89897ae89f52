/*
 * Turns IrcMessage values into IRC lines and back. privmsg_line, join_line, part_line and
 * nick_line check their input and return an error for what a line cannot carry, while the static
 * IrcMessage builders take anything and leave the checks to to_line. to_line does not measure the
 * line, so the length limit is kept only by the checked builders. parse reads tags, prefix,
 * command and parameters in that order, each step cutting its piece off the front of one shared
 * view.
 */
#include "bot/src/irc/message.hpp"

#include <algorithm>

namespace bot::irc {

namespace {

constexpr std::string_view cmd_privmsg = "PRIVMSG";
constexpr std::string_view cmd_join = "JOIN";
constexpr std::string_view cmd_part = "PART";
constexpr std::string_view cmd_nick = "NICK";

bool breaks_line(char c) { return c == '\r' || c == '\n' || c == '\0'; }
bool has_line_break(std::string_view text) { return std::ranges::any_of(text, breaks_line); }

// Only a blank separates words on a line, so other characters such as tabs are allowed; line
// breaks and NUL are not.
bool is_word(std::string_view text) {
    return !text.empty() && text.find(' ') == std::string_view::npos && !has_line_break(text);
}

bool is_tag_key(std::string_view key) {
    return !key.empty() &&
           std::ranges::none_of(key, [](char c) { return c == ' ' || c == ';' || c == '=' || breaks_line(c); });
}

// Letters only, or exactly three digits: "PING" and "001" pass, "01" and "PING2" do not.
bool is_command(std::string_view command) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (command.empty()) return false;
    if (std::ranges::all_of(command, letter)) return true;
    return command.size() == 3 && std::ranges::all_of(command, digit);
}

// Drops CR, LF and NUL, so "a\r\nb" becomes "ab" and text cannot start a second line.
void append_clean(std::string& out, std::string_view text) {
    for (char c : text)
        if (!breaks_line(c)) out += c;
}

// Escapes the characters that would end the value or the tag section: "a;b c" becomes "a\:b\sc".
// NUL has no escape and is left out.
void append_tag_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case ';':
            out += "\\:";
            break;
        case ' ':
            out += "\\s";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            break;
        default:
            out += c;
        }
    }
}

// Undoes append_tag_value in one pass from left to right, so an escaped backslash is used up
// before the next character is looked at: "\\s" gives a backslash and an s, not a blank.
std::string unescape_tag_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == value.size()) break;  // a lone trailing backslash is dropped
        switch (value[i]) {
        case ':':
            out += ';';
            break;
        case 's':
            out += ' ';
            break;
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        default:
            out += value[i];  // "\\" and unknown escapes stand for the character itself
        }
    }
    return out;
}

// Cuts the text up to the next blank off rest, along with that one blank. Without a blank the
// token is all of rest, and rest becomes empty. If rest starts with a blank the token is empty, so
// callers skip blanks first where several may follow.
std::string_view next_token(std::string_view& rest) {
    const auto end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return token;
}

void skip_blanks(std::string_view& rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
}

IrcMessage make(std::string_view command, std::initializer_list<std::string_view> params) {
    IrcMessage message;
    message.command = command;
    for (auto p : params) message.params.emplace_back(p);
    return message;
}

std::unexpected<MessageError> refuse(std::string text) { return std::unexpected(MessageError{std::move(text)}); }

}  // namespace

// A leading ':' would make the server read the rest of the line as one last parameter. is_word has
// already refused empty text, so front() has a character to read.
bool is_middle_param(std::string_view text) { return is_word(text) && text.front() != ':'; }

// Shortens text to at most room bytes without splitting a UTF-8 character. For "aé", bytes 61 C3
// A9, and room 2, text[2] is a continuation byte, so end steps back to 1 and "a" is left.
std::string_view cut_to_fit(std::string_view text, std::size_t room) {
    if (text.size() <= room) return text;
    std::size_t end = room;
    // Step back over continuation bytes (10xxxxxx) to the start of the character that
    // does not fit; at most three, so invalid text is still cut near the limit.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
    // Still on a continuation byte, so this is not valid UTF-8 and the cut goes back to the plain
    // limit.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = room;
    return text.substr(0, end);
}

namespace {

// "COMMAND " + name + " :" + CR LF, or with text: the bytes a line spends around it.
std::expected<IrcMessage, MessageError> single_param_line(std::string_view command, std::string_view what,
                                                          std::string_view name) {
    // to_line would write the name as the last parameter and accept blanks in it, so it is checked
    // here as a middle one.
    if (!is_middle_param(name)) return refuse(std::string(what) + " is empty, holds a blank or starts with ':'");
    if (command.size() + 2 + name.size() + 2 > max_line_bytes)
        return refuse(std::string(what) + " is longer than one IRC line can carry");
    return make(command, {name});
}

}  // namespace

std::expected<IrcMessage, MessageError> privmsg_line(std::string_view target, std::string_view text) {
    if (!is_middle_param(target)) return refuse("target is empty, holds a blank or starts with ':'");
    // PRIVMSG <target> :<text> CR LF
    const std::size_t spent = cmd_privmsg.size() + 1 + target.size() + 2 + 2;
    // Leaves room for at least one byte of text. With a limit of 512 and target "#c", spent is 7 +
    // 1 + 2 + 2 + 2 = 14, and 498 bytes remain.
    if (spent >= max_line_bytes) return refuse("target is longer than one IRC line can carry");
    std::string clean;
    clean.reserve(std::min(text.size(), max_line_bytes));
    for (char c : text) {
        if (breaks_line(c)) continue;
        clean += c;
        // Line breaks are removed before the text is measured, so they use up no room. One byte
        // over the limit is enough, because cut_to_fit looks no further than the first byte that
        // does not fit.
        if (clean.size() > max_line_bytes) break;  // enough to cut from
    }
    clean.resize(cut_to_fit(clean, max_line_bytes - spent).size());
    return make(cmd_privmsg, {target, clean});
}

std::expected<IrcMessage, MessageError> join_line(std::string_view channel) {
    return single_param_line(cmd_join, "channel", channel);
}
std::expected<IrcMessage, MessageError> part_line(std::string_view channel) {
    return single_param_line(cmd_part, "channel", channel);
}
std::expected<IrcMessage, MessageError> nick_line(std::string_view nick) {
    return single_param_line(cmd_nick, "nickname", nick);
}

IrcMessage IrcMessage::privmsg(std::string_view target, std::string_view text) {
    return make(cmd_privmsg, {target, text});
}
IrcMessage IrcMessage::join(std::string_view channel) { return make(cmd_join, {channel}); }
IrcMessage IrcMessage::part(std::string_view channel) { return make(cmd_part, {channel}); }
IrcMessage IrcMessage::nick(std::string_view nick) { return make(cmd_nick, {nick}); }

std::expected<std::string, MessageError> IrcMessage::to_line() const {
    // An empty list would be written as a bare '@' with no tag after it.
    if (tags && tags->empty()) return refuse("irc tags present but empty");
    if (tags)
        for (const auto& tag : *tags)
            if (!is_tag_key(tag.key)) return refuse("irc tag key cannot be written");
    if (prefix && !is_word(*prefix)) return refuse("irc prefix cannot be written");
    if (!is_command(command)) return refuse("irc command cannot be written");
    // The last parameter is exempt because it is written after a ':' and may hold blanks.
    // Comparing i + 1 avoids size() - 1, which would wrap round when there are no parameters.
    for (std::size_t i = 0; i + 1 < params.size(); ++i)
        if (!is_middle_param(params[i])) return refuse("irc parameter " + std::to_string(i + 1) + " cannot be written");

    std::string line;
    std::size_t size = command.size() + 4;
    for (const auto& p : params) size += p.size() + 2;
    line.reserve(size);
    if (tags) {
        line += '@';
        bool first = true;
        for (const auto& tag : *tags) {
            if (!first) line += ';';
            first = false;
            line += tag.key;
            // An empty value is written as the key alone; parse reads "k" and "k=" the same way.
            if (!tag.value.empty()) {
                line += '=';
                append_tag_value(line, tag.value);
            }
        }
        line += ' ';
    }
    if (prefix) {
        line += ':';
        line += *prefix;
        line += ' ';
    }
    line += command;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // The last parameter gets its ':' even when it is a single word, so an empty one still
        // shows up on the line.
        if (i + 1 == params.size()) {
            line += " :";
            append_clean(line, params[i]);
        } else {
            line += ' ';
            line += params[i];
        }
    }
    line += "\r\n";
    return line;
}

std::expected<IrcMessage, ParseError> parse(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (has_line_break(line)) return refuse("irc line holds a line break or NUL");
    IrcMessage message;
    std::string_view rest = line;
    skip_blanks(rest);
    if (!rest.empty() && rest.front() == '@') {
        rest.remove_prefix(1);
        std::string_view tags = next_token(rest);
        std::vector<Tag> parsed_tags;
        while (!tags.empty()) {
            const auto end = tags.find(';');
            std::string_view tag = tags.substr(0, end);
            tags = end == std::string_view::npos ? std::string_view{} : tags.substr(end + 1);
            const auto eq = tag.find('=');
            std::string_view key = tag.substr(0, eq);
            if (key.empty()) continue;  // nothing to name it by
            Tag parsed{std::string(key), {}};
            if (eq != std::string_view::npos) parsed.value = unescape_tag_value(tag.substr(eq + 1));
            parsed_tags.push_back(std::move(parsed));
        }
        // If no tag had a key, tags stays unset, as to_line refuses a list that is present but
        // empty.
        if (!parsed_tags.empty()) message.tags = std::move(parsed_tags);
        skip_blanks(rest);
    }
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        std::string_view prefix = next_token(rest);
        // A blank right after the ':' gives an empty token, as in ": PING".
        if (prefix.empty()) return refuse("irc line has an empty prefix");
        message.prefix = std::string(prefix);
        skip_blanks(rest);
    }
    message.command = std::string(next_token(rest));
    if (message.command.empty()) return refuse("irc line has no command");
    if (!is_command(message.command)) return refuse("irc line has a malformed command");
    for (;;) {
        skip_blanks(rest);
        if (rest.empty()) break;
        // The rest of the line is one parameter, blanks and further colons included, and it may be
        // empty. ":srv 001 bot :Hello there" gives prefix "srv", command "001" and the parameters
        // "bot" and "Hello there".
        if (rest.front() == ':') {
            message.params.emplace_back(rest.substr(1));
            break;
        }
        message.params.emplace_back(next_token(rest));
    }
    return message;
}

}  // namespace bot::irc
