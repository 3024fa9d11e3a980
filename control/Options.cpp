#include "control/Options.h"

#include "platform/foundation/Text.h"

std::vector<std::string> arg(const std::vector<std::string>& args, const std::string& key) {
    size_t i = 0;
    while (i < args.size() && args[i] != key) ++i;
    if (i + 1 >= args.size()) return {};
    const std::string value = lowercased(args[i + 1]);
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
