#include "Sinks.h"

#include <cctype>

#include "Graph.h"
#include "Processes.h"
#include "harness/Mullwick.h"

NullSink::NullSink(const std::string& kind, int rate, const std::string& channelMap,
                   unsigned channels)
    : name_("mullwick-sink-" + kind) {
    module_ = capture("pactl load-module module-null-sink sink_name=" + name_ +
                      " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                      " channel_map=" + channelMap + " 2>/dev/null");
    while (!module_.empty() && std::isspace(static_cast<unsigned char>(module_.back())))
        module_.pop_back();
}

bool NullSink::made() const {
    return !module_.empty() && eventually([this] { return nodeId(name_) != 0; }, EVENT_SECONDS);
}

void NullSink::unload() {
    if (module_.empty()) return;
    capture("pactl unload-module " + module_ + " >/dev/null 2>&1");
    module_.clear();
}

bool setDefaultSink(const std::string& name) {
    const std::string value = "{ \"name\": \"" + name + "\" }";
    capture("pw-metadata -n default 0 default.configured.audio.sink '" + value +
            "' Spa:String:JSON >/dev/null 2>&1");
    // The new default is read from pipewire-pulse, not with pw-metadata: while a client binds the
    // default metadata, the server (0.3.65) sends the entries that change meanwhile to that
    // client alone, so a poll that binds it could hide the change from mullwick.
    return eventually([&] { return capture("pactl get-default-sink 2>/dev/null") == name + "\n"; },
                      EVENT_SECONDS);
}
