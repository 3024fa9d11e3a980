// What mullwick does about its guardian (platform/foundation/Guardian.h): starts it, and takes
// note, on the control queue, when it gave the programs back while we were stopped or hung.
#pragma once

// Starts the guardian when the audio system wants one, and looks every 50 ms whether it acted.
void startGuarding();

// Whether the guardian gave the programs back since the last look; if so, the takeover holds
// nothing any more: it is stopped without writing anything ("released"), and taken up again
// ("holding ...") at the level last asked for when a hold is still wanted. Runs on the control
// queue before every command, so that no answer claims a hold we lost.
void noticeGiveBack();
