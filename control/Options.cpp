#include "control/Options.h"

#include <getopt.h>

#include "platform/foundation/Text.h"

std::vector<std::string> listWords(std::string_view text) {
    const std::string value = lowercased(std::string(text));
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin <= value.size()) {
        size_t end = value.find(',', begin);
        if (end == std::string::npos) end = value.size();
        const std::string piece = trimmed(std::string_view(value).substr(begin, end - begin));
        if (!piece.empty()) pieces.push_back(piece);
        begin = end + 1;
    }
    return pieces;
}

namespace {

enum Code { ONLY = 1000, EXCLUDE, HELP, VERSION, LIST };

const option OPTIONS[] = {
    {"only", required_argument, nullptr, ONLY}, {"exclude", required_argument, nullptr, EXCLUDE},
    {"help", no_argument, nullptr, HELP},       {"version", no_argument, nullptr, VERSION},
    {"list", no_argument, nullptr, LIST},       {nullptr, 0, nullptr, 0},
};

// What the lists read so far leave for the words after them.
struct ListState {
    bool sawOnly = false;
    // An --only that took "--exclude" for its list: the word after it is the list to exclude, as
    // "--only --exclude LIST" has always been read.
    bool onlyTookExclude = false;
};

// One --only or --exclude (code) with its value; `alone`: the value came as a word of its own.
void takeList(CommandLine& line, int code, const char* value, bool alone, ListState& state) {
    if (code == ONLY && state.sawOnly) {
        // The first list stands, as it always has; the second is named on stderr.
        line.ignored.push_back(std::string("--only ") + value);
        return;
    }
    std::vector<std::string> words = listWords(value);
    const char* name = code == ONLY ? "--only" : "--exclude";
    if (code == ONLY) {
        state.sawOnly = true;
        // Given as a word of its own, not as "--only=--exclude".
        state.onlyTookExclude = std::string_view(value) == "--exclude" && alone;
    }
    if (words.empty() && line.error.empty())
        line.error = std::string(name) + " needs a comma-separated list of words";
    auto& into = code == ONLY ? line.only : line.exclude;
    into.insert(into.end(), words.begin(), words.end());
}

}  // namespace

// Long, and one loop: getopt_long's, with each option's case beside the others in the order the
// table lists them.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    // getopt_long may reorder the pointers, never the texts: each argument gets a copy it owns.
    std::vector<std::string> texts(args);
    if (texts.empty()) texts.emplace_back("mullwick");
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);

    optind = 0;  // a fresh start, as the first call has
    opterr = 0;  // the messages are ours
    // "-": words that are no option come back in order, as code 1; ":": a missing value is ':'.
    const char* const shortOptions = "-:h";
    ListState lists;
    for (;;) {
        const int before = optind;
        const int code =
            getopt_long(int(argv.size() - 1), argv.data(), shortOptions, OPTIONS, nullptr);
        if (code == -1) break;
        const bool afterOnlyExclude = lists.onlyTookExclude;
        lists.onlyTookExclude = false;
        switch (code) {
            case ONLY:
            case EXCLUDE:
                takeList(line, code, optarg, optarg == argv[size_t(optind - 1)], lists);
                break;
            case 'h':
            case HELP:
                line.help = true;
                break;
            case VERSION:
                line.version = true;
                break;
            case LIST:
                line.list = true;
                break;
            case ':':
                if (line.error.empty())
                    line.error =
                        (optopt == ONLY ? std::string("--only") : std::string("--exclude")) +
                        " needs a comma-separated list of words";
                break;
            case 1:
                if (afterOnlyExclude && line.exclude.empty() && !listWords(optarg).empty())
                    line.exclude = listWords(optarg);
                else
                    line.ignored.emplace_back(optarg);
                break;
            default:
                // An unknown option, or one given a value it takes none of ("--list=x"). A short
                // one may share its argument with others ("-xh"): name just the letter.
                if (optopt != 0 && optopt < 256)
                    line.ignored.push_back(std::string("-") + char(optopt));
                else
                    line.ignored.emplace_back(argv[size_t(optind > before ? optind - 1 : before)]);
                break;
        }
    }
    // After "--": words that can be no option here either.
    for (size_t i = size_t(optind); i + 1 < argv.size(); ++i) line.ignored.emplace_back(argv[i]);
    return line;
}
