#include "platform/audio/PropertyListeners.h"

#include "platform/dispatch/Dispatch.h"

void PropertyListeners::add(AudioObjectID object, AudioObjectPropertySelector selector,
                            DispatchQueue* queue, AudioObjectPropertyListenerBlock block) {
    listeners_.push_back(Listener{object, selector, queue, std::move(block)});
}

void PropertyListeners::notify(AudioObjectID object, AudioObjectPropertySelector selector,
                               std::vector<std::function<void()>>* unqueued) const {
    for (const Listener& listener : listeners_) {
        if (listener.object != object || listener.selector != selector) continue;
        auto call = [block = listener.block, selector] {
            const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};
            block(1, &address);
        };
        if (listener.queue)
            listener.queue->async(std::move(call));
        else if (unqueued)
            unqueued->push_back(std::move(call));
    }
}
