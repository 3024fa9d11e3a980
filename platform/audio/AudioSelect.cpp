// Chooses the audio system at start-up from MULLWICK_AUDIO.
#include <cstdlib>

#include "platform/audio/AudioBackend.h"
#include "platform/audio/sim/SimBackend.h"

bool audioSelectBackend(std::string& error) {
    const char* name = std::getenv("MULLWICK_AUDIO");
    const std::string choice = name ? name : "";
    if (choice.empty() || choice == "sim") {
        std::unique_ptr<AudioBackend> sim = makeSimBackend(error);
        if (!sim) return false;
        audioUseBackend(std::move(sim));
        return true;
    }
    error = "MULLWICK_AUDIO names no known audio system (known: sim)";
    return false;
}
