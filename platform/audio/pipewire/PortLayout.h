// The channels our playback stream's ports carry. The stream itself is stereo; its converter
// mixes that into whatever layout its ports are given, as the server's own mix does for a program
// linked to the sink by the session manager. So a sink with neither a left nor a right port (a
// mono one, or one of numbered channels) hears both of our channels, mixed as it would hear the
// program played to it directly.
#pragma once

#include <spa/pod/builder.h>

#include <cstdint>
#include <string>
#include <vector>

// Our ports' layout as made: a left and a right.
const std::vector<std::string>& stereoLayout();

// The layout our ports should take to play to a sink whose input ports carry `sink` (their
// audio.channel, in port order), while our capture stream's input ports carry `capture`.
// A stereo sink takes our two as they are. So does a sink of one channel while
// our capture stream has one: the session manager gave the programs to us as one channel, which
// our capture copies to both sides, and the sink takes our left alone, as it took that one channel
// before. Any other sink gets its own layout.
std::vector<std::string> playbackLayout(const std::vector<std::string>& capture,
                                        const std::vector<std::string>& sink);

// The PortConfig that sets our output ports to `channels` (audio.channel names) in DSP mode, as the
// session manager configures a stream it links; null when a name is no channel position or the
// builder has no room.
const spa_pod* outputPortConfig(spa_pod_builder* builder, const std::vector<std::string>& channels,
                                uint32_t rate);
