// Metadata writes as a failing test prints them.
#pragma once

#include <ostream>

#include "platform/audio/pipewire/StreamMoves.h"

inline void PrintTo(const MetadataWrite& write, std::ostream* os) {
    *os << "{" << write.subject << " " << write.key << " = "
        << (write.value ? write.value->value : "(removed)") << "}";
}
