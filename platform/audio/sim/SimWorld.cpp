#include "platform/audio/sim/SimWorld.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

namespace {

struct OperationName {
    SimOperation operation;
    const char* name;
    bool takesSelector;
};

constexpr OperationName OPERATION_NAMES[] = {
    {SimOperation::getPropertyDataSize, "AudioObjectGetPropertyDataSize", true},
    {SimOperation::getPropertyData, "AudioObjectGetPropertyData", true},
    {SimOperation::setPropertyData, "AudioObjectSetPropertyData", true},
    {SimOperation::addPropertyListener, "AudioObjectAddPropertyListenerBlock", true},
    {SimOperation::createProcessTap, "AudioHardwareCreateProcessTap", false},
    {SimOperation::destroyProcessTap, "AudioHardwareDestroyProcessTap", false},
    {SimOperation::createAggregateDevice, "AudioHardwareCreateAggregateDevice", false},
    {SimOperation::destroyAggregateDevice, "AudioHardwareDestroyAggregateDevice", false},
    {SimOperation::createIOProcID, "AudioDeviceCreateIOProcIDWithBlock", false},
    {SimOperation::destroyIOProcID, "AudioDeviceDestroyIOProcID", false},
    {SimOperation::deviceStart, "AudioDeviceStart", false},
    {SimOperation::deviceStop, "AudioDeviceStop", false},
};

// A parse fault; carries the message without the "SOURCE:LINE: " prefix.
struct Fault {
    std::string message;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// Splits a line into tokens at white space outside quotes. A '#' that begins a token starts a
// comment; inside a token (as in prs#) it is an ordinary character, so selectors read naturally.
std::vector<std::string> tokenize(std::string_view line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        if (isSpace(line[i])) {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        std::string token;
        char quote = 0;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quote) {
                token += c;
                if (c == '\\' && quote == '"' && i + 1 < line.size()) {
                    token += line[++i];
                } else if (c == quote) {
                    quote = 0;
                }
            } else if (isSpace(c)) {
                break;
            } else {
                token += c;
                if (c == '"' || c == '\'') quote = c;
            }
        }
        if (quote) throw Fault{"unterminated quote"};
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The text between double quotes. Backslash escapes let a world give a name any byte, as names
// from a real system can hold: \n \r \t, \xHH, and any other character taken as it stands (\" \\).
std::string quotedName(const std::string& token, const char* what) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"')
        throw Fault{std::string(what) + " must be in double quotes, got " + token};
    std::string text;
    const size_t end = token.size() - 1;
    for (size_t i = 1; i < end; ++i) {
        if (token[i] == '"') throw Fault{std::string("stray quote in ") + what};
        if (token[i] != '\\' || i + 1 >= end) {
            text += token[i];
            continue;
        }
        const char c = token[++i];
        if (c == 'n') {
            text += '\n';
        } else if (c == 'r') {
            text += '\r';
        } else if (c == 't') {
            text += '\t';
        } else if (c == 'x' && i + 2 < end &&
                   std::isxdigit(static_cast<unsigned char>(token[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(token[i + 2]))) {
            text += char(std::stoi(token.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += c;
        }
    }
    return text;
}

double number(const std::string& text, const char* what) {
    if (text.empty()) throw Fault{std::string("missing value for ") + what};
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != 0 || end == text.c_str())
        throw Fault{std::string("bad ") + what + " '" + text + "'"};
    return value;
}

int64_t integer(const std::string& text, const char* what, int64_t low, int64_t high) {
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno == ERANGE || value < low || value > high)
        throw Fault{std::string("bad ") + what + " '" + text + "'"};
    return value;
}

// 'abcd' (any four bytes) in single quotes.
bool quotedCode(const std::string& text, uint32_t& code) {
    if (text.size() != 6 || text.front() != '\'' || text.back() != '\'') return false;
    code = 0;
    for (size_t i = 1; i < 5; ++i) code = (code << 8) | uint8_t(text[i]);
    return true;
}

AudioObjectPropertySelector selectorOf(const std::string& text) {
    uint32_t code = 0;
    if (quotedCode(text, code)) return code;
    if (text.size() == 4 && text.find('\'') == std::string::npos) {
        for (char c : text) code = (code << 8) | uint8_t(c);
        return code;
    }
    throw Fault{"bad selector '" + text + "' (four characters, quoted if they hold a space)"};
}

OSStatus statusOf(const std::string& text) {
    uint32_t code = 0;
    if (quotedCode(text, code)) return OSStatus(code);
    return OSStatus(integer(text, "status", INT32_MIN, INT32_MAX));
}

// Splits "key=value"; a bare word has an empty value and hasValue false.
struct Option {
    std::string key;
    std::string value;
    bool hasValue = false;
};

Option option(const std::string& token) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos) return {token, {}, false};
    return {token.substr(0, eq), token.substr(eq + 1), true};
}

void expectCount(const std::vector<std::string>& t, size_t least, const char* usage) {
    if (t.size() < least) throw Fault{std::string("too few words; usage: ") + usage};
}

void parseDevice(const std::vector<std::string>& t, SimStatement& s) {
    expectCount(t, 3, "device UID \"Name\" [rate=HZ] [channels=N] [noninterleaved] [default]");
    s.kind = SimStatement::Kind::device;
    s.uid = t[1];
    if (s.uid.find_first_of("\"'") != std::string::npos)
        throw Fault{"device UID is a bare word, got " + s.uid};
    s.name = quotedName(t[2], "device name");
    for (size_t i = 3; i < t.size(); ++i) {
        const Option o = option(t[i]);
        if (o.key == "rate" && o.hasValue)
            s.rate = number(o.value, "rate");
        else if (o.key == "channels" && o.hasValue)
            s.channels = uint32_t(integer(o.value, "channels", 1, 64));
        else if (o.key == "noninterleaved" && !o.hasValue)
            s.interleaved = false;
        else if (o.key == "default" && !o.hasValue)
            s.isDefault = true;
        else
            throw Fault{"unknown device option '" + t[i] + "'"};
    }
}

int32_t pidOf(const std::string& text) {
    if (text == "self") return int32_t(getpid());
    return int32_t(integer(text, "PID (a positive number or self)", 1, INT32_MAX));
}

void parseProcess(const std::vector<std::string>& t, SimStatement& s) {
    expectCount(t, 4, "process PID BUNDLE \"Name\" [tone=HZ] [level=PEAK]");
    s.kind = SimStatement::Kind::process;
    s.pid = pidOf(t[1]);
    s.hasBundle = t[2] != "-";
    if (s.hasBundle) s.bundle = t[2];
    s.name = quotedName(t[3], "process name");
    for (size_t i = 4; i < t.size(); ++i) {
        const Option o = option(t[i]);
        if (o.key == "tone" && o.hasValue) {
            s.tone = number(o.value, "tone");
            if (!std::isfinite(s.tone) || s.tone < 0) throw Fault{"bad tone '" + o.value + "'"};
        } else if (o.key == "level" && o.hasValue) {
            s.level = number(o.value, "level");
            if (!std::isfinite(s.level) || s.level < 0) throw Fault{"bad level '" + o.value + "'"};
        } else {
            throw Fault{"unknown process option '" + t[i] + "'"};
        }
    }
}

void parseTapFormat(const std::vector<std::string>& t, SimStatement& s) {
    expectCount(t, 2, "tap-format float|int16 [noninterleaved] [channels=N]");
    s.kind = SimStatement::Kind::tapFormat;
    if (t[1] == "float")
        s.tapFormat.isFloat = true;
    else if (t[1] == "int16")
        s.tapFormat.isFloat = false;
    else
        throw Fault{"tap sample type is float or int16, got '" + t[1] + "'"};
    for (size_t i = 2; i < t.size(); ++i) {
        const Option o = option(t[i]);
        if (o.key == "noninterleaved" && !o.hasValue)
            s.tapFormat.interleaved = false;
        else if (o.key == "channels" && o.hasValue)
            s.tapFormat.channels = uint32_t(integer(o.value, "channels", 0, 64));
        else
            throw Fault{"unknown tap-format option '" + t[i] + "'"};
    }
}

void parseFail(const std::vector<std::string>& t, SimStatement& s) {
    expectCount(t, 3, "fail OPERATION[:SELECTOR] STATUS [times=N]");
    s.kind = SimStatement::Kind::fail;
    const size_t colon = t[1].find(':');
    const std::string name = t[1].substr(0, colon);
    const auto known = std::find_if(std::begin(OPERATION_NAMES), std::end(OPERATION_NAMES),
                                    [&](const OperationName& o) { return name == o.name; });
    if (known == std::end(OPERATION_NAMES)) throw Fault{"unknown operation '" + name + "'"};
    s.fail.operation = known->operation;
    if (colon != std::string::npos) {
        if (!known->takesSelector)
            throw Fault{"only property operations take a selector, not " + name};
        s.fail.hasSelector = true;
        s.fail.selector = selectorOf(t[1].substr(colon + 1));
    }
    s.fail.status = statusOf(t[2]);
    for (size_t i = 3; i < t.size(); ++i) {
        const Option o = option(t[i]);
        if (o.key == "times" && o.hasValue)
            s.fail.times = integer(o.value, "times", 1, INT32_MAX);
        else
            throw Fault{"unknown fail option '" + t[i] + "'"};
    }
}

void expectAlone(const std::vector<std::string>& t) {
    if (t.size() != 1) throw Fault{t[0] + " takes no arguments"};
}

void expectOne(const std::vector<std::string>& t, const char* usage) {
    if (t.size() != 2) throw Fault{std::string("usage: ") + usage};
}

// One statement; `timed` allows the statements that only make sense as later changes.
SimStatement parseStatement(const std::vector<std::string>& t, bool timed) {
    SimStatement s;
    const std::string& word = t[0];
    if (word == "device")
        parseDevice(t, s);
    else if (word == "process")
        parseProcess(t, s);
    else if (word == "tap-format")
        parseTapFormat(t, s);
    else if (word == "fail")
        parseFail(t, s);
    else if (word == "null-ioproc")
        expectAlone(t), s.kind = SimStatement::Kind::nullIOProc;
    else if (word == "never-alive")
        expectAlone(t), s.kind = SimStatement::Kind::neverAlive;
    else if (word == "deny-capture")
        expectAlone(t), s.kind = SimStatement::Kind::denyCapture;
    else if (word == "allow-capture")
        expectAlone(t), s.kind = SimStatement::Kind::allowCapture;
    else if (word == "at")
        throw Fault{timed ? "at cannot hold another at" : "at needs SECONDS and a statement"};
    else if (word == "exit" || word == "default" || word == "unplug") {
        if (!timed) throw Fault{word + " only goes after at SECONDS"};
        if (word == "exit") {
            expectOne(t, "exit PID");
            s.kind = SimStatement::Kind::exit;
            s.pid = pidOf(t[1]);
        } else {
            expectOne(t, word == "default" ? "default UID" : "unplug UID");
            s.kind =
                word == "default" ? SimStatement::Kind::setDefault : SimStatement::Kind::unplug;
            s.uid = t[1];
        }
    } else {
        throw Fault{"unknown statement '" + word + "'"};
    }
    return s;
}

std::string joined(const std::vector<std::string>& t, size_t from) {
    std::string text;
    for (size_t i = from; i < t.size(); ++i) text += (i > from ? " " : "") + t[i];
    return text;
}

}  // namespace

const char* simOperationName(SimOperation operation) {
    for (const auto& o : OPERATION_NAMES)
        if (o.operation == operation) return o.name;
    return "?";
}

bool simOperationTakesSelector(SimOperation operation) {
    for (const auto& o : OPERATION_NAMES)
        if (o.operation == operation) return o.takesSelector;
    return false;
}

bool parseSimWorld(std::string_view text, const std::string& source, SimWorld& world,
                   std::string& error) {
    world = SimWorld{};
    std::set<std::string> uids;
    std::set<int32_t> pids;
    bool sawDefault = false;
    int line = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++line;
        try {
            const std::vector<std::string> t = tokenize(text.substr(start, end - start));
            if (!t.empty()) {
                if (t[0] == "at") {
                    if (t.size() < 3) throw Fault{"usage: at SECONDS STATEMENT"};
                    const double seconds = number(t[1], "time");
                    if (!std::isfinite(seconds) || seconds < 0)
                        throw Fault{"bad time '" + t[1] + "'"};
                    const std::vector<std::string> rest(t.begin() + 2, t.end());
                    SimTimedStatement timed{seconds, parseStatement(rest, true)};
                    timed.statement.line = line;
                    timed.statement.text = joined(rest, 0);
                    world.timed.push_back(std::move(timed));
                } else {
                    SimStatement s = parseStatement(t, false);
                    s.line = line;
                    s.text = joined(t, 0);
                    if (s.kind == SimStatement::Kind::device) {
                        if (!uids.insert(s.uid).second)
                            throw Fault{"a second device with UID " + s.uid};
                        if (s.isDefault && sawDefault) throw Fault{"a second default device"};
                        sawDefault = sawDefault || s.isDefault;
                    }
                    if (s.kind == SimStatement::Kind::process && !pids.insert(s.pid).second)
                        throw Fault{"a second process with PID " + std::to_string(s.pid)};
                    world.initial.push_back(std::move(s));
                }
            }
        } catch (const Fault& fault) {
            error = source + ":" + std::to_string(line) + ": " + fault.message;
            return false;
        }
        start = end + 1;
    }
    std::stable_sort(world.timed.begin(), world.timed.end(),
                     [](const SimTimedStatement& a, const SimTimedStatement& b) {
                         return a.seconds < b.seconds;
                     });
    return true;
}

const char* simDemoWorld() {
    return R"(# The built-in world: speakers and headphones, two meeting programs and a music player.
device sim-speakers "Speakers" rate=48000 channels=2 default
device sim-headphones "Headphones" rate=48000 channels=2
process 4101 us.zoom.xos "zoom.us" tone=440 level=0.5
process 4102 com.google.Chrome "Google Chrome" tone=660 level=0.5
process 4103 com.apple.Music "Music" tone=330 level=0.5
)";
}
