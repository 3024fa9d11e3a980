#include "platform/audio/pipewire/PortLayout.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/param.h>

#include <algorithm>

namespace {

bool has(const std::vector<std::string>& channels, const char* name) {
    return std::find(channels.begin(), channels.end(), name) != channels.end();
}

// The position of a channel name as PipeWire prints it ("FL", "MONO", "AUX3"), or UNKNOWN.
uint32_t positionNamed(const std::string& name) {
    for (const spa_type_info* info = spa_type_audio_channel; info->name; ++info)
        if (name == spa_debug_type_short_name(info->name)) return info->type;
    return SPA_AUDIO_CHANNEL_UNKNOWN;
}

}  // namespace

const std::vector<std::string>& stereoLayout() {
    static const std::vector<std::string> layout{"FL", "FR"};
    return layout;
}

std::vector<std::string> playbackLayout(const std::vector<std::string>& capture,
                                        const std::vector<std::string>& sink) {
    // A stereo sink takes ours by position. One with only one of the front pair is mostly a
    // stereo sink whose ports are still being announced, one at a time: taking that for its
    // layout would make our ports anew twice as it arrives. Any other sink (a surround one too)
    // gets its own layout, so that our converter mixes our two channels into it as the server
    // mixes a program played there directly, the centre included.
    const bool left = has(sink, "FL"), right = has(sink, "FR");
    if (sink.empty() || left != right || (left && sink.size() == 2)) return stereoLayout();
    if (sink.size() == 1 && capture.size() == 1) return stereoLayout();
    return sink;
}

const spa_pod* outputPortConfig(spa_pod_builder* builder, const std::vector<std::string>& channels,
                                uint32_t rate) {
    if (channels.empty() || channels.size() > SPA_AUDIO_MAX_CHANNELS) return nullptr;
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32P;
    info.rate = rate;
    info.channels = uint32_t(channels.size());
    for (size_t c = 0; c < channels.size(); ++c) {
        info.position[c] = positionNamed(channels[c]);
        if (info.position[c] == SPA_AUDIO_CHANNEL_UNKNOWN) return nullptr;
    }
    spa_pod_frame frame;
    spa_pod_builder_push_object(builder, &frame, SPA_TYPE_OBJECT_ParamPortConfig,
                                SPA_PARAM_PortConfig);
    spa_pod_builder_add(builder, SPA_PARAM_PORT_CONFIG_direction, SPA_POD_Id(SPA_DIRECTION_OUTPUT),
                        SPA_PARAM_PORT_CONFIG_mode, SPA_POD_Id(SPA_PARAM_PORT_CONFIG_MODE_dsp), 0);
    spa_pod_builder_prop(builder, SPA_PARAM_PORT_CONFIG_format, 0);
    if (!spa_format_audio_raw_build(builder, SPA_PARAM_Format, &info)) return nullptr;
    return static_cast<const spa_pod*>(spa_pod_builder_pop(builder, &frame));
}
