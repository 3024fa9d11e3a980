// Option parsing fed arbitrary command lines (arguments separated by NUL bytes), then discovery
// with the options it gave, against a world whose programs have awkward names. Every piece an
// option yields is non-empty, trimmed and free of commas; discovery finds only processes that
// one of the terms (or, without --only, a Linux identity) matches and none that an exclusion
// covers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/Options.h"
#include "discovery/MeetingPrograms.h"
#include "platform/audio/sim/SimAudioSystem.h"
#include "platform/foundation/Text.h"

namespace {

const char* const WORLD =
    "device spk \"Speakers\" default\n"
    "process 11 us.zoom.xos \"zoom.us\"\n"
    "process 12 com.Google.Chrome.helper \"Google Chrome Helper\"\n"
    "process 13 - \"Ünïcödé Prögram\"\n"
    "process 14 org.mozilla.firefox \"Firefox, Nightly\"\n"
    "process 15 - \"\"\n"
    "process 16 ĆOM.ÉXAMPLE.Ĳ \"\\\"quoted\\\" name\"\n";

void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: [%s]\n", what, text.c_str());
    std::abort();
}

void checkPieces(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
        if (piece.empty()) fail("an empty piece", piece);
        if (piece.find(',') != std::string::npos) fail("a comma in a piece", piece);
        if (trimmed(piece) != piece) fail("an untrimmed piece", piece);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (useSimWorld(WORLD), true);
    (void)ready;

    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\0', begin);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }

    const CommandLine options = parseCommandLine(args);
    const ProgramFilter filter = programFilter(options.only, options.exclude);
    const std::vector<std::string>& only = filter.only;
    checkPieces(only);
    checkPieces(filter.excluded);

    for (const Proc& p : meetingPrograms(filter)) {
        bool matched = only.empty() && isLinuxMeetingProgram(p.bundle, lowercased(p.name));
        for (const std::string& term : filter.terms)
            matched = matched || p.bundle.find(term) != std::string::npos ||
                      (!only.empty() && lowercased(p.name).find(term) != std::string::npos);
        if (!matched) fail("found without a matching term", p.name);
        for (const std::string& prefix : filter.excluded)
            if (!p.bundle.empty() && p.bundle.rfind(prefix, 0) == 0) fail("found excluded", p.name);
    }
    return 0;
}
