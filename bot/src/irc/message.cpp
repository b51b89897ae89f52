#include "bot/src/irc/message.hpp"

namespace bot::irc {

namespace {

constexpr std::string_view cmd_privmsg = "PRIVMSG";
constexpr std::string_view cmd_join = "JOIN";
constexpr std::string_view cmd_part = "PART";
constexpr std::string_view cmd_nick = "NICK";

bool breaks_line(char c) { return c == '\r' || c == '\n' || c == '\0'; }

void append_clean(std::string& out, std::string_view text) {
    for (char c : text)
        if (!breaks_line(c)) out += c;
}

void append_tag_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case ';': out += "\\:"; break;
        case ' ': out += "\\s"; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': break;
        default: out += c;
        }
    }
}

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
        case ':': out += ';'; break;
        case 's': out += ' '; break;
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        default: out += value[i];  // "\\" and unknown escapes stand for the character itself
        }
    }
    return out;
}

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

}  // namespace

IrcMessage IrcMessage::privmsg(std::string_view target, std::string_view text) {
    return make(cmd_privmsg, {target, text});
}
IrcMessage IrcMessage::join(std::string_view channel) { return make(cmd_join, {channel}); }
IrcMessage IrcMessage::part(std::string_view channel) { return make(cmd_part, {channel}); }
IrcMessage IrcMessage::nick(std::string_view nick) { return make(cmd_nick, {nick}); }

std::string IrcMessage::to_line() const {
    std::string line;
    std::size_t size = command.size() + 4;
    for (const auto& p : params) size += p.size() + 2;
    line.reserve(size);
    if (tags && !tags->empty()) {
        line += '@';
        bool first = true;
        for (const auto& tag : *tags) {
            if (!first) line += ';';
            first = false;
            for (char c : tag.key)
                if (!breaks_line(c) && c != ' ' && c != ';' && c != '=') line += c;
            if (!tag.value.empty()) {
                line += '=';
                append_tag_value(line, tag.value);
            }
        }
        line += ' ';
    }
    if (prefix) {
        line += ':';
        append_clean(line, *prefix);
        line += ' ';
    }
    append_clean(line, command);
    for (std::size_t i = 0; i < params.size(); ++i) {
        line += i + 1 == params.size() ? " :" : " ";
        append_clean(line, params[i]);
    }
    line += "\r\n";
    return line;
}

std::expected<IrcMessage, ParseError> parse(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    IrcMessage message;
    std::string_view rest = line;
    skip_blanks(rest);
    if (!rest.empty() && rest.front() == '@') {
        rest.remove_prefix(1);
        std::string_view tags = next_token(rest);
        message.tags.emplace();
        while (!tags.empty()) {
            const auto end = tags.find(';');
            std::string_view tag = tags.substr(0, end);
            tags = end == std::string_view::npos ? std::string_view{} : tags.substr(end + 1);
            if (tag.empty()) continue;
            const auto eq = tag.find('=');
            Tag parsed{std::string(tag.substr(0, eq)), {}};
            if (eq != std::string_view::npos) parsed.value = unescape_tag_value(tag.substr(eq + 1));
            message.tags->push_back(std::move(parsed));
        }
        skip_blanks(rest);
    }
    if (!rest.empty() && rest.front() == ':') {
        rest.remove_prefix(1);
        message.prefix = std::string(next_token(rest));
        skip_blanks(rest);
    }
    message.command = std::string(next_token(rest));
    if (message.command.empty()) return std::unexpected(ParseError{"irc line has no command"});
    for (;;) {
        skip_blanks(rest);
        if (rest.empty()) break;
        if (rest.front() == ':') {
            message.params.emplace_back(rest.substr(1));
            break;
        }
        message.params.emplace_back(next_token(rest));
    }
    return message;
}

}  // namespace bot::irc
