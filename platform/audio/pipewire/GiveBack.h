// Giving back the programs of a mullwick that ceased to run, from outside it (its guardian). What
// an orderly stop would write is rebuilt from what that mullwick left: its page says where each
// stream it moved was before, and in the metadata each stream moved into one of its nodes has
// "target.object" naming that node and "target.node" naming where the stream was before (or "-1",
// none). The page is written before the server hears of a move, so it also covers a death between
// the two entries.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/pipewire/Graph.h"
#include "platform/audio/pipewire/StreamMoves.h"

// The writes that put back every stream whose "target.object" names one of `ours` (the serials
// and names of the nodes the process had, gone or not): the stream goes back to the device that
// `placesBefore` gives for its serial (as the process wrote it before it moved the stream), or,
// for a stream not there, to the node its "target.node" names; either only when that is a live
// node of no mullwick's. Else both entries go, and it plays where its own properties or the
// session manager send it. The ruling entry goes last, as an
// orderly put-back writes it, so that what the session manager remembers is the stream's own place.
std::vector<MetadataWrite> giveBackWrites(const Graph& graph, const std::set<std::string>& ours,
                                          const std::map<uint64_t, uint64_t>& placesBefore = {});

// The serials and names of the graph's nodes that are the watched process's (the graph's own).
void rememberOwnNodes(const Graph& graph, std::set<std::string>& ours);
// The ids of the clients (connections) behind the graph's own nodes.
std::set<uint32_t> ownClients(const Graph& graph);

// The guardian's give-back on PipeWire for the mullwick with the given pid: a connection of its
// own, made now so that it is ready, that follows the graph and remembers that mullwick's nodes.
std::function<void()> makePipeWireGiveBack(pid_t pid);
