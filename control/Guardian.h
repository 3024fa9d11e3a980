// What mullwick does about its guardian (platform/foundation/Guardian.h): starts it, and takes
// note, on the control queue, when it gave the programs back while we were stopped or hung.
#pragma once

#include "control/HoldController.h"
#include "platform/dispatch/Dispatch.h"

// Starts the guardian when the audio system wants one. Whenever it asks (our audio rests, or it
// gave the programs back), the control queue answers that it runs and has the controller look
// whether the guardian acted (HoldController::noticeGiveBack).
void startGuarding(HoldController& controller, DispatchQueue& control);
