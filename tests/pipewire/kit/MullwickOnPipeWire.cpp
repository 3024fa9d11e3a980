#include "MullwickOnPipeWire.h"

#include <optional>
#include <utility>

#include "Graph.h"
#include "Levels.h"

std::unique_ptr<Mullwick> startMullwick(std::vector<std::string> arguments) {
    Mullwick::Options options;
    options.env["MULLWICK_AUDIO"] = "pipewire";
    options.arguments = std::move(arguments);
    auto mullwick = std::make_unique<Mullwick>(options);
    mullwick->waitFor("ready");
    return mullwick;
}

::testing::AssertionResult holds(Mullwick& mullwick, const std::string& names,
                                 const std::string& program) {
    mullwick.send("hold");
    mullwick.waitFor("holding " + names);
    const std::string tappedOne = program.empty() ? names.substr(0, names.find(',')) : program;
    if (eventually([&] { return tapped(tappedOne); }, EVENT_SECONDS))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << tappedOne << " is not linked into mullwick's capture alone; it is linked to "
           << ::testing::PrintToString(linkedTo(tappedOne));
}

double duckAndSettle(Mullwick& mullwick, double full, const char* sink) {
    mullwick.send("duck 0.25");
    pause(1.0);
    return settledLevel(sink, 0.25 * full, 0.05 * full);
}

std::string statusOf(Mullwick& mullwick) {
    mullwick.send("status");
    while (const std::optional<std::string> line = mullwick.line())
        if (line->rfind("status ", 0) == 0) return *line;
    return {};
}
