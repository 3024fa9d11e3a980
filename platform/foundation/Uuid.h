#pragma once

#include <string>

// A new random (version 4) UUID in canonical upper-case form, 8-4-4-4-12 hexadecimal digits.
std::string newUUID();
