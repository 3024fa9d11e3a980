// The property listeners registered with a backend, and how a change reaches them: as a real
// audio system calls them, later, on their own queue, never under the backend's lock.
#pragma once

#include <functional>
#include <vector>

#include "platform/audio/AudioHardware.h"

class PropertyListeners {
  public:
    void add(AudioObjectID object, AudioObjectPropertySelector selector, DispatchQueue* queue,
             AudioObjectPropertyListenerBlock block);

    // Hands a call to every listener on this object and selector to its queue. A listener
    // registered without a queue gets its call in `unqueued`, for the caller to run once its
    // lock is released; without `unqueued` it gets none.
    void notify(AudioObjectID object, AudioObjectPropertySelector selector,
                std::vector<std::function<void()>>* unqueued = nullptr) const;

  private:
    struct Listener {
        AudioObjectID object;
        AudioObjectPropertySelector selector;
        DispatchQueue* queue;
        AudioObjectPropertyListenerBlock block;
    };
    std::vector<Listener> listeners_;
};
