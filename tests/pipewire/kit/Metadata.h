// Where the session keeps which sink a stream goes to: the "default" metadata, which mullwick
// writes while it holds, and the state WirePlumber saves on disk from it. A test reads both to
// see that nothing of mullwick's is left behind, and moves streams as a user would.
#pragma once

#include <string>
#include <vector>

// The "default" metadata's entry for a subject and key, as pw-metadata prints its value, or empty.
std::string metadataEntry(unsigned subject, const std::string& key);

// Entries of the "default" metadata (the session's own settings left out) whose subject, or whose
// target as a node's id, serial or name, is no node of the graph now: what a process that died
// holding streams would leave.
std::vector<std::string> entriesNamingNoNode();
// Target entries naming a node of a takeover of mullwick's (its capture or playback stream).
std::vector<std::string> entriesNamingMullwick();

// Sends a stream to the sink as a user would, through its target in the metadata.
void sendToSink(unsigned stream, const std::string& sink);
// Sends a stream back to the default sink as a user would, so that restore-stream forgets the
// sink a test chose for it (it hands a saved choice to every later stream with the same
// media.role), and waits until it has saved that.
void sendToDefault(unsigned stream);

// A file of the state WirePlumber saves ("restore-stream", "default-nodes"), empty when none.
std::string wirePlumberState(const std::string& file);
// What WirePlumber's restore-stream has saved on disk, empty when nothing.
std::string savedStreamState();
// Whether a saved stream target names a node of mullwick's, or is one for mullwick's own streams.
bool savedStateNamesMullwick();
