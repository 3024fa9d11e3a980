// Chooses the audio system at start-up from MULLWICK_AUDIO: "pipewire" (also when unset) or
// "sim". PipeWire that does not answer is an audio system with no devices and no programs; the
// simulator runs only when asked for by name.
#include <cstdlib>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/sim/SimBackend.h"
#ifdef MULLWICK_HAVE_PIPEWIRE
#include "platform/audio/pipewire/GiveBack.h"
#include "platform/audio/pipewire/PipeWireBackend.h"
#endif

bool audioSelectBackend(std::string& error) {
    const char* name = std::getenv("MULLWICK_AUDIO");
    const std::string choice = name ? name : "";
    if (choice == "sim") {
        std::unique_ptr<AudioBackend> sim = makeSimBackend(error);
        if (!sim) return false;
        audioUseBackend(std::move(sim));
        return true;
    }
    if (choice.empty() || choice == "pipewire") {
#ifdef MULLWICK_HAVE_PIPEWIRE
        audioUseBackend(makePipeWireBackend());
        return true;
#else
        error =
            "built without PipeWire (install libpipewire-0.3-dev and build again), "
            "or set MULLWICK_AUDIO=sim";
        return false;
#endif
    }
    error = "MULLWICK_AUDIO names no known audio system (known: pipewire, sim)";
    return false;
}

bool audioWantsGuardian() {
#ifdef MULLWICK_HAVE_PIPEWIRE
    const char* name = std::getenv("MULLWICK_AUDIO");
    return !name || *name == '\0' || std::string(name) == "pipewire";
#else
    return false;
#endif
}

void audioCatchUp() {
    if (AudioBackend* backend = audioBackend()) backend->catchUp();
}

bool audioSoundFlows(AudioObjectID device) {
    AudioBackend* backend = audioBackend();
    return !backend || backend->soundFlows(device);
}

// The simulator's programs play on in its own world whatever becomes of us: it needs none.
std::function<void()> audioGiveBackFor(int32_t pid) {
#ifdef MULLWICK_HAVE_PIPEWIRE
    if (audioWantsGuardian()) return makePipeWireGiveBack(pid);
#else
    (void)pid;
#endif
    return {};
}
