// Which channels our playback stream's ports carry for a sink, and the PortConfig that asks for
// them.
#ifdef MULLWICK_HAVE_PIPEWIRE

#include <gtest/gtest.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/param.h>
#include <spa/pod/parser.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/audio/pipewire/PortLayout.h"

namespace {

using Channels = std::vector<std::string>;

struct LayoutCase {
    const char* name;
    Channels capture;
    Channels sink;
    Channels layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PortLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PortLayout, OurPortsTakeTheLayoutTheSinkNeeds) {
    const LayoutCase& c = GetParam();
    EXPECT_EQ(playbackLayout(c.capture, c.sink), c.layout);
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, PortLayout,
    ::testing::Values(
        LayoutCase{"stereo", {"FL", "FR"}, {"FL", "FR"}, {"FL", "FR"}},
        // A surround sink's own layout: our converter mixes into the centre and the rear as
        // the server does for a program played there.
        LayoutCase{"surround",
                   {"FL", "FR"},
                   {"FL", "FR", "FC", "LFE", "RL", "RR"},
                   {"FL", "FR", "FC", "LFE", "RL", "RR"}},
        LayoutCase{
            "four channels", {"FL", "FR"}, {"FL", "FR", "RL", "RR"}, {"FL", "FR", "RL", "RR"}},
        LayoutCase{"mono sink, stereo capture", {"FL", "FR"}, {"MONO"}, {"MONO"}},
        // Both of our channels carry the one the programs were given: the left alone is it.
        LayoutCase{"mono sink, mono capture", {"MONO"}, {"MONO"}, {"FL", "FR"}},
        LayoutCase{"mono sink, capture without ports", {}, {"MONO"}, {"MONO"}},
        LayoutCase{"numbered channels", {"FL", "FR"}, {"AUX0", "AUX1"}, {"AUX0", "AUX1"}},
        LayoutCase{"numbered channels, mono capture", {"MONO"}, {"AUX0", "AUX1"}, {"AUX0", "AUX1"}},
        // A new stereo sink is announced a port at a time: its left alone is no layout to take.
        LayoutCase{"left announced before right", {"FL", "FR"}, {"FL"}, {"FL", "FR"}},
        LayoutCase{"right announced before left", {"FL", "FR"}, {"FR"}, {"FL", "FR"}},
        // No ports yet: nothing to change.
        LayoutCase{"sink without ports", {"FL", "FR"}, {}, {"FL", "FR"}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        std::string name = info.param.name;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// What the converter reads back out of the PortConfig: output, DSP mode, and a format of
// exactly these channels in this order.
TEST(PortConfig, CarriesTheChannelsInOrder) {
    for (const Channels& channels :
         {Channels{"MONO"}, Channels{"AUX1", "AUX0", "AUX2"}, Channels{"FL", "FR"}}) {
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* config = outputPortConfig(&builder, channels, 44100);
        ASSERT_NE(config, nullptr) << channels.front();

        uint32_t direction = 0, mode = 0;
        spa_pod* format = nullptr;
        ASSERT_EQ(spa_pod_parse_object(config, SPA_TYPE_OBJECT_ParamPortConfig, nullptr,
                                       SPA_PARAM_PORT_CONFIG_direction, SPA_POD_Id(&direction),
                                       SPA_PARAM_PORT_CONFIG_mode, SPA_POD_Id(&mode),
                                       SPA_PARAM_PORT_CONFIG_format, SPA_POD_Pod(&format)),
                  3);  // the fields found
        EXPECT_EQ(direction, uint32_t(SPA_DIRECTION_OUTPUT));
        EXPECT_EQ(mode, uint32_t(SPA_PARAM_PORT_CONFIG_MODE_dsp));
        spa_audio_info_raw info{};
        ASSERT_GE(spa_format_audio_raw_parse(format, &info), 0);
        EXPECT_EQ(info.format, SPA_AUDIO_FORMAT_F32P);
        EXPECT_EQ(info.rate, 44100u);
        ASSERT_EQ(info.channels, channels.size());
        for (size_t c = 0; c < channels.size(); ++c)
            EXPECT_STREQ(spa_debug_type_short_name(
                             spa_debug_type_find_name(spa_type_audio_channel, info.position[c])),
                         channels[c].c_str());
    }
}

// A name that is no channel position, or no channels at all, asks for nothing rather than for
// a port of unknown position.
TEST(PortConfig, IsNoneForWhatNamesNoChannel) {
    for (const Channels& channels : {Channels{}, Channels{"FL", "left"}, Channels{""}}) {
        uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        EXPECT_EQ(outputPortConfig(&builder, channels, 48000), nullptr) << channels.size();
    }
}

}  // namespace

#endif
