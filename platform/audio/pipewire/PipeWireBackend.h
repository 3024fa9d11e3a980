// The audio layer on PipeWire: sinks are devices, processes with playback streams are process
// objects, and a tap with its aggregate device moves those processes' streams through mullwick's
// IO block on their way to the sink. When no PipeWire answers it is an audio system with no
// devices and no programs, and it keeps trying to reach one.
#pragma once

#include <memory>

#include "platform/audio/AudioBackend.h"

std::unique_ptr<AudioBackend> makePipeWireBackend();
